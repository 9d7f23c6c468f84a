// The clinical stores of a patient: the dental chart (one row per tooth ever
// set, with an append-only history), clinical records whose texts are
// encrypted, and attachments whose content lives only in encrypted files of
// the files folder.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.hpp"

namespace odx {

// The only surface names a tooth may carry.
inline constexpr std::array<const char*, 5> SURFACES = {"occlusal", "lingual", "buccal", "distal", "mesial"};
inline constexpr std::array<const char*, 3> RECORD_KINDS = {"note", "diagnosis", "prescription"};

// The type of an attachment from its extension (".png", lower case, as
// file_ext gives it) and its content together: the row of the extension
// decides and its content test must pass. nullopt when the extension is not
// allowed or the content does not match it.
std::optional<std::string> sniff_mime(std::string_view ext, std::string_view data);

// Whether a stored type is one of those sniff_mime gives.
bool known_mime(std::string_view mime);

// The Content-Disposition value of a download: an ASCII fallback name (quotes,
// backslashes, control and non-ASCII characters replaced) and the real name
// percent-encoded as UTF-8, so no raw non-ASCII byte reaches a header.
std::string content_disposition(std::string_view name);

// Adds the route tables of /api/teeth, /api/records, /api/attachments.
void init_chart(Core& core);
// Indexes the chart's lists are read by (create-if-missing).
void setup_chart_schema(Conn& c);

}  // namespace odx
