// File-system helpers for the content and archive folders and start-up.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvanta::utils {

// The identity of every SystemError. Its text names no path, so it can stand
// for such an error where the path must not be shown (an HTTP answer).
inline constexpr ErrorCode kSystemError{"file system error"};

// "op path: reason" for a failed system call, with the system's reason for
// `err` in lower case: "open keys.json: no such file or directory"; is(kSystemError).
Error SystemError(std::string_view op, std::string_view path, int err);

// The whole content of a file. Fails with SystemError's "open …" or "read …".
Result<std::string> ReadFile(const std::string& path);

// Creates `dir` and every missing parent with mode 0755 (before the umask).
// An existing folder is success. Fails with the system's reason, as
// "mkdir <path>: <reason>"; an empty `dir` fails ("mkdir : no such file or
// directory").
Status EnsureDir(const std::string& dir);

// True when `name` names one entry directly inside a folder: not empty, not
// "." or "..", no "/" and no NUL.
bool IsEntryName(std::string_view name);

// The extension of a path with its dot: its last element from the last "."
// on ("" when that element has no "."), as it is (not lower-cased).
std::string PathExtension(std::string_view path);

// The media extensions the scheduler posts, lower case, without the dot; each
// call returns a fresh list. Images: jpg jpeg png gif webp avif; videos: mp4
// webm mov avi; all: the images followed by the videos.
std::vector<std::string> GetSupportedImageExtensions();
std::vector<std::string> GetSupportedVideoExtensions();
std::vector<std::string> GetAllSupportedMediaExtensions();

inline constexpr ErrorCode kNoValidFiles{"no valid files found in directory"};

// A file of `dir` chosen uniformly from one process-wide generator (seeded
// from the clock at start; draws are serialised), as `dir` joined with its
// name and cleaned ("./a//b" + "x.jpg" gives "a/b/x.jpg"). Entries that are
// folders themselves are skipped (a link to a folder is not); with a
// non-empty `extensions` only names whose extension (after the last ".")
// equals one of them, ignoring case, count; names in `excluded` never do.
// Fails with "failed to read directory: <open error>" or kNoValidFiles.
Result<std::string> GetRandomFile(const std::string& dir, const std::vector<std::string>& extensions,
                                  const std::vector<std::string>& excluded = {});

// The MIME type of a file: its first 512 bytes sniffed (SniffContentType);
// when that finds only "application/octet-stream", the type of its
// lower-cased extension (jpg jpeg png gif webp mp4 webm mov mp3 wav pdf),
// else "image/webp" for a RIFF file with "WEBP" at bytes 8..11. An empty
// file is "text/plain; charset=utf-8". Fails with the system's "open …" or
// "read …" error.
Result<std::string> GetFileContentType(const std::string& filePath);

// Moves `src` to `dst` (replacing it), creating dst's folder first: a rename,
// or where that fails a CopyFile and then the removal of `src`. Errors are the
// system's; when the copy fails `src` stays, when only the removal fails the
// file is at both places.
Status MoveFile(const std::string& src, const std::string& dst);

// Copies `src` to `dst` (created with mode 0666 before the umask, truncated
// when it exists) in dst's folder, made first, and flushes it to stable
// storage. Errors are the system's; a partly written `dst` is left as it is.
Status CopyFile(const std::string& src, const std::string& dst);

// Copies the whole of the open file `fd` (named `srcName` in errors) into
// `dir`, made first, as `name`, or when `dir` holds that name already as the
// first free "<stem>-<n><ext>" (n from 1: "race.jpg" gives "race-1.jpg"):
// an existing file is never replaced. Returns the path written, flushed to
// stable storage. Errors are the system's; a partly written copy is removed.
Result<std::string> CopyToFreeName(int fd, const std::string& srcName, const std::string& dir,
                                   const std::string& name);

}  // namespace orvanta::utils
