// A bot's queue: the media files waiting in its content folder in the order
// its settings give, the files of its archive, the owner's captions and the
// post text they make, and which file each of the next firings posts. Read
// by the posting job (which file goes out) and the API (what the owner
// sees), so that both agree. Plain functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "models/bot.h"

namespace orvanta::scheduler {

// The longest caption an owner may give a file, in characters (code points).
inline constexpr size_t kMaxCaptionChars = 2000;

// A media file of a bot's content or archive folder.
struct QueueFile {
  std::string name;
  uint64_t size = 0;
  std::chrono::system_clock::time_point modified;  // its modification time: when it was uploaded
  std::chrono::system_clock::time_point changed;   // its status change: when it came into its folder
};

// Whether `name` has one of the extensions the posting job posts
// (utils::GetAllSupportedMediaExtensions, any case).
bool IsMediaName(std::string_view name);

// The regular media files directly in `dir` (a link counts as what it
// names), those in `excluded` left out, in the queue order of `order`:
// models::kOrderOldest by modification time, oldest first, name breaking
// ties; any other order by name in byte order, as the content listing shows
// them. An absent folder has none. Fails with the system's reason.
Result<std::vector<QueueFile>> WaitingFiles(const std::string& dir, std::string_view order,
                                            const std::vector<std::string>& excluded = {});

// The listings of WaitingFiles and ArchivedFiles kept while their folder is
// unchanged, so that a long queue is read from disk once per change rather
// than once per request: a folder's entries change only by renames,
// creations and removals, which all move its modification time. A listing
// is kept only when the folder had not changed for kSettledFor before it was
// read, so that a change within the file system's time granularity cannot
// hide behind an equal time. A file changed in place (its own time) is not
// seen until its folder changes. At most kMaxFolders folders are kept.
// Thread-safe.
class QueueListings {
 public:
  static constexpr auto kSettledFor = std::chrono::milliseconds(100);
  static constexpr size_t kMaxFolders = 1024;

  using Files = std::shared_ptr<const std::vector<QueueFile>>;
  Result<Files> Waiting(const std::string& dir, std::string_view order) EXCLUDES(mu_);
  Result<Files> Archived(const std::string& dir) EXCLUDES(mu_);

 private:
  struct Listing {
    std::string version;  // the folder's device, inode and modification time
    Files files;
  };
  Result<Files> cached(const std::string& key, const std::string& dir,
                       const std::function<Result<std::vector<QueueFile>>()>& read) EXCLUDES(mu_);

  Mutex mu_;
  std::unordered_map<std::string, Listing> listings_ GUARDED_BY(mu_);  // by order and folder
};

// The regular media files of an archive folder, the latest archived (by
// status change) first; of files archived in the same instant, the name
// later in byte order counts as the later one. An absent folder has none.
Result<std::vector<QueueFile>> ArchivedFiles(const std::string& dir);

// The regular media file `name` of `dir`, if there is one; `name` must be
// one plain entry name, else there is none.
std::optional<QueueFile> FindMediaFile(const std::string& dir, std::string_view name);

// Whether `text` is a caption an owner may set: valid UTF-8 of at most
// kMaxCaptionChars characters.
bool IsValidCaption(std::string_view text);

// The post text of a non-empty `postTemplate`: each "{caption}", "{name}" and
// "{date}" in it replaced once by its value; what a value brings in is not
// read again (a caption holding "{name}" stays as it is).
std::string ExpandPostTemplate(std::string_view postTemplate, std::string_view caption, std::string_view name,
                               std::string_view date);

// One firing of the queue, and the file it posts when that is known.
struct UpcomingPost {
  std::chrono::system_clock::time_point at;
  std::optional<std::string> file;
};

// The next `count` firings after `from` (UpcomingFirings) with the file each
// posts: the pinned file first when it is waiting; then, except in random
// order, the waiting files in order and, with recycling on, the archived
// ones from the one archived longest ago, over and over (a posted file goes
// to the end of the archive). In random order only an empty folder with
// recycling tells the files: the archive's, longest ago first. `waiting` is
// in queue order, `archived` latest first, as the functions above give them.
std::vector<UpcomingPost> PlanQueue(const models::PostConfig& post, const std::vector<QueueFile>& waiting,
                                    const std::vector<QueueFile>& archived, const std::optional<std::string>& pin,
                                    std::chrono::system_clock::time_point from, size_t count);

}  // namespace orvanta::scheduler
