// Change sync between installations: a computer pushes the rows it changed
// to its hub and pulls what changed there (the change rows and their rules
// are in network/changes.hpp), batch by batch, with a cursor each way. The
// hub side answers pushes, pulls and attachment files for the sync keys it
// issued.
#pragma once
#include <cstddef>
#include <string>

#include "core/core.hpp"

namespace odx {

// The stored form of a sync key.
std::string key_hash(const std::string& key);

// One pass against the configured hub: {ok, stats} or {ok: false, error}.
Json sync_once(Core& core);

// Adds the "sync" route table (the hub's device routes, status, passes, keys).
void init_sync(Core& core);
// The background worker: a pass every interval while sync is enabled.
void start_sync_loop(Core& core);

// Rows per batch of a push or a pull answer.
inline constexpr size_t SYNC_BATCH_ROWS = 5000;

}  // namespace odx
