#include "utils/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orvanta::utils {
namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "mkdir <path>: <reason>", the reason in lower case like the system's other errors.
Error mkdirError(const std::string& path, int err) {
  std::string reason = err == EEXIST ? "not a directory" : std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return Error("mkdir " + path + ": " + reason);
}

}  // namespace

Status EnsureDir(const std::string& dir) {
  // An empty path names no folder; it must not pass for the working folder.
  if (dir.empty()) return Fail(mkdirError(dir, ENOENT));
  if (isDir(dir)) return {};
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    int err = errno;
    if (err == EEXIST && isDir(partial)) continue;
    return Fail(mkdirError(partial.string(), err));
  }
  return {};
}

}  // namespace orvanta::utils
