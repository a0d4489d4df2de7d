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

}  // namespace

Status EnsureDir(const std::string& dir) {
  if (isDir(dir)) return {};
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    int err = errno;
    if (err == EEXIST && isDir(partial)) continue;
    return Fail("mkdir " + partial.string() + ": " + (err == EEXIST ? "not a directory" : std::strerror(err)));
  }
  return {};
}

}  // namespace orvanta::utils
