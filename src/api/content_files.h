// The file work behind the content routes: listing a bot's content folder,
// receiving an upload into a temporary file that takes its name only when it
// is complete, and removing one entry. Every name handled here is one entry
// directly in the given folder: names with "/" or NUL, "." and ".." never
// reach the file system. Stateless apart from an UploadFile, which belongs to
// one request's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace orvanta::api {

inline constexpr ErrorCode kContentNotFound{"file not found"};
// A name that cannot be kept as given: not UTF-8 (listings, deletions and
// posts all carry it as text) or longer than a name in a folder may be.
inline constexpr ErrorCode kBadFileName{"invalid file name"};
// A name that names no entry of its own: empty, ".", "..", or an upload's
// temporary name.
inline constexpr ErrorCode kNoEntryName{"file name names no entry"};

// The longest name of one entry, in bytes (NAME_MAX of Linux file systems).
inline constexpr size_t kMaxFileNameBytes = 255;

// Uploads in progress are written to ".orvanta-upload-<random>.part": hidden,
// and with an extension the scheduler never posts. Such names are left out of
// listings and cannot be uploaded to or deleted.
bool IsUploadTempName(std::string_view name);

// Removes the upload temporaries in the folders directly under `root` (one
// per bot), left there by a server stopped mid-upload; call it before the
// server takes requests. Returns how many went; a folder that cannot be read
// is passed over.
size_t RemoveUploadLeftovers(const std::string& root);

// True when `name` names one entry directly inside a folder
// (utils::IsEntryName) and is not an upload's temporary name.
bool IsPlainEntryName(std::string_view name);

// The names of the folder's entries that are not folders, in byte order;
// nullopt when the folder does not exist. Fails with the system's reason.
Result<std::optional<std::vector<std::string>>> ListContentFolder(const std::string& dir);

// The bytes of the regular files directly in `dir`, upload temporaries left
// out; 0 when the folder does not exist. Fails with the system's reason.
Result<uint64_t> ContentFolderBytes(const std::string& dir);

// The name an upload is stored under: the last "/"-separated element of the
// client's file name, trailing "/" ignored. Fails with kNoEntryName when that
// is no plain entry name, and with kBadFileName when it is not UTF-8 or
// longer than kMaxFileNameBytes.
Result<std::string> StoredUploadName(std::string_view clientName);

// Removes the entry `name` (a file, a link or an empty folder) of `dir`.
// Fails with kContentNotFound when there is none or the name is not plain.
Status RemoveContent(const std::string& dir, std::string_view name);

// One upload into `dir`: bytes go to a temporary file in that folder; Commit
// syncs it and renames it over `name` in one step, so the folder never shows
// a partial file and a failed upload never replaces a good one. Dropped
// without Commit (or after a failed Commit), the temporary file is removed.
class UploadFile {
 public:
  // Creates the temporary file with mode 0666 (before the umask).
  static Result<UploadFile> Create(const std::string& dir);
  UploadFile(UploadFile&& other) noexcept;
  UploadFile& operator=(UploadFile&&) = delete;
  UploadFile(const UploadFile&) = delete;
  ~UploadFile();

  Status Write(std::string_view bytes);
  uint64_t Size() const { return size_; }
  // Fails with kNoEntryName for a name that is not plain, kBadFileName when
  // the file system finds the name too long, or the system's reason.
  Status Commit(std::string_view name);

 private:
  UploadFile(std::string dir, std::string tempPath, UniqueFd fd)
      : dir_(std::move(dir)), tempPath_(std::move(tempPath)), fd_(std::move(fd)) {}
  void discard();

  std::string dir_;
  std::string tempPath_;  // empty once committed or discarded
  UniqueFd fd_;
  uint64_t size_ = 0;
};

}  // namespace orvanta::api
