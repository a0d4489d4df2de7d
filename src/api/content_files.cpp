/*
 * Works on one content folder through direct POSIX calls and receives an upload in three steps:
 * Create opens a temporary file in the target folder, Write appends to it, and Commit syncs,
 * closes and renames it. The temporary name pattern ties the parts together: listing, byte
 * counting, deletion and Commit all test for it, and RemoveUploadLeftovers deletes by it. Failures
 * come back as values, either a fixed code that callers can tell apart or the system's error with
 * the path.
 */
#include "api/content_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/encoding.h"
#include "utils/files.h"

namespace orvanta::api {
namespace {

constexpr std::string_view kTempPrefix = ".orvanta-upload-";
constexpr std::string_view kTempSuffix = ".part";

std::string join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

bool IsUploadTempName(std::string_view name) {
  return name.size() >= kTempPrefix.size() + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
         name.ends_with(kTempSuffix);
}

size_t RemoveUploadLeftovers(const std::string& root) {
  size_t removed = 0;
  DIR* top = ::opendir(root.c_str());
  if (top == nullptr) return 0;
  while (const dirent* bot = ::readdir(top)) {
    std::string_view botName = bot->d_name;
    if (botName == "." || botName == "..") continue;
    // O_DIRECTORY turns away plain files and O_NOFOLLOW symbolic links, so the sweep stays in real
    // folders directly under root.
    UniqueFd fd(::openat(::dirfd(top), bot->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    DIR* d = ::fdopendir(fd.Get());
    if (d == nullptr) continue;
    fd.Release();  // the directory stream owns it now
    while (const dirent* e = ::readdir(d)) {
      if (IsUploadTempName(e->d_name) && ::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
  }
  ::closedir(top);
  return removed;
}

bool IsPlainEntryName(std::string_view name) { return utils::IsEntryName(name) && !IsUploadTempName(name); }

Result<std::optional<std::vector<std::string>>> ListContentFolder(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::optional<std::vector<std::string>>();
    return Fail(utils::SystemError("open", dir, errno));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // zeroed before each call; fstatat in the loop may have set it.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || IsUploadTempName(name)) continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems report no type, so the entry itself is asked. Links are not followed, so
    // one that points to a folder is still listed, as is an entry whose fstatat fails.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) names.emplace_back(name);
    errno = 0;
  }
  // Saved first because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(utils::SystemError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return std::optional<std::vector<std::string>>(std::move(names));
}

Result<uint64_t> ContentFolderBytes(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return uint64_t{0};
    return Fail(utils::SystemError("open", dir, errno));
  }
  uint64_t total = 0;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    struct stat st;
    // An entry that vanishes between readdir and fstatat counts as nothing, and the regular-file
    // test drops "." and ".." along with links and folders.
    if (!IsUploadTempName(e->d_name) && ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    }
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(utils::SystemError("readdirent", dir, err));
  return total;
}

Result<std::string> StoredUploadName(std::string_view clientName) {
  while (!clientName.empty() && clientName.back() == '/') clientName.remove_suffix(1);
  // "a/b/cat.jpg/" has lost its last slash by now and becomes "cat.jpg"; "///" is already empty
  // and is refused below.
  if (auto slash = clientName.rfind('/'); slash != std::string_view::npos) clientName.remove_prefix(slash + 1);
  if (!IsPlainEntryName(clientName)) return Fail(kNoEntryName);
  if (clientName.size() > kMaxFileNameBytes || !IsValidUTF8(clientName)) return Fail(kBadFileName);
  return std::string(clientName);
}

Status RemoveContent(const std::string& dir, std::string_view name) {
  if (!IsPlainEntryName(name)) return Fail(kContentNotFound);
  std::string path = join(dir, name);
  if (::remove(path.c_str()) != 0) {
    // A name too long for the file system names no entry either.
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return Fail(kContentNotFound);
    return Fail(utils::SystemError("remove", path, errno));
  }
  return {};
}

Result<UploadFile> UploadFile::Create(const std::string& dir) {
  // A random name, created exclusively: two uploads never share a file.
  for (int attempt = 0;; ++attempt) {
    std::string random = HexEncode(TRY(RandomBytes(12)));
    std::string path = join(dir, std::string(kTempPrefix) + random + std::string(kTempSuffix));
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) return UploadFile(dir, std::move(path), std::move(fd));
    // Only a name collision is retried, over attempts 0 to 3, so a fourth collision is returned as
    // an error.
    if (errno != EEXIST || attempt >= 3) return Fail(utils::SystemError("open", path, errno));
  }
}

UploadFile::UploadFile(UploadFile&& other) noexcept
    : dir_(std::move(other.dir_)), tempPath_(std::move(other.tempPath_)), fd_(std::move(other.fd_)), size_(other.size_) {
  // A moved-from string may keep its text, and then the destructor of other would unlink the file
  // this object now owns.
  other.tempPath_.clear();
}

UploadFile::~UploadFile() { discard(); }

void UploadFile::discard() {
  fd_.Reset();
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  tempPath_.clear();
}

Status UploadFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part, say 3 of 10 bytes; the loop then goes on with the other 7, and
    // size_ grows by what was really written.
    ssize_t n = ::write(fd_.Get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(utils::SystemError("write", tempPath_, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return {};
}

Status UploadFile::Commit(std::string_view name) {
  if (!IsPlainEntryName(name)) {
    discard();
    return Fail(kNoEntryName);
  }
  // The data reaches the disk before the name does, so no crash can leave
  // the final name pointing at a partial file.
  if (::fdatasync(fd_.Get()) != 0) {
    // Built before discard, whose close and unlink may overwrite errno.
    Error e = utils::SystemError("sync", tempPath_, errno);
    discard();
    return Fail(e);
  }
  // Closing can still report a failed write, so it comes before the rename, while an older file
  // under the final name is intact.
  if (fd_.Close() != 0) {
    Error e = utils::SystemError("close", tempPath_, errno);
    discard();
    return Fail(e);
  }
  std::string path = join(dir_, name);
  if (::rename(tempPath_.c_str(), path.c_str()) != 0) {
    // A file system may hold shorter names than kMaxFileNameBytes.
    Error e = errno == ENAMETOOLONG ? Error(kBadFileName) : utils::SystemError("rename", path, errno);
    discard();
    return Fail(e);
  }
  tempPath_.clear();
  return {};
}

}  // namespace orvanta::api
