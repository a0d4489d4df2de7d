/*
 * Lists the media files of a bot's folders, caches those listings and works out which file each
 * coming firing posts. One directory scan feeds both the waiting and the archive listing, which
 * differ only in sorting and exclusions; QueueListings wraps them and reuses a result while the
 * folder's identity and modification time stay the same. PlanQueue reads no folder itself: it
 * depends on being given both lists in the order the listing functions produce. The caption and
 * template helpers work on text alone.
 */
#include "scheduler/content_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/encoding.h"
#include "common/strings.h"
#include "scheduler/firings.h"
#include "utils/files.h"

namespace orvanta::scheduler {
namespace {

using Clock = std::chrono::system_clock;

Clock::time_point timeOf(const timespec& ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                      std::chrono::nanoseconds(ts.tv_nsec)));
}

QueueFile fileOf(std::string name, const struct stat& st) {
  return {.name = std::move(name),
          .size = static_cast<uint64_t>(st.st_size),
          .modified = timeOf(st.st_mtim),
          .changed = timeOf(st.st_ctim)};
}

// The regular media files of `dir` in no particular order.
Result<std::vector<QueueFile>> mediaFiles(const std::string& dir, const std::vector<std::string>& excluded) {
  std::vector<QueueFile> files;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // Only a missing folder counts as empty; any other failure to open it, such as a denied
    // permission, is reported.
    if (errno == ENOENT) return files;
    return Fail(utils::SystemError("open", dir, errno));
  }
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // must be zero before each call.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    struct stat st {};
    // The name tests come first, so only possible media files cost a stat. Flag 0 follows links,
    // and an entry whose stat fails, such as a dangling link or a file removed since it was read,
    // is left out without failing the listing.
    if (utils::IsEntryName(name) && IsMediaName(name) &&
        std::find(excluded.begin(), excluded.end(), name) == excluded.end() &&
        ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
      files.push_back(fileOf(std::string(name), st));
    }
    // A failed fstatat above may have set errno, which would otherwise look like a readdir error
    // once the entries run out.
    errno = 0;
  }
  // Saved first because closedir may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(utils::SystemError("readdirent", dir, err));
  return files;
}

}  // namespace

bool IsMediaName(std::string_view name) {
  // Only the part after the last dot counts: "clip.final.MP4" is judged by "MP4", and a name
  // without a dot is never media.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  static const std::vector<std::string> kExtensions = utils::GetAllSupportedMediaExtensions();
  const std::string_view ext = name.substr(dot + 1);
  return std::any_of(kExtensions.begin(), kExtensions.end(), [&](const std::string& e) { return EqualFold(e, ext); });
}

Result<std::vector<QueueFile>> WaitingFiles(const std::string& dir, std::string_view order,
                                            const std::vector<std::string>& excluded) {
  auto files = TRY(mediaFiles(dir, excluded));
  if (order == models::kOrderOldest) {
    // Names are unique within a folder, so the name tie-break gives one fixed order even though
    // std::sort is not stable.
    std::sort(files.begin(), files.end(), [](const QueueFile& a, const QueueFile& b) {
      return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
    });
  } else {
    std::sort(files.begin(), files.end(), [](const QueueFile& a, const QueueFile& b) { return a.name < b.name; });
  }
  return files;
}

Result<std::vector<QueueFile>> ArchivedFiles(const std::string& dir) {
  auto files = TRY(mediaFiles(dir, {}));
  // Both comparisons run backwards, so PlanQueue gets the file archived longest ago by reading
  // from the end.
  std::sort(files.begin(), files.end(), [](const QueueFile& a, const QueueFile& b) {
    return a.changed != b.changed ? a.changed > b.changed : a.name > b.name;
  });
  return files;
}

std::optional<QueueFile> FindMediaFile(const std::string& dir, std::string_view name) {
  // Checked before the path is built, so that `name` cannot lead out of `dir`.
  if (!utils::IsEntryName(name) || !IsMediaName(name)) return std::nullopt;
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fileOf(std::string(name), st);
}

bool IsValidCaption(std::string_view text) {
  if (!IsValidUTF8(text)) return false;
  // Characters are the bytes that do not continue a sequence.
  const auto chars = std::count_if(text.begin(), text.end(),
                                   [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  // For example "é" is the bytes C3 A9; A9 & C0 is 80, so it counts as one character, and 2000 of
  // them pass although they take 4000 bytes.
  return static_cast<size_t>(chars) <= kMaxCaptionChars;
}

std::string ExpandPostTemplate(std::string_view postTemplate, std::string_view caption, std::string_view name,
                               std::string_view date) {
  struct Field {
    std::string_view placeholder, value;
  };
  const Field fields[] = {{"{caption}", caption}, {"{name}", name}, {"{date}", date}};
  std::string out;
  out.reserve(postTemplate.size() + caption.size());
  // One pass over the template: replacements are appended, never scanned.
  for (size_t i = 0; i < postTemplate.size();) {
    const Field* hit = nullptr;
    // An unknown placeholder such as "{foo}" finds no hit, so its brace and then the rest are
    // copied as plain text.
    if (postTemplate[i] == '{') {
      for (const Field& f : fields) {
        if (postTemplate.substr(i).starts_with(f.placeholder)) hit = &f;
      }
    }
    if (hit != nullptr) {
      out += hit->value;
      i += hit->placeholder.size();
    } else {
      out += postTemplate[i++];
    }
  }
  return out;
}

Result<QueueListings::Files> QueueListings::Waiting(const std::string& dir, std::string_view order) {
  // Every order other than oldest sorts by name, so all of those share one cache entry. The zero
  // byte cannot occur in a path and so keeps order and folder apart in the key.
  const std::string o(order == models::kOrderOldest ? models::kOrderOldest : models::kOrderName);
  return cached(o + '\0' + dir, dir, [&] { return WaitingFiles(dir, o); });
}

Result<QueueListings::Files> QueueListings::Archived(const std::string& dir) {
  return cached(std::string("archive") + '\0' + dir, dir, [&] { return ArchivedFiles(dir); });
}

Result<QueueListings::Files> QueueListings::cached(const std::string& key, const std::string& dir,
                                                   const std::function<Result<std::vector<QueueFile>>()>& read) {
  // Taken before the stat, so the settled test below measures the folder's age from before
  // anything was read.
  const auto started = Clock::now();
  struct stat st {};
  const bool exists = ::stat(dir.c_str(), &st) == 0;
  // Taken before the listing is read: if the folder changes in between, the listing is stored
  // under the older version and the next call's stat no longer matches it. Device and inode catch
  // another folder put in place under the same path.
  const std::string version =
      exists ? std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
                   std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec)
             : std::string();
  if (exists) {
    MutexLock lock(mu_);
    if (auto it = listings_.find(key); it != listings_.end() && it->second.version == version) return it->second.files;
  }
  // Read outside the lock: listing a long folder takes a while.
  Files files = std::make_shared<const std::vector<QueueFile>>(TRY(read()));
  // With a folder changed at 10.000 s, a call started at 10.050 s does not keep its listing
  // (10.100 is not before 10.050), while one started at 10.200 s does.
  if (exists && timeOf(st.st_mtim) + kSettledFor < started) {
    MutexLock lock(mu_);
    // Dropping everything costs each folder one new read; callers still holding a listing keep it
    // alive through their shared pointer.
    if (listings_.size() >= kMaxFolders) listings_.clear();
    listings_[key] = {version, files};
  }
  return files;
}

std::vector<UpcomingPost> PlanQueue(const models::PostConfig& post, const std::vector<QueueFile>& waiting,
                                    const std::vector<QueueFile>& archived, const std::optional<std::string>& pin,
                                    std::chrono::system_clock::time_point from, size_t count) {
  std::vector<UpcomingPost> out;
  for (auto at : UpcomingFirings(post, from, count)) out.push_back({at, std::nullopt});

  // A pin naming a file that is not waiting is ignored, as if none were set.
  const bool pinned =
      pin && std::any_of(waiting.begin(), waiting.end(), [&](const QueueFile& f) { return f.name == *pin; });
  // The files in the order they go out, read in place: the pinned file, then
  // (except in random order) the other waiting files, then with recycling
  // the archive from its oldest, and round again when the archive brings
  // them back.
  const bool ordered = post.Order != models::kOrderRandom;
  // In random order the waiting files add nothing, so with a pin only the first firing gets a
  // file.
  const size_t fromWaiting = ordered ? waiting.size() - (pinned ? 1 : 0) : 0;
  const size_t fromArchive = post.Recycle && (ordered || waiting.empty()) ? archived.size() : 0;
  const size_t length = (pinned ? 1 : 0) + fromWaiting + fromArchive;
  const bool cycles = fromArchive > 0;
  size_t nextWaiting = 0;  // the waiting file the sequence reached
  for (size_t i = 0; i < out.size(); ++i) {
    // The length test also prevents a modulo by zero below. Without recycling the sequence ends
    // after one round, and later firings keep no file.
    if (length == 0 || (i >= length && !cycles)) break;
    // With a, b, c waiting, b pinned, and an archive of y then x (y the latest), recycling gives a
    // length of 5: b, a, c, x, y, then b again.
    size_t k = i % length;
    if (pinned && k == 0) {
      out[i].file = *pin;
      continue;
    }
    if (pinned) --k;
    if (k < fromWaiting) {
      // Each round restarts at the first waiting file. Skipping the pinned one stays in range
      // because fromWaiting already leaves it out.
      if (k == 0) nextWaiting = 0;
      while (pinned && waiting[nextWaiting].name == *pin) ++nextWaiting;
      out[i].file = waiting[nextWaiting++].name;
    } else {
      out[i].file = archived[archived.size() - 1 - (k - fromWaiting)].name;
    }
  }
  return out;
}

}  // namespace orvanta::scheduler
