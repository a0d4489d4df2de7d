/*
 * Reads, copies, moves and classifies files and picks a random one from a folder, calling POSIX
 * directly and turning each failed call into an Error through SystemError. Copying rests on one
 * path: copyData loops over read and writeAll and syncs the target. CopyFile and CopyToFreeName
 * both end there, and MoveFile falls back to CopyFile when a rename fails. These writers call
 * EnsureDir first, so a missing target folder is created. The one mutable state shared between
 * calls is the random generator, which has its own mutex.
 */
#include "utils/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>

#include "common/strings.h"
#include "common/unique_fd.h"
#include "utils/mime_sniff.h"

namespace orvanta::utils {
namespace {

// stat follows symbolic links, so a link to a folder counts as one. Any failure, a missing path
// included, gives false.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "mkdir <path>: <reason>"; EEXIST here means something else is in the way.
Error mkdirError(const std::string& path, int err) {
  return err == EEXIST ? Error(kSystemError, "mkdir " + path + ": not a directory") : SystemError("mkdir", path, err);
}

// The process-wide generator of GetRandomFile, seeded from the wall clock
// when the program starts. Draws are serialised by its mutex.
class RandomSource {
 public:
  RandomSource()
      : gen_(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count())) {}
  // Draws from 0 to n - 1, both included. n must be at least 1, since n - 1 wraps around for 0;
  // GetRandomFile returns kNoValidFiles before it could pass an empty list.
  size_t Index(size_t n) {
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<size_t>(0, n - 1)(gen_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;  // Guarded by mu_.
};

RandomSource randomSource;

// One code point from UTF-8 text at s[i], advancing i; a malformed byte
// comes back as itself plus 0x110000 so that it only equals the same byte.
char32_t nextRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 0x6, so two bytes. A
  // continuation byte such as 0xA9 matches no pattern and gets 0, which counts as malformed.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  bool ok = len != 0 && i + len <= s.size();
  for (size_t k = 1; ok && k < len; ++k) ok = (b(i + k) & 0xC0) == 0x80;
  if (!ok) {
    ++i;
    return 0x110000 + c;
  }
  // The mask strips the length bits from the lead byte, then each further byte adds six bits. For
  // C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9, "é".
  char32_t r = len == 1 ? c : c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) r = (r << 6) | (b(i + k) & 0x3F);
  i += len;
  return r;
}

// Equal under simple case folding: each pair of code points is the same
// letter in upper or lower case.
bool equalFoldUnicode(std::string_view a, std::string_view b) {
  // Created once and kept for the life of the process, so that folding does not depend on the
  // locale the process runs under.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = nextRune(a, i), y = nextRune(b, j);
    if (x == y) continue;
    // Equal malformed bytes have already passed as x == y. The rest must stop here, as their
    // values are no code points the wide-character functions could take.
    if (x >= 0x110000 || y >= 0x110000) return false;
    if (x < 0x80 && y < 0x80) {
      if (AsciiLower(static_cast<char>(x)) != AsciiLower(static_cast<char>(y))) return false;
      continue;
    }
    if (utf8 == static_cast<locale_t>(0)) return false;
    auto wx = static_cast<wint_t>(x), wy = static_cast<wint_t>(y);
    // One agreeing direction is enough. Final and ordinary small sigma differ in lower case but
    // share the capital, so they match by the upper-case test.
    if (towlower_l(wx, utf8) != towlower_l(wy, utf8) && towupper_l(wx, utf8) != towupper_l(wy, utf8)) return false;
  }
  // Both texts must be used up, otherwise "jp" would equal "jpg".
  return i == a.size() && j == b.size();
}

// The folder holding `path`, "." for a bare name.
std::string parentDir(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped until nothing
// is left; a call interrupted by a signal is repeated.
Status writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail(SystemError("write", path, errno));
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Everything `in` reads from where it stands into `out`, then flushed to
// stable storage; `src` and `dst` name the two in errors.
Status copyData(int in, const std::string& src, int out, const std::string& dst) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", src, errno));
    if (n == 0) break;
    TRY(writeAll(out, buf.data(), static_cast<size_t>(n), dst));
  }
  // Success is reported only after the sync, and MoveFile relies on that: it deletes the source
  // once the copy has returned without error.
  if (::fsync(out) != 0) return Fail(SystemError("sync", dst, errno));
  return {};
}

}  // namespace

// Builds "<op> <path>: <reason>" with the reason's first letter lowered, so ENOENT on opening
// a.txt reads "open a.txt: no such file or directory".
Error SystemError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = AsciiLower(reason[0]);
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return Error(kSystemError, std::move(text));
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(SystemError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Status EnsureDir(const std::string& dir) {
  // An empty path names no folder; it must not pass for the working folder.
  if (dir.empty()) return Fail(mkdirError(dir, ENOENT));
  if (isDir(dir)) return {};
  std::filesystem::path partial;
  // Creates the path one part at a time: "/a/b" tries "/", "/a" and "/a/b".
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    int err = errno;
    // A folder that already exists, or that another process made a moment ago, is as good as one
    // made here.
    if (err == EEXIST && isDir(partial)) continue;
    return Fail(mkdirError(partial.string(), err));
  }
  return {};
}

bool IsEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The extension keeps its dot and starts at the last one: "a.tar.gz" gives ".gz". A dot in a
// folder name does not count, so "dir.d/file" gives "".
std::string PathExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(path.substr(dot));
}

std::vector<std::string> GetSupportedImageExtensions() { return {"jpg", "jpeg", "png", "gif", "webp", "avif"}; }

std::vector<std::string> GetSupportedVideoExtensions() { return {"mp4", "webm", "mov", "avi"}; }

std::vector<std::string> GetAllSupportedMediaExtensions() {
  auto all = GetSupportedImageExtensions();
  for (auto& ext : GetSupportedVideoExtensions()) all.push_back(std::move(ext));
  return all;
}

Result<std::string> GetRandomFile(const std::string& dir, const std::vector<std::string>& extensions,
                                  const std::vector<std::string>& excluded) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(SystemError("open", dir, errno).wrap("failed to read directory"));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isFolder = e->d_type == DT_DIR;
    // Some file systems do not report the entry type. Links are not followed here, so a link to a
    // folder stays a candidate, just as when the type is reported as a link.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isFolder = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isFolder) names.push_back(std::move(name));
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(SystemError("readdirent", dir, err).wrap("failed to read directory"));

  std::sort(names.begin(), names.end());
  // Points into names, which must not change from here on.
  std::vector<const std::string*> candidates;
  for (const auto& name : names) {
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
    if (extensions.empty()) {
      candidates.push_back(&name);
      continue;
    }
    size_t dot = name.rfind('.');
    std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
    for (const auto& want : extensions) {
      if (equalFoldUnicode(ext, want)) {
        candidates.push_back(&name);
        // One match is enough; going on could list the name twice and double its chance of being
        // drawn.
        break;
      }
    }
  }
  if (candidates.empty()) return Fail(kNoValidFiles);
  const std::string& chosen = *candidates[randomSource.Index(candidates.size())];
  return (std::filesystem::path(dir) / chosen).lexically_normal().string();
}

Result<std::string> GetFileContentType(const std::string& filePath) {
  static const std::map<std::string, std::string, std::less<>> kByExtension = {
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},       {".gif", "image/gif"},
      {".webp", "image/webp"}, {".mp4", "video/mp4"},  {".webm", "video/webm"},     {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},  {".wav", "audio/wav"},  {".pdf", "application/pdf"},
  };
  UniqueFd fd(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(SystemError("open", filePath, errno));
  char buf[kSniffLength];
  ssize_t n;
  do {
    n = ::read(fd.Get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(SystemError("read", filePath, errno));
  if (::lseek(fd.Get(), 0, SEEK_SET) < 0) return Fail(SystemError("seek", filePath, errno));

  std::string_view head(buf, static_cast<size_t>(n));
  std::string type = SniffContentType(head);
  // The content decides first. Only when it yields the generic type does the extension, in lower
  // case, get a say, so "CLIP.MOV" can still become video/quicktime.
  if (type != "application/octet-stream") return type;
  if (auto it = kByExtension.find(AsciiLower(PathExtension(filePath))); it != kByExtension.end()) {
    return it->second;
  }
  if (head.size() > 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return std::string("image/webp");
  return type;
}

// Any failed rename, such as one across file systems, leads to copy and delete. The source goes
// last, so a failed copy leaves it in place.
Status MoveFile(const std::string& src, const std::string& dst) {
  TRY(EnsureDir(parentDir(dst)));
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  TRY(CopyFile(src, dst));
  if (::unlink(src.c_str()) != 0) return Fail(SystemError("remove", src, errno));
  return {};
}

Status CopyFile(const std::string& src, const std::string& dst) {
  TRY(EnsureDir(parentDir(dst)));
  // The source is opened before the target is truncated, so a missing source leaves an existing
  // target untouched.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(SystemError("open", src, errno));
  UniqueFd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return Fail(SystemError("open", dst, errno));
  return copyData(in.Get(), src, out.Get(), dst);
}

// Copies from the caller's open descriptor, which stays open; srcName serves only for error texts.
// Returns the path actually created.
Result<std::string> CopyToFreeName(int fd, const std::string& srcName, const std::string& dir,
                                   const std::string& name) {
  TRY(EnsureDir(dir));
  if (::lseek(fd, 0, SEEK_SET) < 0) return Fail(SystemError("seek", srcName, errno));
  const std::string ext = PathExtension(name);
  // The number goes before the extension: a taken "a.png" leads to "a-1.png", then "a-2.png", up
  // to "a-999.png".
  const std::string stem = name.substr(0, name.size() - ext.size());
  constexpr int kMaxTries = 1000;
  for (int n = 0; n < kMaxTries; ++n) {
    const std::string path =
        (std::filesystem::path(dir) / (n == 0 ? name : stem + "-" + std::to_string(n) + ext)).string();
    // O_EXCL: a name that exists, or comes to exist meanwhile, is never written over.
    UniqueFd out(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!out && errno == EEXIST) continue;
    if (!out) return Fail(SystemError("open", path, errno));
    // A half-written copy is deleted, so the name becomes free again and no partial file remains
    // under it.
    if (auto st = copyData(fd, srcName, out.Get(), path); !st) {
      ::unlink(path.c_str());
      return Fail(st.error());
    }
    return path;
  }
  return Fail(SystemError("open", (std::filesystem::path(dir) / name).string(), EEXIST));
}

}  // namespace orvanta::utils
