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
    if (errno == ENOENT) return files;
    return Fail(utils::SystemError("open", dir, errno));
  }
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    struct stat st {};
    if (utils::IsEntryName(name) && IsMediaName(name) &&
        std::find(excluded.begin(), excluded.end(), name) == excluded.end() &&
        ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
      files.push_back(fileOf(std::string(name), st));
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(utils::SystemError("readdirent", dir, err));
  return files;
}

}  // namespace

bool IsMediaName(std::string_view name) {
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
  std::sort(files.begin(), files.end(), [](const QueueFile& a, const QueueFile& b) {
    return a.changed != b.changed ? a.changed > b.changed : a.name < b.name;
  });
  return files;
}

std::optional<QueueFile> FindMediaFile(const std::string& dir, std::string_view name) {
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

std::vector<UpcomingPost> PlanQueue(const models::PostConfig& post, const std::vector<QueueFile>& waiting,
                                    const std::vector<QueueFile>& archived, const std::optional<std::string>& pin,
                                    std::chrono::system_clock::time_point from, size_t count) {
  std::vector<UpcomingPost> out;
  for (auto at : UpcomingFirings(post, from, count)) out.push_back({at, std::nullopt});

  const bool pinned =
      pin && std::any_of(waiting.begin(), waiting.end(), [&](const QueueFile& f) { return f.name == *pin; });
  // The files in the order they go out; `cycles` when the archive brings
  // them back.
  std::vector<std::string> sequence;
  if (pinned) sequence.push_back(*pin);
  const bool ordered = post.Order != models::kOrderRandom;
  if (ordered || waiting.empty()) {
    if (ordered) {
      for (const QueueFile& f : waiting) {
        if (!pinned || f.name != *pin) sequence.push_back(f.name);
      }
    }
    if (post.Recycle) {
      for (auto it = archived.rbegin(); it != archived.rend(); ++it) sequence.push_back(it->name);
    }
  }
  const bool cycles = post.Recycle && (ordered || waiting.empty()) && !sequence.empty();
  for (size_t i = 0; i < out.size(); ++i) {
    if (i < sequence.size()) {
      out[i].file = sequence[i];
    } else if (cycles) {
      out[i].file = sequence[i % sequence.size()];
    }
  }
  return out;
}

}  // namespace orvanta::scheduler
