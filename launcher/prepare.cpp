/*
 * Compares the installed files with the manifest's SHA-256 digests in manifest order and changes
 * nothing until one differs. From that entry on, prepare_install has the old server ended and
 * passes the entries to unpack, which checks the embedded bytes, writes them and reads the file
 * back. The first entry that fails ends the run and is returned as a Failure, which report_text
 * turns into a message. Obsolete files go last, once their replacements are in place. Paths keep
 * the manifest's backslashes until native_path converts them for a file operation.
 */
#include "prepare.hpp"

#include <cstdio>
#include <cstring>
#include <vector>

#include "probes.hpp"
#include "product.hpp"
#include "sha256.hpp"

namespace odx::launcher {

std::string join_path(const Platform& os, const std::string& base, const std::string& rel) {
  std::string p = base;
  p += os.separator();
  p += rel;
  if (p.size() > os.max_path()) p.resize(os.max_path());
  return p;
}

std::string native_path(const Platform& os, std::string rel) {
  for (char& c : rel)
    if (c == '\\') c = os.separator();
  return rel;
}

// Creates the folders from the outside in and leaves out the last component: "C:\a\b.txt" creates
// only "C:\a". Results are ignored because a folder may already exist; a real failure shows up
// when the file itself is created.
void create_parents(Platform& os, const std::string& full_path) {
  // The first characters hold the root ("C:\", "/"), which always exists.
  for (std::size_t i = 3; i < full_path.size(); ++i)
    if (full_path[i] == os.separator()) os.create_directory(full_path.substr(0, i));
}

std::string server_relative_path(const Platform& os) { return std::string(kServerProgram) + os.exe_suffix(); }

std::optional<std::string> file_digest(Platform& os, const std::string& path) {
  Handle f = os.open_read(path);
  if (f == kNoHandle) return std::nullopt;
  Sha256 h;
  unsigned char buf[kDigestReadSize];
  long long n;
  while ((n = os.read(f, buf, sizeof buf)) > 0) h.update(buf, static_cast<std::size_t>(n));
  // The file is closed before n is examined, so a failed read releases the handle too. An empty
  // file is no failure: it gives the digest of zero bytes.
  os.close(f);
  if (n < 0) return std::nullopt;
  return digest_hex(h.finish());
}

int terminate_stale_servers(Platform& os, const std::string& install, int port) {
  const std::string rel = server_relative_path(os);
  const std::string image = join_path(os, install, native_path(os, rel));
  // The search uses the manifest's backslash because rel has not been converted. Without any
  // backslash, npos + 1 wraps to 0 and the whole string is the name.
  const std::string name = rel.substr(rel.rfind('\\') + 1);

  std::vector<ProcessEntry> processes;
  if (!os.list_processes(processes)) return 0;
  int ended = 0;
  for (const auto& p : processes) {
    // The name is a cheap filter that avoids opening unrelated processes. The full image path
    // decides below, so a server of the same name in another folder keeps running.
    if (!os.same_path(p.name, name)) continue;
    Handle h = os.open_process(p.pid);
    if (h == kNoHandle) continue;
    auto path = os.process_image(h);
    if (path && os.same_path(*path, image) && os.terminate_process(h)) {
      os.wait_process(h, kTerminateWaitMs);
      ++ended;
    }
    os.close_process(h);
  }
  if (ended > 0) {
    // The port is released a little after the process is gone.
    for (int i = 0; i < kStopChecks; ++i) {
      // Stops as soon as nothing listens or the listener is not our server; waiting for another
      // program to leave the port would be pointless.
      if (!port_probe(os, port) || !identity_probe(os, port)) break;
      os.sleep_ms(kStopCheckDelayMs);
    }
  }
  return ended;
}

namespace {

bool file_matches(Platform& os, const std::string& path, const char* digest) {
  auto d = file_digest(os, path);
  return d && *d == digest;
}

Failure failure(const char* path, int stage, std::uint32_t error) {
  Failure f;
  f.path = path;
  if (f.path.size() > kReportPathMax) f.path.resize(kReportPathMax);
  f.stage = stage;
  f.error = error;
  return f;
}

// One attempt at writing `data` to `target` and reading it back; 0 on success,
// else the stage that failed (with `error` set).
int write_verified(Platform& os, const std::string& target, bool executable, const unsigned char* data,
                   std::size_t size, const char* digest, std::uint32_t& error) {
  create_parents(os, target);
  Handle f = os.create_write(target, executable);
  if (f == kNoHandle) {
    // The code is fetched before any further platform call can replace it.
    error = os.last_error();
    return kStageCreate;
  }
  long long written = os.write(f, data, size);
  bool ok = written == static_cast<long long>(size);
  if (!ok) error = os.last_error();
  if (ok && !os.flush(f)) {
    ok = false;
    error = os.last_error();
  }
  // Closed on success and failure alike, and before file_digest opens the same path for the
  // read-back.
  os.close(f);
  if (!ok) return kStageWrite;
  auto back = file_digest(os, target);
  if (!back) {
    error = os.last_error();
    return kStageVerify;
  }
  if (*back != digest) {
    error = 0;  // it was read fine but holds other bytes
    return kStageVerify;
  }
  return 0;
}

// Unpacks one entry unless the file already holds its bytes.
std::optional<Failure> unpack(Platform& os, const std::string& install, const ManifestEntry& e, const char* digest,
                              bool known_bad, const std::string& server_rel, int& rewritten) {
  const std::string target = join_path(os, install, native_path(os, e.path));
  // known_bad is set for the entry the quick check has just found different, which saves hashing
  // it twice.
  if (!known_bad && file_matches(os, target, digest)) return std::nullopt;

  Handle res = os.find_resource(e.resource_id);
  if (res == kNoHandle) return failure(e.path, kStageFind, os.last_error());
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  // A null pointer is accepted only with size 0, which stands for an empty file.
  if (!os.load_resource(res, data, size) || (size != 0 && data == nullptr))
    return failure(e.path, kStageLoad, os.last_error());
  // Checked before the target is touched, so damaged embedded bytes never replace an installed
  // file.
  if (sha256_hex(data, size) != digest) return failure(e.path, kStageDamaged, 0);

  // Both sides are in manifest form here; comparing with the converted target would not match.
  const bool executable = server_rel == e.path;
  std::uint32_t error = 0;
  int stage = 0;
  for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
    stage = write_verified(os, target, executable, data, size, digest, error);
    if (stage == 0) {
      ++rewritten;
      return std::nullopt;
    }
    // No pause follows the last attempt, so three attempts sleep twice, 1 second in all.
    if (attempt < kWriteAttempts) os.sleep_ms(kWriteRetryDelayMs);
  }
  return failure(e.path, stage, error);
}

// Removes files that older releases left beside their replacements.
bool remove_obsolete(Platform& os, const Manifest& m, const std::string& install) {
  for (const auto& e : m.entries) {
    const std::string path = e.path;
    for (const auto& rule : kObsoleteRules) {
      const std::size_t n = std::strlen(rule.suffix);
      if (path.size() <= n || path.compare(path.size() - n, n, rule.suffix) != 0) continue;
      // The old name is the current one without its last rule.cut characters: a 20-character path
      // with a cut of 3 gives the first 17. A cut of 0 would name the current file itself, so
      // rules need at least 1.
      const std::string old = join_path(os, install, native_path(os, path.substr(0, path.size() - rule.cut)));
      // A missing old file is the normal case. The first one that cannot be deleted ends the pass.
      if (os.file_exists(old) && !os.delete_file(old)) return false;
    }
  }
  return true;
}

}  // namespace

PrepareResult prepare_install(Platform& os, const Manifest& m, const std::string& install, int port) {
  PrepareResult r;
  // Quick check: the files before the first difference need no second look.
  std::size_t first_bad = 0;
  // entries and digests are parallel lists: index i must mean the same file in both.
  while (first_bad < m.entries.size() &&
         file_matches(os, join_path(os, install, native_path(os, m.entries[first_bad].path)), m.digests[first_bad]))
    ++first_bad;

  if (first_bad < m.entries.size()) {
    // A running server holds its files open (and its image busy): end it first.
    r.terminated = terminate_stale_servers(os, install, port);
    const std::string server_rel = server_relative_path(os);
    // With five entries and the first difference at index 2, entries 0 and 1 are skipped, 2 is
    // unpacked at once, and 3 and 4 are hashed first.
    for (std::size_t i = first_bad; i < m.entries.size(); ++i) {
      if (auto f = unpack(os, install, m.entries[i], m.digests[i], i == first_bad, server_rel, r.rewritten)) {
        r.status = Prepared::failed;
        r.failure = *f;
        return r;
      }
    }
  }
  if (!remove_obsolete(os, m, install)) r.status = Prepared::obsolete_locked;
  return r;
}

std::string report_text(const Failure& f) {
  char text[kReportMax + 1];
  std::snprintf(text, sizeof text,
                "%s failed to prepare or verify its files.\r\n\r\nFile: %s\r\nStage: %d  Error: %lu\r\n\r\n"
                "Please report this message, or temporarily allow %s in your antivirus and try again.",
                kProduct, f.path.c_str(), f.stage, static_cast<unsigned long>(f.error), kProduct);
  return text;
}

// Best effort: a report that cannot be written is dropped, and the install folder is not created
// here.
void write_report(Platform& os, const std::string& install, const std::string& text) {
  Handle f = os.create_write(join_path(os, install, kReportFile), false);
  if (f == kNoHandle) return;
  os.write(f, text.data(), text.size());
  os.close(f);
}

}  // namespace odx::launcher
