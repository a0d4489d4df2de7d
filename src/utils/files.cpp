#include "utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/strings.h"

namespace orvanta::utils {
namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "mkdir <path>: <reason>"; EEXIST here means something else is in the way.
Error mkdirError(const std::string& path, int err) {
  return err == EEXIST ? Error("mkdir " + path + ": not a directory") : SystemError("mkdir", path, err);
}

}  // namespace

Error SystemError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = AsciiLower(reason[0]);
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return Error(std::move(text));
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(SystemError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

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
