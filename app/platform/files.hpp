// Durable replacement of a file's whole content.
#pragma once
#include <string>
#include <string_view>

namespace odx::platform {

// Writes data to path + ".tmp", forces it to disk, then renames it over path
// in one step, so a reader sees the old content or the new one, never a
// part. owner_only: readable and writable by the owner alone (mode 0600 from
// the start on POSIX; on Windows the file keeps the per-user ACL of the
// folder it is in). Throws std::runtime_error naming the path and the cause;
// the temporary file is removed then.
void write_file_atomic(const std::string& path, std::string_view data, bool owner_only);

}  // namespace odx::platform
