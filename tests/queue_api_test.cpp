// A bot's queue over real HTTP against an in-process server whose runs are
// the real posting job (a local NIP-96 server, a local relay) and whose
// scheduler runs on a manual clock: the posting order and what the queue
// route says of it, recycling, captions (set by the route or a sidecar
// file) and templates in the posted text, the pinned file and run-now with a
// file, the details, file and archive routes, and hostile names on each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/queue_rows.h"
#include "media/prepare/manager.h"
#include "models/timestamp.h"
#include "nostr/event.h"
#include "posting/poster.h"
#include "scheduler/firings.h"
#include "scheduler/posting_job.h"
#include "support/api_server.h"
#include "support/manual_clock.h"
#include "support/process.h"
#include "support/test_images.h"
#include "support/test_media_server.h"
#include "support/test_relay.h"
#include "support/wait.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The first key logs in as the owner of the bot under test; the second is another account, used to
// show that its bots and this one stay apart.
constexpr const char* kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
constexpr const char* kOtherKey = "c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c7";
// Must be the same in the body filePart builds and in the request's Content-Type header, or the
// server finds no part.
constexpr std::string_view kBoundary = "QueueBoundary";

// Builds a complete multipart body with a single part, closing delimiter included. Name and data
// go in verbatim, so a quote in the name or the boundary inside the data would break the framing.
std::string filePart(std::string_view filename, std::string_view data) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         std::string(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(data) + "\r\n--" +
         std::string(kBoundary) + "--\r\n";
}

// Cuts at the last dot, so b.png gives b. A name without a dot comes back whole, since npos as a
// length means the rest of the string.
std::string stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

// The server, its posting job and the clock of its scheduler.
class QueueAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ApiServerOptions opts;
    // The media server that runs upload to is a local one, so private addresses have to be
    // allowed.
    opts.allowPrivateMediaAddresses = true;
    opts.clock = &clock_;
    // The lambda reads deps_ only when a job runs. That is what allows the server to be built
    // first, but no run may start before deps_ is filled in below, because its parts come from the
    // server.
    opts.run = [this](const scheduler::BotJob& job) { scheduler::RunPostingJob(*deps_, job); };
    server_ = std::make_unique<testing::ApiServer>(opts);
    Logger& logger = server_->ServerLogger();
    prep_ = media::prepare::NewManager(logger);
    poster_ = std::make_unique<posting::Poster>(server_->Bots().Events(), server_->Bots().Publisher(), logger);
    deps_ = std::make_unique<scheduler::PostingDeps>(scheduler::PostingDeps{
        server_->Database(), logger, server_->Uploaders(), *prep_, *poster_, server_->History()});

    token_ = server_->Token(kOwnerKey);
    id_ = server_->CreateBot(token_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with an invalid
    // bot id.
    ASSERT_GT(id_, 0);
    pubkey_ = Json::parse(req("GET", bots()).body)["pubkey"];
    ASSERT_EQ(req("PUT", bots("/relays"), Json::array({{{"url", relay_.URL()}, {"read", true}, {"write", true}}}).dump())
                  .status,
              200);
    // Saving the relays sets off publishing of the bot's relay list. Waiting for it here keeps
    // that work from overlapping the steps of the test.
    server_->Bots().WaitForRelayLists();
    content_ = server_->ContentDir(id_);
    archive_ = server_->Dir() / ("archive/bot_" + std::to_string(id_));
    // Made by hand so that tests can place files in either folder before an upload or a run has
    // happened.
    fs::create_directories(content_);
    fs::create_directories(archive_);
  }

  testing::HttpResponse req(std::string_view method, const std::string& target, std::string_view body = {},
                            testing::HeaderList headers = {}) {
    // Uses the owner's token on each call. Tests that act as the other account call the server's
    // Request directly.
    return server_->Request(method, target, token_, body, headers);
  }
  std::string bots(std::string_view rest = "") const { return "/api/bots/" + std::to_string(id_) + std::string(rest); }
  std::string content(std::string_view rest = "") const {
    return "/api/content/" + std::to_string(id_) + std::string(rest);
  }
  // The bot's post settings: one-minute firings, its own NIP-96 server.
  void configure(Json post) {
    // Hashtags and interval overwrite whatever the caller passed, while emplace adds enabled only
    // if it is absent, so {"enabled", true} survives. An empty argument arrives as JSON null,
    // which the first assignment turns into an object.
    post["hashtags"] = "[]";
    post["interval_minutes"] = 1;
    post.emplace("enabled", false);
    Json media = {{"primary_service", "nip94"}, {"fallback_service", ""}, {"nip94_server_url", nip96_.URL("/upload")}};
    auto res = req("PUT", bots("/config"), Json{{"post_config", post}, {"media_config", media}}.dump());
    ASSERT_EQ(res.status, 200) << res.body;
  }
  // Each file has the same image size, so tests tell posts apart by name or caption. The
  // modification time is set an hour back plus minutesAgo, so a larger value means an older file:
  // 30 gives 90 minutes of age and 10 gives 70.
  void addFile(const std::string& name, int minutesAgo = 0) {
    testing::WriteFile(content_ / name, testing::EncodePNG(8, 4));
    fs::last_write_time(content_ / name, fs::file_time_type::clock::now() - std::chrono::minutes(60 + minutesAgo));
  }
  Json queue(int count) {
    auto res = req("GET", bots("/queue?count=" + std::to_string(count)));
    EXPECT_EQ(res.status, 200) << res.body;
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing out
    // of the test.
    return Json::parse(res.body, nullptr, false);
  }
  // The event of the n-th post (from 1), once its run has ended (its
  // history row is written last).
  nostr::Event posted(size_t n) {
    // Waits in two steps: the relay must hold n notes, then the history must hold n rows.
    // Returning after the first step alone would let a test look at the archive, or start another
    // run, while this one is still finishing.
    EXPECT_TRUE(testing::WaitFor([&] { return notes().size() >= n; }, 10s)) << server_->Log();
    auto events = notes();
    // After a timeout the failure is already recorded; the empty event avoids indexing past the
    // end.
    if (events.size() < n) return {};
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          // Asks for at most 50 rows, so waiting for a post beyond the fiftieth would time out.
          auto posts = server_->History().ListPosts(id_, 50, std::nullopt);
          return posts && posts->size() >= n;
        },
        10s))
        << server_->Log();
    return events[n - 1];
  }
  // The posts the relay received (its relay lists left out).
  std::vector<nostr::Event> notes() const {
    std::vector<nostr::Event> out;
    for (const auto& ev : relay_.Events()) {
      // Kind 1 is a text note, the kind the posting job's posts are read back as here.
      if (ev.kind == 1) out.push_back(ev);
    }
    return out;
  }
  // The first line of an event's text: the caption, or the template's text.
  static std::string firstLine(const nostr::Event& ev) { return ev.content.substr(0, ev.content.find('\n')); }

  // Scheduled firings happen only when a test moves this clock; run-now requests need no move.
  testing::ManualClock clock_{std::chrono::system_clock::from_time_t(1766397600)};  // 2025-12-22 10:00:00 UTC
  testing::TestRelay relay_;
  testing::TestMediaServer nip96_{testing::NIP96Handler()};
  std::unique_ptr<media::prepare::Manager> prep_;
  std::unique_ptr<posting::Poster> poster_;
  std::unique_ptr<scheduler::PostingDeps> deps_;
  // Declared after the clock, the relay, the media server and the posting objects. Members are
  // destroyed in reverse order, so the server goes first while the things its runs use still
  // exist.
  std::unique_ptr<testing::ApiServer> server_;
  std::string token_, pubkey_;
  int64_t id_ = 0;
  fs::path content_, archive_;
};

// Three firings in a row post what the queue route said they would, in
// upload order for "oldest" and in name order for "name".
class QueueOrder : public QueueAPI, public ::testing::WithParamInterface<std::pair<std::string, std::vector<std::string>>> {};

TEST_P(QueueOrder, TheNextThreeFiringsPostWhatTheQueueSaid) {
  const auto& [order, want] = GetParam();
  // The ages and the names give different sequences: oldest first is b, c, a, by name it is a, b,
  // c. Neither order can pass for the other.
  addFile("b.png", 30);
  addFile("c.png", 20);
  addFile("a.png", 10);
  configure({{"order", order}, {"enabled", true}});
  // Started only once the files and the enabled setting are in place, so the first firing already
  // sees them.
  ASSERT_TRUE(server_->Scheduler().Start().has_value());

  Json q = queue(3);
  EXPECT_EQ(q["order"], order);
  EXPECT_EQ(q["empty"], false);
  ASSERT_EQ(q["upcoming"].size(), 3u);
  std::vector<std::string> said;
  // An entry without a file becomes an empty string, so it shows as a mismatch in the comparison
  // below instead of throwing.
  for (const Json& u : q["upcoming"]) said.push_back(u["file"].is_string() ? u["file"].get<std::string>() : "");
  EXPECT_EQ(said, want);

  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto at = models::Timestamp::ParseRFC3339(q["upcoming"][i]["at"].get<std::string>());
    ASSERT_TRUE(at.has_value());
    // Moving the clock to the announced time sets off that firing. The loop waits for the post to
    // finish before the next move, so each run chooses from a folder the previous run has already
    // left.
    clock_.Set(at->SysTime());
    nostr::Event ev = posted(i + 1);
    EXPECT_EQ(firstLine(ev), stem(said[i]));
    // A posted file has moved to the archive under its own name.
    EXPECT_TRUE(fs::exists(archive_ / said[i]));
  }
  q = queue(2);
  // With all three files posted, the route still lists firing times, but with a null file.
  EXPECT_EQ(q["empty"], true);
  EXPECT_EQ(q["upcoming"][0]["file"], nullptr);
}

// The name generator uses the order as the suffix, so a failure reads as oldest or name rather
// than as an index.
INSTANTIATE_TEST_SUITE_P(Orders, QueueOrder,
                         ::testing::Values(std::pair<std::string, std::vector<std::string>>{"oldest", {"b.png", "c.png", "a.png"}},
                                           std::pair<std::string, std::vector<std::string>>{"name", {"a.png", "b.png", "c.png"}}),
                         [](const auto& info) { return info.param.first; });

TEST_F(QueueAPI, RecyclingBringsBackTheFileArchivedLongestAgo) {
  configure({{"order", "name"}, {"recycle", true}});
  // Written before second.png, so it counts as archived for longer.
  testing::WriteFile(archive_ / "first.png", testing::EncodePNG(8, 4));
  testing::WriteFile(archive_ / "second.png", testing::EncodePNG(8, 4));
  // Captions are stored by place as well as by name, so this one belongs to the archived copy and
  // has to follow the file when it returns.
  ASSERT_TRUE(db::SetCaption(server_->Database(), id_, db::Place::kArchived, "first.png", "First again").has_value());

  Json q = queue(3);
  // Empty describes the waiting folder alone. Recycling still fills the list: once first.png is
  // posted it goes back behind second.png, so the third firing wraps round to it.
  EXPECT_EQ(q["empty"], true);
  EXPECT_EQ(q["upcoming"][0]["file"], "first.png");
  EXPECT_EQ(q["upcoming"][1]["file"], "second.png");
  EXPECT_EQ(q["upcoming"][2]["file"], "first.png");

  // The bot is not enabled here; run-now posts all the same.
  ASSERT_EQ(req("POST", bots("/run")).status, 200);
  EXPECT_EQ(firstLine(posted(1)), "First again");  // its caption came back with it
  EXPECT_TRUE(fs::exists(archive_ / "first.png"));
  EXPECT_TRUE(fs::exists(archive_ / "second.png"));
  // The recycled file ends up in the archive again and leaves no copy among the waiting files.
  EXPECT_TRUE(fs::is_empty(content_));

  // Without recycling an empty folder posts nothing, as before.
  configure({{"order", "name"}});
  // The request still answers 200 although there is nothing to post. The outcome shows only in the
  // log and in the note count, which stays at one.
  ASSERT_EQ(req("POST", bots("/run")).status, 200);
  EXPECT_THAT(server_->Log(), HasSubstr(R"("msg":"Failed to get random file")"));
  EXPECT_EQ(notes().size(), 1u);
}

TEST_F(QueueAPI, TheTemplateAndTheCaptionMakeThePostsText) {
  configure({{"post_template", "{caption} | {name} | {date}"}});
  addFile("sunset.png");
  // The caption itself contains {name}, to show that placeholders are filled in the template only
  // and that text brought in by a caption is not expanded again.
  auto res = req("PUT", content("/sunset.png/caption"), R"({"caption":"Golden {name} hour"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"name":"sunset.png","caption":"Golden {name} hour"})");

  ASSERT_EQ(req("POST", bots("/run")).status, 200);
  nostr::Event ev = posted(1);
  // Taken from the system clock rather than from clock_, whose fixed reading drives only the
  // scheduler.
  const std::string date = scheduler::FiringDate({}, std::chrono::system_clock::now());
  // Here {name} is the full file name with its extension, and the media URL starts on the line
  // after the text.
  EXPECT_THAT(ev.content, StartsWith("Golden {name} hour | sunset.png | " + date + "\nhttp"));
  bool alt = false;
  for (const auto& tag : ev.tags) {
    // The caption also has to appear as alternative text inside one of the event's tags, again
    // with its braces untouched.
    for (const auto& entry : tag) alt = alt || entry.starts_with("alt Golden {name} hour");
  }
  EXPECT_TRUE(alt) << ev.content;

  // An empty template is today's text: the caption, else the name without its extension.
  configure({{"post_template", ""}});
  addFile("moon.png");
  ASSERT_EQ(req("POST", bots("/run")).status, 200);
  EXPECT_THAT(posted(2).content, StartsWith("moon\nhttp"));
}

TEST_F(QueueAPI, CaptionsAreBoundedAndClearedAndGoWithTheirFile) {
  addFile("a.png");
  struct Case {
    std::string_view name;
    std::string body;
    int status;
    std::string_view answer;
  };
  // The rows run in order against the same file. The 2000-character row stores a caption at the
  // limit, and the last row then has something to clear. A row with no answer given has only its
  // status checked.
  const Case kCases[] = {
      {"not JSON", "caption", 400, R"({"error":"Invalid caption"})"},
      {"no caption", "{}", 400, R"({"error":"Invalid caption"})"},
      {"a number", R"({"caption":5})", 400, R"({"error":"Invalid caption"})"},
      {"2001 characters", R"({"caption":")" + std::string(2001, 'x') + "\"}", 400,
       R"({"error":"Caption too long: at most 2000 characters"})"},
      {"2000 characters", R"({"caption":")" + std::string(2000, 'x') + "\"}", 200, ""},
      {"empty clears", R"({"caption":""})", 200, R"({"name":"a.png","caption":null})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = req("PUT", content("/a.png/caption"), c.body);
    EXPECT_EQ(res.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body, c.answer);
    }
  }
  // The outer dereference unwraps the result of the query; nullopt inside it means the file has no
  // caption.
  EXPECT_EQ(*db::GetCaption(server_->Database(), id_, db::Place::kWaiting, "a.png"), std::nullopt);
  EXPECT_EQ(req("PUT", content("/missing.png/caption"), R"({"caption":"x"})").body, R"({"error":"File not found"})");

  // Deleting the file deletes its caption: a new file of its name starts without one.
  ASSERT_EQ(req("PUT", content("/a.png/caption"), R"({"caption":"old"})").status, 200);
  ASSERT_EQ(req("DELETE", content("/a.png")).status, 200);
  EXPECT_EQ(*db::GetCaption(server_->Database(), id_, db::Place::kWaiting, "a.png"), std::nullopt);
}

TEST_F(QueueAPI, ASidecarTextFileCaptionsItsMediaFileWhicheverComesFirst) {
  const testing::HeaderList multipart = {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}};
  auto upload = [&](const std::string& name, const std::string& data) {
    auto res = req("POST", content("/upload"), filePart(name, data), multipart);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"filename":")" + name + R"(","message":"File uploaded successfully"})");
  };
  configure({});
  // This text file arrives before its image and moon.txt arrives after its image, so both
  // directions of the pairing are covered.
  upload("sunset.txt", "Sun going down\n");
  upload("sunset.png", testing::EncodePNG(8, 4));
  upload("moon.png", testing::EncodePNG(8, 4));
  upload("moon.txt", "Full moon\r\n");
  upload("lonely.txt", "no media beside me");

  // A text file that found its media is used up and gone from the listing. lonely.txt has no
  // partner, so it stays a plain file here, and the details route leaves it out.
  EXPECT_EQ(req("GET", content()).body, R"(["lonely.txt","moon.png","sunset.png"])");
  Json details = Json::parse(req("GET", content("/details")).body);
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0]["name"], "moon.png");
  // The line ending of the text file is not part of the caption, whether it was \n or \r\n.
  EXPECT_EQ(details[0]["caption"], "Full moon");
  EXPECT_EQ(details[1]["caption"], "Sun going down");

  ASSERT_EQ(req("POST", bots("/run"), R"({"file":"sunset.png"})").status, 200);
  EXPECT_THAT(posted(1).content, StartsWith("Sun going down\n"));
}

TEST_F(QueueAPI, APinnedFileGoesNextAndRunNowPostsTheChosenFile) {
  configure({{"order", "name"}, {"enabled", true}});
  for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) addFile(name);
  ASSERT_TRUE(server_->Scheduler().Start().has_value());

  EXPECT_EQ(req("POST", bots("/queue/next"), R"({"file":"gone.png"})").body, R"({"error":"File not found"})");
  EXPECT_EQ(req("POST", bots("/queue/next"), R"({"file":7})").status, 400);
  auto res = req("POST", bots("/queue/next"), R"({"file":"c.png"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(*db::GetPin(server_->Database(), id_), "c.png");  // kept across a restart
  Json q = queue(3);
  // The pin is put in front and the name order carries on behind it without repeating the file: c,
  // then a.
  EXPECT_EQ(q["upcoming"][0]["file"], "c.png");
  EXPECT_EQ(q["upcoming"][1]["file"], "a.png");
  EXPECT_EQ(Json::parse(req("GET", content("/details")).body)[0]["name"], "c.png");

  auto at = models::Timestamp::ParseRFC3339(q["upcoming"][0]["at"].get<std::string>());
  // Only this one move of the clock happens in the test, so the later posts come from run-now
  // alone and their numbering is predictable.
  clock_.Set(at->SysTime());
  EXPECT_EQ(firstLine(posted(1)), "c");
  // A pin is spent once its file is posted, and the queue falls back to plain name order.
  EXPECT_EQ(*db::GetPin(server_->Database(), id_), std::nullopt);
  EXPECT_EQ(queue(1)["upcoming"][0]["file"], "a.png");

  // Run-now with a file posts that one; one that is not waiting is 404.
  EXPECT_EQ(req("POST", bots("/run"), R"({"file":"c.png"})").body, R"({"error":"File not found"})");
  EXPECT_EQ(req("POST", bots("/run"), R"({"file":["b.png"]})").body, R"({"error":"Invalid request"})");
  res = req("POST", bots("/run"), R"({"file":"b.png"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"message":"Bot is running"})");
  // By name a.png would have been next; the chosen file goes ahead of it without changing the
  // order of the rest.
  EXPECT_EQ(firstLine(posted(2)), "b");
  // No body, or one without a file: the order's choice, answered as ever.
  res = req("POST", bots("/run"));
  EXPECT_EQ(res.body, R"({"message":"Bot is running"})");
  EXPECT_EQ(firstLine(posted(3)), "a");
  res = req("POST", bots("/run"), "{}");
  EXPECT_EQ(res.body, R"({"message":"Bot is running"})");
  // With c, b and a posted, d is the only file left to choose.
  EXPECT_EQ(firstLine(posted(4)), "d");
}

TEST_F(QueueAPI, TheQueueRoute) {
  struct Case {
    std::string_view name, query;
    int status;
    size_t entries;
  };
  // Covers both edges of the allowed range, 1 and 50, and the values just outside it. Rejected
  // rows carry 0 entries, which is not read because the loop moves on after checking the error.
  const Case kCases[] = {
      {"default", "", 200, 10}, {"one", "?count=1", 200, 1},  {"fifty", "?count=50", 200, 50},
      {"zero", "?count=0", 400, 0}, {"fifty-one", "?count=51", 400, 0}, {"text", "?count=ten", 400, 0},
      {"negative", "?count=-1", 400, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = req("GET", bots("/queue") + std::string(c.query));
    EXPECT_EQ(res.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(res.body, R"({"error":"Invalid count: a number from 1 to 50"})");
      continue;
    }
    Json q = Json::parse(res.body);
    EXPECT_EQ(q["order"], "random");
    EXPECT_EQ(q["empty"], true);
    ASSERT_EQ(q["upcoming"].size(), c.entries);
    // A new bot's hourly firings after the clock's reading.
    EXPECT_EQ(q["upcoming"][0]["at"], "2025-12-22T11:00:00Z");
    EXPECT_EQ(q["upcoming"][c.entries - 1]["at"],
              models::Timestamp::FromSysTime(clock_.Now() + std::chrono::hours(c.entries)).FormatRFC3339());
    EXPECT_EQ(q["upcoming"][c.entries - 1]["file"], nullptr);
  }
  // Random order names no file, except a pinned one first.
  addFile("x.png");
  addFile("y.png");
  Json q = queue(2);
  // Files are waiting although no name is given, so a null file alone does not mean that the queue
  // is empty.
  EXPECT_EQ(q["empty"], false);
  EXPECT_EQ(q["upcoming"][0]["file"], nullptr);
  ASSERT_EQ(req("POST", bots("/queue/next"), R"({"file":"y.png"})").status, 200);
  q = queue(2);
  EXPECT_EQ(q["upcoming"][0]["file"], "y.png");
  EXPECT_EQ(q["upcoming"][1]["file"], nullptr);

  // Another owner's bot is missing.
  std::string other = server_->Token(kOtherKey);
  // The other account holds a valid token, yet the answer is the one for a bot that does not
  // exist.
  EXPECT_EQ(server_->Request("GET", bots("/queue"), other).status, 404);
}

TEST_F(QueueAPI, DetailsInQueueOrder) {
  configure({{"order", "oldest"}});
  testing::WriteFile(content_ / "wide.png", testing::EncodePNG(32, 16));
  // Two hours old, while broken.jpg has just been written, so the oldest order puts this file
  // first.
  fs::last_write_time(content_ / "wide.png", fs::file_time_type::clock::now() - 2h);
  // The extension makes it media although the bytes cannot be read as an image: it is still
  // listed, with null dimensions. notes.txt is not media and does not appear.
  testing::WriteFile(content_ / "broken.jpg", "not a jpeg at all");
  testing::WriteFile(content_ / "notes.txt", "not media");
  ASSERT_EQ(req("PUT", content("/wide.png/caption"), R"({"caption":"Wide"})").status, 200);

  Json details = Json::parse(req("GET", content("/details")).body);
  ASSERT_EQ(details.size(), 2u) << details.dump();
  EXPECT_EQ(details[0]["name"], "wide.png");
  EXPECT_EQ(details[0]["size"], fs::file_size(content_ / "wide.png"));
  EXPECT_EQ(details[0]["type"], "image/png");
  EXPECT_EQ(details[0]["width"], 32);
  EXPECT_EQ(details[0]["height"], 16);
  EXPECT_EQ(details[0]["caption"], "Wide");
  EXPECT_TRUE(models::Timestamp::ParseRFC3339(details[0]["modified"].get<std::string>()).has_value());
  EXPECT_EQ(details[1]["name"], "broken.jpg");
  EXPECT_EQ(details[1]["width"], nullptr);
  EXPECT_EQ(details[1]["height"], nullptr);
  EXPECT_EQ(details[1]["caption"], nullptr);
  // Compares the whole set of keys, so an added member fails as well as a missing one. Both sides
  // are sorted because the order of the members does not matter here.
  const std::vector<std::string> keys = {"name", "size", "modified", "type", "width", "height", "caption"};
  std::vector<std::string> got;
  for (auto it = details[0].begin(); it != details[0].end(); ++it) got.push_back(it.key());
  std::sort(got.begin(), got.end());
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(got, sorted);
}

TEST_F(QueueAPI, ArchiveAndRequeueRoundTrip) {
  configure({});
  addFile("a.png");
  ASSERT_EQ(req("PUT", content("/a.png/caption"), R"({"caption":"Kept"})").status, 200);
  ASSERT_EQ(req("POST", bots("/run")).status, 200);
  const nostr::Event ev = posted(1);
  // Placed there by hand after the run, so it is newer than a.png and has no history row. That is
  // why its posted_at and nevent are null below.
  testing::WriteFile(archive_ / "old.png", testing::EncodePNG(8, 4));  // archived before the history began

  Json archive = Json::parse(req("GET", content("/archive")).body);
  ASSERT_EQ(archive.size(), 2u) << archive.dump();
  EXPECT_EQ(archive[0]["name"], "old.png");  // newest first
  EXPECT_EQ(archive[0]["posted_at"], nullptr);
  EXPECT_EQ(archive[0]["nevent"], nullptr);
  EXPECT_EQ(archive[1]["name"], "a.png");
  EXPECT_EQ(archive[1]["caption"], "Kept");
  EXPECT_TRUE(archive[1]["posted_at"].is_string());
  ASSERT_TRUE(archive[1]["nevent"].is_string());
  EXPECT_THAT(archive[1]["nevent"].get<std::string>(), StartsWith("nevent1"));

  // The archived file itself, whole and in part.
  const std::string bytes = testing::ReadFile(archive_ / "a.png");
  auto file = req("GET", content("/archive/file/a.png"));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, bytes);
  EXPECT_EQ(file.Header("Content-Type"), "image/png");
  // Both ends of a byte range are included, so 0-3 is four bytes.
  file = req("GET", content("/archive/file/a.png"), {}, {{"Range", "bytes=0-3"}});
  EXPECT_EQ(file.status, 206);
  EXPECT_EQ(file.body, bytes.substr(0, 4));

  // Back into the queue with its caption; a waiting file of its name is 409.
  addFile("old.png");
  // The refused requeue must leave the archived file where it is instead of replacing the waiting
  // one.
  EXPECT_EQ(req("POST", content("/archive/old.png/requeue")).status, 409);
  EXPECT_TRUE(fs::exists(archive_ / "old.png"));
  auto res = req("POST", content("/archive/a.png/requeue"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"filename":"a.png","message":"File requeued"})");
  // The file is moved, not copied: the same bytes are back among the waiting files and the archive
  // no longer has them.
  EXPECT_EQ(testing::ReadFile(content_ / "a.png"), bytes);
  EXPECT_FALSE(fs::exists(archive_ / "a.png"));
  EXPECT_EQ(req("GET", content("/file/a.png")).body, bytes);
  Json details = Json::parse(req("GET", content("/details")).body);
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0]["caption"], "Kept");
  // It already left the archive, so a second requeue finds nothing.
  EXPECT_EQ(req("POST", content("/archive/a.png/requeue")).status, 404);
}

TEST_F(QueueAPI, HostileNamesReachNothingOutsideTheBotsFolders) {
  addFile("real.png");
  // Lies outside both of the bot's folders, and its text is a marker: if any answer contains the
  // word outside, a route has followed a link or a path out of the folder.
  testing::WriteFile(server_->Dir() / "secret.png", "outside");
  fs::create_symlink(server_->Dir() / "secret.png", content_ / "link.png");
  fs::create_symlink(server_->Dir() / "secret.png", archive_ / "link.png");
  // A directory with a media extension, to show that the name alone does not make something a file
  // to send.
  fs::create_directory(content_ / "folder.png");
  testing::WriteFile(content_ / ".hidden.png", "hidden");
  testing::WriteFile(archive_ / ".hidden.png", "hidden");
  testing::WriteFile(content_ / ".orvanta-upload-0123.part", "partial");
  const std::string otherBot = std::to_string(server_->CreateBot(server_->Token(kOtherKey)));

  // A link is content the posting job posts (the operator put it there),
  // but the file routes send only the folder's own files.
  const char* kNames[] = {"link.png", "..", "%2e%2e", "..%2fsecret.png", "%2e%2e%2fsecret.png", "sub%2freal.png",
                          "folder.png", ".hidden.png", ".orvanta-upload-0123.part", "real.png%00", "missing.png"};
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    for (const std::string prefix : {"/file/", "/archive/file/"}) {
      auto res = req("GET", content(prefix + name));
      // Which refusal comes back depends on the form of the name, so any of the three passes. What
      // matters is that neither marker text appears in the body.
      EXPECT_TRUE(res.status == 404 || res.status == 400 || res.status == 301) << res.status << " " << res.body;
      EXPECT_THAT(res.body, ::testing::Not(HasSubstr("outside")));
      EXPECT_THAT(res.body, ::testing::Not(HasSubstr("hidden")));
    }
    EXPECT_NE(req("POST", content("/archive/") + name + "/requeue").status, 200);
    // The caption, pin and run routes are not tried with the link, since a link counts as content
    // that may be posted.
    if (std::string_view(name) == "link.png") continue;
    EXPECT_NE(req("PUT", content("/") + name + "/caption", R"({"caption":"x"})").status, 200);
    // In a JSON body these names are sent as they stand, so a percent sequence is just part of a
    // name. The loop below sends the decoded forms.
    EXPECT_NE(req("POST", bots("/queue/next"), Json{{"file", name}}.dump()).status, 200);
    EXPECT_NE(req("POST", bots("/run"), Json{{"file", name}}.dump()).status, 200);
  }
  for (const char* decoded : {"../secret.png", "sub/real.png", "/etc/passwd", ""}) {
    SCOPED_TRACE(decoded);
    EXPECT_EQ(req("POST", bots("/queue/next"), Json{{"file", decoded}}.dump()).status, 404);
    EXPECT_EQ(req("POST", bots("/run"), Json{{"file", decoded}}.dump()).status, 404);
  }
  // Another owner's bot is missing on every route.
  for (const std::string& target : {"/api/content/" + otherBot + "/file/real.png", "/api/content/" + otherBot + "/details",
                                    "/api/content/" + otherBot + "/archive"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(req("GET", target).status, 404);
  }
  // After all the requests the outside file is unchanged, the link is still in the archive and
  // nothing was posted.
  EXPECT_EQ(testing::ReadFile(server_->Dir() / "secret.png"), "outside");
  EXPECT_TRUE(fs::exists(content_ / "real.png"));
  EXPECT_TRUE(fs::is_symlink(archive_ / "link.png"));
  EXPECT_EQ(notes().size(), 0u);
  // An ordinary file is still served, so the refusals above are not just a route that refuses
  // everything.
  EXPECT_EQ(req("GET", content("/file/real.png")).status, 200);
}

TEST_F(QueueAPI, OrderAndRecycleSettings) {
  // Both answers are kept from before any change, to compare with at the end.
  const std::string plain = req("GET", bots("/config")).body;
  const std::string plainBot = req("GET", bots()).body;
  auto res = req("PUT", bots("/config"),
                 R"({"post_config":{"hashtags":"[]","interval_minutes":60,"order":"oldest","recycle":true}})");
  ASSERT_EQ(res.status, 200) << res.body;
  // Matches the serialized text, so the position of the new members counts too: they come last,
  // after enabled.
  EXPECT_THAT(res.body, HasSubstr(R"("enabled":false,"order":"oldest","recycle":true}})"));
  EXPECT_THAT(req("GET", bots()).body, HasSubstr(R"("enabled":false,"order":"oldest","recycle":true})"));

  struct Case {
    std::string_view name, member, error;
  };
  // The expected errors are put into a JSON string as they are, so the quotes in the first one are
  // already escaped.
  const Case kCases[] = {
      {"unknown order", R"("order":"newest")", R"(Invalid config data: order must be \"random\", \"oldest\" or \"name\")"},
      {"order number", R"("order":1)", "Invalid config data"},
      {"recycle text", R"("recycle":"yes")", "Invalid config data: recycle must be true or false"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto bad = req("PUT", bots("/config"),
                   R"({"post_config":{"hashtags":"[]","interval_minutes":60,)" + std::string(c.member) + "}}");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error":")" + std::string(c.error) + R"("})");
  }
  // Back to the defaults: the answers of before, byte for byte.
  ASSERT_EQ(req("PUT", bots("/config"), R"({"post_config":{"hashtags":"[]","interval_minutes":60,"order":"random"}})")
                .status,
            200);
  EXPECT_EQ(req("GET", bots("/config")).body, plain);
  EXPECT_EQ(req("GET", bots()).body, plainBot);
}

}  // namespace
}  // namespace orvanta
