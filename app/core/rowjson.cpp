/*
 * Turns the rows of a query into the text of a JSON array, held as a list of pieces that give the
 * array when written in order. Without rewrites, each row is formatted while the statement steps;
 * with rewrites, the cells are copied out first and then formatted by several threads. Both ways
 * work out column keys and rounding once, on the first row, and end each object with the layout's
 * extra members. The result can then be wrapped as the single member of an object.
 */
#include "core/rowjson.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include "core/text.hpp"

namespace odx {

namespace {

// A column value that outlives the step it came from. Only the member matching type is filled;
// text serves both TEXT and BLOB.
struct Cell {
  int type = SQLITE_NULL;
  int64_t i = 0;
  double d = 0;
  std::string text;
};

}  // namespace

namespace {

// One column value as the JSON writer writes it.
void append_value(std::string& out, int type, int64_t i, double d, std::string_view text) {
  // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars always has
  // room.
  char num[32];
  switch (type) {
    case SQLITE_INTEGER: out.append(num, std::to_chars(num, num + sizeof num, i).ptr); break;
    case SQLITE_FLOAT: out += fmt_real(d); break;
    case SQLITE_NULL: out += "null"; break;
    default: dump_string(out, text);
  }
}

// Which columns of the statement the layout rounds.
std::vector<bool> rounded_columns(sqlite3_stmt* st, const RowJsonLayout& layout) {
  std::vector<bool> out;
  int n = sqlite3_column_count(st);
  for (int k = 0; k < n; ++k) {
    std::string name = sqlite3_column_name(st, k);
    out.push_back(std::find(layout.round2.begin(), layout.round2.end(), name) != layout.round2.end());
  }
  return out;
}

// "\"name\": " for every column of the statement.
std::vector<std::string> column_keys(sqlite3_stmt* st) {
  std::vector<std::string> keys;
  int n = sqlite3_column_count(st);
  for (int k = 0; k < n; ++k) {
    std::string key;
    dump_string(key, sqlite3_column_name(st, k));
    keys.push_back(key + ": ");
  }
  return keys;
}

std::string extra_members(const RowJsonLayout& layout) {
  if (layout.extra.empty()) return "";
  std::string whole = dump(layout.extra);  // "{...}": keep the members only
  // With extra {"a": 1}, the 8 characters lose their braces and give , "a": 1 to append after the
  // last column.
  return ", " + whole.substr(1, whole.size() - 2);
}

// Nothing to rewrite: each row is written as it is stepped, into pieces of
// about a megabyte (no copy of the cells, no regrowing of one huge text).
std::vector<std::string> rows_direct(Conn& c, const std::string& sql, const Params& p, const RowJsonLayout& layout) {
  constexpr size_t kPiece = 1 << 20;
  std::vector<std::string> out{"["};
  std::vector<std::string> keys;
  std::vector<bool> rounded;
  std::string extra = extra_members(layout);
  std::string cur;
  bool first = true;
  c.each(sql, p, [&](sqlite3_stmt* st) {
    if (first) {
      keys = column_keys(st);
      rounded = rounded_columns(st, layout);
      cur.reserve(kPiece + (kPiece >> 2));
    } else {
      // The separator opens the later row instead of closing the earlier one, so it stays right
      // when a piece was cut in between.
      cur += ", ";
    }
    first = false;
    cur += '{';
    for (size_t k = 0; k < keys.size(); ++k) {
      int col = static_cast<int>(k);
      if (k) cur += ", ";
      cur += keys[k];
      // Read before the text is fetched: SQLite leaves the type undefined once a conversion has
      // taken place.
      int type = sqlite3_column_type(st, col);
      if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
        const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
        append_value(cur, type, 0, 0, std::string_view(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(st, col))));
      } else {
        double d = type == SQLITE_FLOAT ? sqlite3_column_double(st, col) : 0;
        if (rounded[k]) d = round2(d);
        append_value(cur, type, type == SQLITE_INTEGER ? sqlite3_column_int64(st, col) : 0, d, {});
      }
    }
    cur += extra;
    cur += '}';
    // Checked only between rows, so a piece may pass 1 MiB by part of a row; the extra quarter
    // reserved usually absorbs that without regrowing.
    if (cur.size() >= kPiece) {
      out.push_back(std::move(cur));
      cur = std::string();
      cur.reserve(kPiece + (kPiece >> 2));
    }
  });
  if (!cur.empty()) out.push_back(std::move(cur));
  out.push_back("]");
  return out;
}

}  // namespace

std::vector<std::string> rows_to_json(Conn& c, const std::string& sql, const Params& p,
                                      const RowJsonLayout& layout) {
  if (layout.rewrite.empty()) return rows_direct(c, sql, p, layout);
  // The rewrites (decryption) are spread over the cores. The statement
  // belongs to this thread: copy the cells out first.
  std::vector<std::string> keys;      // "\"name\": " per column
  std::vector<int> rewrite_of;        // index into layout.rewrite, or -1
  std::vector<bool> rounded;
  std::vector<Cell> cells;
  size_t ncol = 0, text_bytes = 0;
  c.each(sql, p, [&](sqlite3_stmt* st) {
    // No keys yet means this is the first row.
    if (keys.empty()) {
      keys = column_keys(st);
      rounded = rounded_columns(st, layout);
      ncol = keys.size();
      for (size_t k = 0; k < ncol; ++k) {
        std::string name = sqlite3_column_name(st, static_cast<int>(k));
        int r = -1;
        for (size_t w = 0; w < layout.rewrite.size(); ++w)
          if (layout.rewrite[w].first == name) r = static_cast<int>(w);
        rewrite_of.push_back(r);
      }
    }
    for (size_t k = 0; k < ncol; ++k) {
      Cell cell;
      int col = static_cast<int>(k);
      cell.type = sqlite3_column_type(st, col);
      if (cell.type == SQLITE_INTEGER) {
        cell.i = sqlite3_column_int64(st, col);
      } else if (cell.type == SQLITE_FLOAT) {
        cell.d = sqlite3_column_double(st, col);
        if (rounded[k]) cell.d = round2(cell.d);
      } else if (cell.type == SQLITE_TEXT || cell.type == SQLITE_BLOB) {
        const char* t = cell.type == SQLITE_TEXT ? reinterpret_cast<const char*>(sqlite3_column_text(st, col))
                                                 : static_cast<const char*>(sqlite3_column_blob(st, col));
        // The length comes from SQLite, so embedded zero bytes survive; an empty blob arrives as a
        // null pointer.
        cell.text.assign(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(st, col)));
        text_bytes += cell.text.size();
      }
      cells.push_back(std::move(cell));
    }
  });
  // Cells lie row after row: column k of row r is at r * ncol + k. Without rows ncol stays 0,
  // hence the guard on the division.
  size_t nrows = ncol ? cells.size() / ncol : 0;
  std::string extra = extra_members(layout);

  // Runs on several threads at once without a lock: the shared data is only read and each call has
  // its own out. The rewrite functions must therefore bear concurrent calls.
  auto format = [&](size_t from, size_t to, std::string& out) {
    // Average text per row plus 24 bytes a column, with a fifth on top: 1000 rows, 100000 text
    // bytes and 5 columns reserve 264000 bytes.
    out.reserve((text_bytes / std::max<size_t>(nrows, 1) + ncol * 24) * (to - from) * 6 / 5);
    for (size_t r = from; r < to; ++r) {
      if (r > from) out += ", ";
      out += '{';
      for (size_t k = 0; k < ncol; ++k) {
        const Cell& cell = cells[r * ncol + k];
        if (k) out += ", ";
        out += keys[k];
        if (rewrite_of[k] >= 0) {
          std::optional<std::string_view> v;
          // NULL reaches the rewrite as nullopt, distinct from an empty text; whatever comes back
          // is written as a quoted string.
          if (cell.type != SQLITE_NULL) v = cell.text;
          dump_string(out, layout.rewrite[static_cast<size_t>(rewrite_of[k])].second(v));
        } else {
          append_value(out, cell.type, cell.i, cell.d, cell.text);
        }
      }
      out += extra;
      out += '}';
    }
  };

  // hardware_concurrency may report 0, hence the lower bound of 1.
  unsigned workers = nrows < 512 ? 1 : std::max(1u, std::min(std::thread::hardware_concurrency(), 8u));
  std::vector<std::string> parts(workers);
  // Rounded up so no row is left over: 1001 rows on 8 workers give steps of 126, and the last
  // worker takes the remaining 119.
  size_t step = (nrows + workers - 1) / std::max(1u, workers);
  std::vector<std::thread> pool;
  for (unsigned w = 1; w < workers; ++w)
    pool.emplace_back([&, w] { format(std::min(nrows, w * step), std::min(nrows, (w + 1) * step), parts[w]); });
  format(0, std::min(nrows, step), parts[0]);
  // The workers refer to locals of this function, and parts may be read only once they have
  // finished.
  for (auto& t : pool) t.join();

  std::vector<std::string> out;
  out.reserve(parts.size() * 2 + 1);
  out.push_back("[");
  bool first = true;
  for (auto& part : parts) {
    // Empty only when the query gave no rows, which leaves "[" and "]".
    if (part.empty()) continue;
    if (!first) out.push_back(", ");
    first = false;
    out.push_back(std::move(part));
  }
  out.push_back("]");
  return out;
}

std::vector<std::string> json_member_object(const std::string& key, std::vector<std::string> array_pieces) {
  std::string head = "{";
  dump_string(head, key);
  head += ": ";
  array_pieces.insert(array_pieces.begin(), std::move(head));
  array_pieces.push_back("}");
  return array_pieces;
}

}  // namespace odx
