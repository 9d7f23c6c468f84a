// File-system dealings of the backup components: forcing a written file to
// disk, replacing a file in one step, the user's home folder and, on Windows,
// the volume labels of drive letters (cloud drives show up as volumes).
#pragma once
#include <optional>
#include <string>

namespace odx::platform {

// Forces the content of an already written and closed file to disk. Throws
// std::runtime_error naming the path.
void flush_file(const std::string& path);
// Renames from over to in one step (an existing target is replaced). Throws
// std::runtime_error naming both paths.
void replace_file(const std::string& from, const std::string& to);
// The user's home folder ("" when unknown).
std::string home_dir();
// The volume label of a drive letter's root, or nullopt when the drive does
// not exist (always nullopt where drives have no letters).
std::optional<std::string> drive_label(char letter);
// Whether paths of this system start with a drive letter (Windows).
bool has_drive_letters();

}  // namespace odx::platform
