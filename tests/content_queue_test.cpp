// The queue's pure parts: the post text a template makes, the caption
// bound, the files of a folder in queue order and the plan of the next
// firings with the file each posts.
#include "scheduler/content_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "scheduler/firings.h"
#include "support/process.h"

namespace orvanta::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Placeholders are replaced in one pass over the template, and what is not a known placeholder
// stays as typed. In "{{caption}}" the inner part is replaced and the outer braces remain, giving
// "{Sunset}".
TEST(ExpandPostTemplate, ReplacesEachPlaceholderOnce) {
  struct Case {
    std::string_view name, tmpl, want;
  };
  const Case kCases[] = {
      {"all three", "{caption} ({name}, {date})", "Sunset (sunset.jpg, 2026-12-22)"},
      {"twice each", "{name}{name}", "sunset.jpg" "sunset.jpg"},
      {"no placeholder", "plain text", "plain text"},
      {"unknown braces", "{other} {caption", "{other} {caption"},
      {"adjacent", "{{caption}}", "{Sunset}"},
      {"empty caption value kept apart", "a{caption}b", "aSunsetb"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExpandPostTemplate(c.tmpl, "Sunset", "sunset.jpg", "2026-12-22"), c.want);
  }
  // What a value brings in is not read again.
  EXPECT_EQ(ExpandPostTemplate("{caption}|{name}", "{name} and {date}", "x.png", "2026-01-01"),
            "{name} and {date}|x.png");
}

// The bound is 2000 characters. 2000 characters of three bytes are 6000 bytes and pass, while 2001
// of two bytes are just 4002 and fail. Text that is not UTF-8 is refused whatever its length.
TEST(IsValidCaption, CountsCharactersNotBytes) {
  struct Case {
    std::string_view name;
    std::string text;
    bool ok;
  };
  const Case kCases[] = {
      {"empty", "", true},
      {"2000 ascii", std::string(2000, 'a'), true},
      {"2001 ascii", std::string(2001, 'a'), false},
      {"2000 three-byte characters", [] { std::string s; for (int i = 0; i < 2000; ++i) s += "\xE2\x82\xAC"; return s; }(), true},
      {"2001 two-byte characters", [] { std::string s; for (int i = 0; i < 2001; ++i) s += "\xC3\xA9"; return s; }(), false},
      {"not UTF-8", "bad \xFF byte", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidCaption(c.text), c.ok);
  }
}

TEST(WaitingFiles, OrdersByUploadTimeOrName) {
  testing::TempDir dir;
  // Times are set by hand, since files written in quick succession could carry equal ones.
  const auto base = fs::file_time_type::clock::now() - 1h;
  // name, minutes after base
  const std::pair<const char*, int> kFiles[] = {{"c.png", 0}, {"a.jpg", 20}, {"b.mp4", 10}, {"d.png", 10}};
  // The files are created out of order, and b.mp4 and d.png share minute 10, so the result must
  // come from the times with the name breaking the tie.
  for (auto [name, minutes] : kFiles) {
    testing::WriteFile(dir / name, "x");
    // Has to follow the write, which sets the time to now.
    fs::last_write_time(dir / name, base + std::chrono::minutes(minutes));
  }
  // Neither may appear: one is a file that is not media, the other a folder with a media file's
  // ending.
  testing::WriteFile(dir / "notes.txt", "not media");
  fs::create_directory(dir / "folder.png");

  auto names = [](const std::vector<QueueFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.name);
    return out;
  };
  auto oldest = WaitingFiles(dir.path().string(), models::kOrderOldest);
  ASSERT_TRUE(oldest.has_value());
  EXPECT_EQ(names(*oldest), (std::vector<std::string>{"c.png", "b.mp4", "d.png", "a.jpg"}));
  // Names in the third argument are left out of the result.
  auto byName = WaitingFiles(dir.path().string(), models::kOrderName, {"d.png"});
  ASSERT_TRUE(byName.has_value());
  EXPECT_EQ(names(*byName), (std::vector<std::string>{"a.jpg", "b.mp4", "c.png"}));
  // A missing folder is an empty queue, not a failure.
  auto absent = WaitingFiles((dir / "none").string(), models::kOrderName);
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->empty());
}

TEST(QueueListings, AFolderIsReadAgainWhenItChangesOrHasJustChanged) {
  testing::TempDir dir;
  const std::string path = dir.path().string();
  testing::WriteFile(dir / "a.png", "x");
  // One object for the whole test, as it holds the listings kept between calls.
  QueueListings listings;
  auto count = [&] {
    auto files = listings.Waiting(path, models::kOrderName);
    // 999 stands for a failed read and matches none of the expected counts.
    return files ? (*files)->size() : size_t{999};
  };

  // A folder changed a moment ago is not kept: a change within the same
  // instant of the file system's clock could not be told apart.
  const auto recent = fs::last_write_time(dir.path());
  EXPECT_EQ(count(), 1u);
  testing::WriteFile(dir / "b.png", "x");
  // Puts the folder's time back, imitating a second change within the same clock instant. The
  // count of 2 shows that the first listing was not kept.
  fs::last_write_time(dir.path(), recent);
  EXPECT_EQ(count(), 2u);

  // A settled folder is kept until it changes.
  const auto settled = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(dir.path(), settled);
  // This read finds an old enough folder time, so its listing is the one kept for the next check.
  EXPECT_EQ(count(), 2u);
  fs::remove(dir / "a.png");
  // Removing the file moved the folder's time; setting it back hides the change.
  fs::last_write_time(dir.path(), settled);
  EXPECT_EQ(count(), 2u);  // the kept listing, as the folder's time says nothing changed
  // Creating a file moves the folder's time, which makes the kept listing stale.
  testing::WriteFile(dir / "c.png", "x");
  EXPECT_EQ(count(), 2u);  // b.png and c.png, read again
  auto files = listings.Waiting(path, models::kOrderName);
  ASSERT_TRUE(files.has_value());
  // The count was 2 before and after, so the name proves that the folder was read again.
  EXPECT_EQ((*files)->back().name, "c.png");
}

TEST(PlanQueue, FollowsPinOrderAndRecycling) {
  models::PostConfig post;
  post.IntervalMinutes = 30;
  const Clock::time_point from = Clock::from_time_t(1766400000);  // 2025-12-22 10:40:00 UTC
  // Sets names only; the plan has to follow from the names and the order of the lists.
  auto files = [](std::initializer_list<const char*> names) {
    std::vector<QueueFile> out;
    for (const char* n : names) {
      QueueFile f;
      f.name = n;
      out.push_back(f);
    }
    return out;
  };
  // Reads `post` by reference, so each change to its order or recycling below applies to the next
  // call. "-" marks a firing whose file is not known in advance or does not exist.
  auto planned = [&](const std::vector<QueueFile>& waiting, const std::vector<QueueFile>& archived,
                     std::optional<std::string> pin) {
    std::vector<std::string> out;
    for (const auto& p : PlanQueue(post, waiting, archived, pin, from, 5)) out.push_back(p.file.value_or("-"));
    return out;
  };
  using V = std::vector<std::string>;

  post.Order = "random";
  // A random pick happens at the firing itself, so the plan can name only a pinned file, and only
  // while that file is waiting.
  EXPECT_EQ(planned(files({"a", "b"}), {}, std::nullopt), (V{"-", "-", "-", "-", "-"}));
  EXPECT_EQ(planned(files({"a", "b"}), {}, "b"), (V{"b", "-", "-", "-", "-"}));
  EXPECT_EQ(planned(files({"a", "b"}), {}, "gone"), (V{"-", "-", "-", "-", "-"}));

  post.Order = "name";
  // The pinned file goes first and is not repeated in its old place. Without recycling the
  // archived file stays out and the last two firings have nothing to post.
  EXPECT_EQ(planned(files({"a", "b", "c"}), files({"old"}), "c"), (V{"c", "a", "b", "-", "-"}));
  EXPECT_EQ(planned(files({"a", "b", "c"}), {}, "a"), (V{"a", "b", "c", "-", "-"}));
  post.Recycle = true;
  // After b and a the queue is empty and the archive takes over: "old" has been there longest,
  // then b and a return in the order they were posted.
  EXPECT_EQ(planned(files({"a", "b"}), files({"old"}), "b"), (V{"b", "a", "old", "b", "a"}));
  // The archive comes back from the file archived longest ago (its last).
  EXPECT_EQ(planned(files({"a", "b"}), files({"new", "old"}), std::nullopt), (V{"a", "b", "old", "new", "a"}));
  post.Order = "random";
  // With nothing waiting, even the random order follows the archive, so its files can be named.
  // One waiting file, as in the next check, makes the plan unknown again.
  EXPECT_EQ(planned({}, files({"new", "old"}), std::nullopt), (V{"old", "new", "old", "new", "old"}));
  EXPECT_EQ(planned(files({"a"}), files({"old"}), std::nullopt), (V{"-", "-", "-", "-", "-"}));

  // The firings are the interval's, strictly after `from`.
  auto plan = PlanQueue(post, {}, {}, std::nullopt, from, 3);
  // Firings are planned even when there is no file for them.
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].at, UpcomingFirings(post, from, 1)[0]);
  EXPECT_LT(from, plan[0].at);
  EXPECT_EQ(plan[1].at - plan[0].at, 30min);
}

}  // namespace
}  // namespace orvanta::scheduler
