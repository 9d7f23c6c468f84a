// Query rows written straight into JSON text, for lists too large to build as
// records first: no tree per row, formatting spread over every core.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"

namespace odx {

struct RowJsonLayout {
  // Columns whose text is replaced on the way out (decryption, blanking).
  // The function runs on worker threads; it gets nullopt for NULL and its
  // result is written as a JSON string.
  using Rewrite = std::function<std::string(std::optional<std::string_view>)>;
  std::vector<std::pair<std::string, Rewrite>> rewrite;
  // Members appended to every row object.
  Json extra = Json::object();
  // Columns holding derived money: a real is written rounded to 2 decimals
  // (round2), a negative zero as 0.0. Other types are written as they are.
  std::vector<std::string> round2;
};

// The rows of the query as one JSON array, in pieces that concatenate to
// "[{...}, {...}]": each row an object of its columns in select order, values
// written as the one JSON writer writes them.
std::vector<std::string> rows_to_json(Conn& c, const std::string& sql, const Params& p,
                                      const RowJsonLayout& layout);

// Pieces of {"<key>": <array pieces>}: a one-member reply object around a list.
std::vector<std::string> json_member_object(const std::string& key, std::vector<std::string> array_pieces);

}  // namespace odx
