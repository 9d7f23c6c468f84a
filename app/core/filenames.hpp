// The one cleaner of file names that come from outside (an upload today, a
// restored or synchronised attachment row later): whatever a client sends,
// the stored display name holds no path, no control or markup character and
// at most 120 code points.
#pragma once
#include <string>
#include <string_view>

namespace odx {

// Whether a code point is a letter or a digit of any script.
bool is_alnum_cp(unsigned cp);

// Backslashes count as slashes and only the last path part is kept; of that,
// letters and digits (any script), dot, underscore, hyphen and space remain;
// the result is cut to 120 code points; an empty result is "file". Bytes
// that are not UTF-8 are dropped.
std::string clean_filename(std::string_view name);

// The extension of a name: from its last dot, ASCII lower case ("" without a dot).
std::string file_ext(std::string_view name);

}  // namespace odx
