// The core schema, its versioned migration, the start-up integrity check and
// the small helpers over core tables.
#pragma once
#include <string>

#include "core/core.hpp"

namespace odx {

inline constexpr int kSchemaVersion = 5;

// Creates the core tables (when missing), migrates, seeds first-run settings.
// The caller then runs the components' setup_schema on the same connection.
void init_core_schema(Conn& c);
// Brings an older database up to kSchemaVersion; each step commits.
void migrate_schema(Conn& c);
// Adds a column to a table when it is missing (every start runs this).
void add_column(Conn& c, const std::string& table, const std::string& column, const std::string& decl);
// Quick integrity and foreign-key checks into the health record; an audit
// entry when the database is damaged.
void check_db_health(Core& core);

// The next free patient file number "YYYY-MM-NNN" (local month).
std::string next_file_no(Conn& c);
// Rows (soft-deleted included) of the core record tables, keyed by name.
Json table_counts(Conn& c);

}  // namespace odx
