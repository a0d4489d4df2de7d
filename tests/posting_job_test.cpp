// The posting job against real parts: content folders in a temp folder, a
// SQLite database with the post history, the key store, the media preparer,
// the NIP-96 and Blossom clients talking to local test media servers, the
// relay pool and the poster publishing to a local test relay.
#include "scheduler/posting_job.h"

#include <sys/stat.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/keys.h"
#include "db/db.h"
#include "db/firings.h"
#include "db/queue_rows.h"
#include "history/history.h"
#include "media/prepare/manager.h"
#include "media/upload/blossom/uploader.h"
#include "media/upload/nip96/uploader.h"
#include "media/upload/uploaders.h"
#include "metrics/families.h"
#include "nostr/events/event_manager.h"
#include "nostr/relay/manager.h"
#include "posting/poster.h"
#include "posting/publisher.h"
#include "scheduler/pending_posts.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/process.h"
#include "support/test_images.h"
#include "support/test_videos.h"
#include "support/test_media_server.h"
#include "support/test_relay.h"
#include "support/wait.h"

namespace orvanta::scheduler {
namespace {

using ::orvanta::testing::WaitFor;

namespace fs = std::filesystem;
using orvanta::testing::LogCapture;
using orvanta::testing::TempDir;
using orvanta::testing::TestMediaServer;
using orvanta::testing::TestRelay;

// An uploader that does what `inner` does and then calls the test's hook,
// which may throw (as a client reading a hostile answer could) or hold the
// finished upload while the test changes the content folder.
class HookedUploader final : public media::upload::MediaUploader {
 public:
  HookedUploader(const media::upload::MediaUploader& inner, std::function<void()> hook)
      : inner_(inner), hook_(std::move(hook)) {}
  Result<media::upload::UploadResult> UploadFile(const std::string& filePath, const std::string& caption,
                                                 const std::string& altText, const std::string& pubkey,
                                                 const Context& ctx) const override {
    auto result = inner_.UploadFile(filePath, caption, altText, pubkey, ctx);
    hook_();
    return result;
  }
  Status DeleteFile(const std::string& fileURL, const std::string& pubkey) const override {
    return inner_.DeleteFile(fileURL, pubkey);
  }
  Result<media::upload::ProbeAnswer> Probe(const std::string& pubkey, const Context& ctx) const override {
    return inner_.Probe(pubkey, ctx);
  }
  std::unique_ptr<media::upload::MediaUploader> WithCustomURL(const std::string& serverURL,
                                                              media::upload::AddressFilter allow) const override {
    return inner_.WithCustomURL(serverURL, std::move(allow));
  }

 private:
  const media::upload::MediaUploader& inner_;
  const std::function<void()> hook_;
};

// An uploader that stores nothing and answers every upload with `answer`.
class AnsweringUploader final : public media::upload::MediaUploader {
 public:
  explicit AnsweringUploader(media::upload::UploadResult answer) : answer_(std::move(answer)) {}
  Result<media::upload::UploadResult> UploadFile(const std::string&, const std::string&, const std::string&,
                                                 const std::string&, const Context&) const override {
    return answer_;
  }
  Status DeleteFile(const std::string&, const std::string&) const override { return {}; }
  Result<media::upload::ProbeAnswer> Probe(const std::string&, const Context&) const override {
    return media::upload::ProbeAnswer{};
  }
  std::unique_ptr<media::upload::MediaUploader> WithCustomURL(const std::string&,
                                                              media::upload::AddressFilter) const override {
    return std::make_unique<AnsweringUploader>(answer_);
  }

 private:
  const media::upload::UploadResult answer_;
};

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class PostingJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = std::move(*db::DB::New((dir_ / "orvanta.db").string()));
    ASSERT_TRUE(database_->Initialize().has_value());
    history_ = history::History::New(*database_);
    keys_ = std::move(*crypto::KeyStore::NewKeyStore((dir_ / "keys.json").string(), "test password"));
    auto pair = keys_->GenerateKey();
    ASSERT_TRUE(pair.has_value());
    pubkey_ = pair->first;

    relayMgr_ = nostr::relay::NewManager(logs_.logger());
    eventMgr_ = nostr::events::NewEventManager([this](const std::string& pk) { return keys_->GetPrivateKey(pk); });
    prep_ = media::prepare::NewManager(logs_.logger());
    publisher_ = std::make_unique<posting::Publisher>(*relayMgr_, logs_.logger());
    poster_ = std::make_unique<posting::Poster>(*eventMgr_, *publisher_, logs_.logger());
    nip94_ = makeNIP96(nip96Server_.URL("/upload"));
    blossom_ = makeBlossom(blossomServer_.URL("/upload"));

    botID_ = addBot("nip94", "");
    addRelay(relay_.URL(), true, true);
  }

  std::unique_ptr<media::upload::MediaUploader> makeNIP96(const std::string& url) {
    return media::upload::nip96::NewUploader(
        url, logs_.logger(),
        [this](const std::string& u, const std::string& method, const std::string& payloadHash,
               const std::string& pk) -> Result<std::string> {
          auto priv = TRY(keys_->GetPrivateKey(pk));
          return media::upload::nip96::CreateNIP98AuthHeaderForHash(u, method, payloadHash, priv);
        });
  }
  std::unique_ptr<media::upload::MediaUploader> makeBlossom(const std::string& url) {
    return media::upload::blossom::NewUploader(
        url, logs_.logger(),
        [this](const std::string& u, const std::string& method, const std::string& blobHash,
               const std::string& pk, const std::string& description) -> Result<std::string> {
          auto priv = TRY(keys_->GetPrivateKey(pk));
          return media::upload::blossom::CreateBlossomAuthHeader(u, method, priv, blobHash, description);
        });
  }

  int64_t addBot(const std::string& primary, const std::string& fallback) {
    auto bot = database_->Exec(
        "INSERT INTO bots (pubkey, encrypted_privkey, name, display_name, bio, nip05, zap_address, "
        "profile_picture, banner, owner_pubkey) VALUES (?, 'sealed', 'poster bot', '', '', '', '', '', '', 'owner')",
        {pubkey_});
    EXPECT_TRUE(bot.has_value()) << bot.error().text();
    int64_t id = bot->LastInsertID;
    EXPECT_TRUE(database_->Exec("INSERT INTO post_config (bot_id, hashtags, interval_minutes, post_template, "
                                "enabled) VALUES (?, '[\"nature\",\"photo\"]', 60, '', 1)",
                                {id})
                    .has_value());
    EXPECT_TRUE(database_->Exec("INSERT INTO media_config (bot_id, primary_service, fallback_service, "
                                "nip94_server_url, blossom_server_url) VALUES (?, ?, ?, '', '')",
                                {id, primary, fallback})
                    .has_value());
    return id;
  }
  void addRelay(const std::string& url, bool read, bool write) {
    ASSERT_TRUE(database_->Exec("INSERT INTO relays (bot_id, url, read, write) VALUES (?, ?, ?, ?)",
                                {botID_, url, read, write})
                    .has_value());
  }

  // The job as ScheduleBot builds it, with the given media services.
  BotJob job(const std::string& primary = "nip94", const std::string& fallback = "") {
    BotJob j;
    j.bot = *database_->QueryOne<models::Bot>("SELECT * FROM bots WHERE id = ?", {botID_});
    j.bot.PostConfig = *database_->QueryOne<models::PostConfig>("SELECT * FROM post_config WHERE bot_id = ?", {botID_});
    j.bot.MediaConfig.emplace();
    j.bot.MediaConfig->PrimaryService = primary;
    j.bot.MediaConfig->FallbackService = fallback;
    j.contentDir = content_.string();
    j.archiveDir = archive_.string();
    j.hashtags = {"nature", "photo"};
    fs::create_directories(content_);
    fs::create_directories(archive_);
    return j;
  }

  // What the server's runs use, with `nip94` (borrowed) in place of the
  // configured NIP-96 client when given.
  PostingDeps deps(media::upload::MediaUploader* nip94 = nullptr, media::upload::UploadersOptions options = {}) {
    uploaders_.push_back(std::make_unique<media::upload::Uploaders>(nip94 != nullptr ? *nip94 : *nip94_, *blossom_,
                                                                    logs_.logger(), options));
    return PostingDeps{*database_, logs_.logger(), *uploaders_.back(), *prep_, *poster_, *history_};
  }
  // The bot's post rows, oldest first: status, event id, error.
  std::vector<std::vector<std::string>> postRows() {
    std::vector<std::vector<std::string>> out;
    auto rows = database_->Query(
        "SELECT status, IFNULL(event_id, ''), IFNULL(error, '') FROM posts WHERE bot_id = ? ORDER BY id", {botID_});
    EXPECT_TRUE(rows.has_value());
    for (const auto& r : *rows) {
      std::vector<std::string> cells(3);
      for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(db::ScanCell(r, i, &cells[i]).has_value());
      out.push_back(cells);
    }
    return out;
  }
  std::optional<PendingPost> pending() {
    auto p = OldestPendingPost(*database_, botID_);
    EXPECT_TRUE(p.has_value());
    return p ? *p : std::nullopt;
  }

  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(content_);
    testing::WriteFile(content_ / name, bytes);
  }

  // The job's own entries of the last run: from "Running scheduled post" on,
  // without the clients', the pool's and the poster's.
  std::vector<std::string> jobMessages() {
    static const std::vector<std::string> kJob = {
        "Running scheduled post", "Failed to get random file", "Failed to determine content type",
        "File upload failed",     "Primary upload failed, trying fallback", "Fallback upload failed",
        "Failed to add relay",    "Failed to load relays", "Failed to post content", "Failed to archive file",
        "Successfully posted content", "Resending pending post", "Gave up archiving file",
        "Archived the posted version of a replaced file"};
    std::vector<std::string> out;
    for (const auto& e : logs_.Entries()) {
      std::string msg = e.value("msg", "");
      if (msg == "Running scheduled post") out.clear();
      if (std::find(kJob.begin(), kJob.end(), msg) != kJob.end()) out.push_back(msg);
    }
    return out;
  }
  nlohmann::json entry(const std::string& msg) {
    auto all = logs_.With(msg);
    return all.empty() ? nlohmann::json() : all.back();
  }

  TempDir dir_;
  const fs::path content_ = dir_ / "content/bot_1";
  const fs::path archive_ = dir_ / "archive/bot_1";
  LogCapture logs_;
  TestRelay relay_;
  TestMediaServer nip96Server_{testing::NIP96Handler()};
  TestMediaServer blossomServer_{testing::BlossomHandler()};
  std::unique_ptr<db::DB> database_;
  std::unique_ptr<crypto::KeyStore> keys_;
  std::string pubkey_;
  std::unique_ptr<nostr::relay::Manager> relayMgr_;
  std::unique_ptr<nostr::events::EventManager> eventMgr_;
  std::unique_ptr<media::prepare::Manager> prep_;
  std::unique_ptr<posting::Publisher> publisher_;
  std::unique_ptr<posting::Poster> poster_;
  std::unique_ptr<history::History> history_;
  std::unique_ptr<media::upload::MediaUploader> nip94_, blossom_;
  std::vector<std::unique_ptr<media::upload::Uploaders>> uploaders_;  // each PostingDeps' own, kept alive
  int64_t botID_ = 0;
};

// The imeta entry of an event that starts with `key` and a space, without
// them; "" when there is none.
std::string imetaEntry(const nostr::Event& ev, const std::string& key) {
  for (const auto& tag : ev.tags) {
    if (tag.empty() || tag[0] != "imeta") continue;
    for (size_t i = 1; i < tag.size(); ++i) {
      if (tag[i].starts_with(key + " ")) return tag[i].substr(key.size() + 1);
    }
  }
  return "";
}

TEST_F(PostingJobTest, NoMediaFileEndsTheRunAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
  };
  const Case kCases[] = {{"empty folder", {}}, {"only text files", {"notes.txt", "readme.TXT"}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BotJob j = job();
    for (const auto& f : c.files) put(f, "text");
    RunPostingJob(deps(), j);
    EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Failed to get random file"}));
    auto e = entry("Failed to get random file");
    EXPECT_EQ(e["level"], "error");
    EXPECT_EQ(e["bot_id"], botID_);
    EXPECT_EQ(e["error"], "no valid files found in directory");
    EXPECT_TRUE(nip96Server_.Requests().empty());
    EXPECT_TRUE(relay_.Events().empty());
    EXPECT_EQ(names(content_), c.files);
  }
  auto running = entry("Running scheduled post");
  EXPECT_EQ(running["level"], "info");
  EXPECT_EQ(running["name"], "poster bot");
}

// The whole road: upload without caption or alt text, the caption and alt
// text from the name with the image's size, the bot's write relays
// registered, the post published, the file archived under its name.
TEST_F(PostingJobTest, SuccessfulRunPostsAndArchives) {
  addRelay("ws://127.0.0.1:1/read-only", true, false);  // never dialled: not a write relay
  put("holiday.photo.JPG", testing::EncodeJPEG(40, 30));
  put("notes.txt", "not media");
  RunPostingJob(deps(), job());

  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Successfully posted content"}));
  ASSERT_TRUE(relay_.WaitForEvents(1));
  auto ev = relay_.Events()[0];
  EXPECT_EQ(ev.pubkey, pubkey_);
  EXPECT_EQ(ev.kind, 1);
  const std::string mediaURL = imetaEntry(ev, "url");
  EXPECT_EQ(ev.content, "holiday.photo\n" + mediaURL + "\n\n#nature #photo");
  EXPECT_EQ(imetaEntry(ev, "m"), "image/jpeg");
  EXPECT_EQ(imetaEntry(ev, "alt"), "holiday.photo [40x30]");
  EXPECT_EQ(imetaEntry(ev, "x").size(), 64u);
  EXPECT_EQ(ev.tags.back(), (nostr::Tag{"t", "photo"}));

  auto requests = nip96Server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  auto parts = testing::MultipartParts(requests[0].body, testing::MultipartBoundary(requests[0].Header("Content-Type")));
  ASSERT_TRUE(parts.has_value());
  std::vector<std::string> partNames;
  for (const auto& p : *parts) partNames.push_back(p.name);
  EXPECT_EQ(partNames, (std::vector<std::string>{"file", "content_type", "size", "hash"})) << "no caption, no alt";
  EXPECT_TRUE(blossomServer_.Requests().empty());
  EXPECT_TRUE(mediaURL.starts_with(nip96Server_.URL("/media/"))) << mediaURL;

  EXPECT_EQ(relayMgr_->URLs(), std::vector<std::string>{relay_.URL()});

  EXPECT_EQ(names(content_), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(names(archive_), std::vector<std::string>{"holiday.photo.JPG"});
  auto done = entry("Successfully posted content");
  EXPECT_EQ(done["bot_id"], botID_);
  EXPECT_EQ(done["file"], (content_ / "holiday.photo.JPG").string());
  EXPECT_EQ(done["media_url"], mediaURL);
  auto rows = postRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"published", ev.id, ""}));
}

// The pending post is bookkeeping for a crash: when it cannot be written or
// cleared, the run still posts and archives, and says so in a warning.
TEST_F(PostingJobTest, APendingPostThatCannotBeWrittenOrClearedChangesNothingElse) {
  struct Case {
    std::string_view name, trigger, warning;
  };
  const Case cases[] = {
      {"record", "CREATE TRIGGER no_pending BEFORE INSERT ON pending_posts BEGIN SELECT RAISE(ABORT, 'full'); END",
       "Failed to record pending post"},
      {"clear", "CREATE TRIGGER no_pending BEFORE DELETE ON pending_posts BEGIN SELECT RAISE(ABORT, 'full'); END",
       "Failed to clear pending post"},
  };
  size_t events = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(database_->Exec(c.trigger).has_value());
    const std::string file = std::string(c.name) + ".png";
    put(file, testing::EncodePNG(8, 8));
    RunPostingJob(deps(), job());
    ASSERT_TRUE(relay_.WaitForEvents(++events));
    EXPECT_EQ(logs_.Count(std::string(c.warning)), 1u);
    EXPECT_EQ(entry(std::string(c.warning))["bot_id"], botID_);
    EXPECT_TRUE(fs::exists(archive_ / file));
    EXPECT_FALSE(fs::exists(content_ / file));
    auto rows = postRows();
    ASSERT_EQ(rows.size(), events);
    EXPECT_EQ(rows.back()[0], "published");
    ASSERT_TRUE(database_->Exec("DROP TRIGGER no_pending").has_value());
  }
}

TEST_F(PostingJobTest, AvifIsHandedOnAsOctetStream) {
  std::string avif("\0\0\0\x1c" "ftypavif\0\0\0\0avifmif1miaf", 28);
  avif += std::string(64, '\0');
  put("sky.avif", avif);
  RunPostingJob(deps(), job());
  ASSERT_TRUE(relay_.WaitForEvents(1));
  const nostr::Event ev = relay_.Events()[0];
  EXPECT_EQ(imetaEntry(ev, "m"), "application/octet-stream");
  EXPECT_EQ(imetaEntry(ev, "alt"), "sky");
  EXPECT_EQ(ev.content, "sky\n" + imetaEntry(ev, "url")) << "no image: the hashtags are tags only";
  EXPECT_EQ(logs_.Count("Failed to get image dimensions, continuing anyway"), 0u) << "no image: no size asked for";
  EXPECT_EQ(names(archive_), std::vector<std::string>{"sky.avif"});
}

// The media reference takes what the server said it stored and only the
// rest from the local file; the local size is read only when the server
// reports none.
TEST(MediaRefFor, TheServersAnswerFirst) {
  using media::upload::UploadResult;
  using nostr::events::Dimensions;
  using nostr::events::MediaRef;
  const UploadResult full = {.url = "https://m/a.webp",
                             .hash = "served",
                             .originalHash = "sent",
                             .type = "image/webp",
                             .dim = "800x600",
                             .blurhash = "LEHV6nWB2yk8",
                             .size = 1234,
                             .thumb = "https://m/t.webp"};
  auto with = [&](auto change) {
    UploadResult r = full;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    UploadResult uploaded;
    bool localSizeRead;
    MediaRef want;
  } const kCases[] = {
      {"every field from the server", full, false,
       {.url = "https://m/a.webp",
        .type = "image/webp",
        .hash = "served",
        .alt = "cat",
        .dimensions = Dimensions{800, 600},
        .originalHash = "sent",
        .blurhash = "LEHV6nWB2yk8",
        .size = 1234,
        .thumb = "https://m/t.webp"}},
      {"only the url: the local type and size", {.url = "https://m/a.jpg"}, true,
       {.url = "https://m/a.jpg", .type = "image/jpeg", .alt = "cat", .dimensions = Dimensions{40, 30}}},
      {"a generic type from the server: the local type",
       {.url = "https://m/a.jpg", .hash = "h", .type = "application/octet-stream", .dim = "800x600"}, false,
       {.url = "https://m/a.jpg", .type = "image/jpeg", .hash = "h", .alt = "cat", .dimensions = Dimensions{800, 600}}},
      {"no dim: the local size", with([](UploadResult& r) { r.dim.clear(); }), true,
       {.url = "https://m/a.webp",
        .type = "image/webp",
        .hash = "served",
        .alt = "cat",
        .dimensions = Dimensions{40, 30},
        .originalHash = "sent",
        .blurhash = "LEHV6nWB2yk8",
        .size = 1234,
        .thumb = "https://m/t.webp"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    bool read = false;
    MediaRef got = MediaRefFor(c.uploaded, "image/jpeg", "cat", [&] {
      read = true;
      return std::optional<Dimensions>(Dimensions{40, 30});
    });
    EXPECT_EQ(read, c.localSizeRead);
    EXPECT_EQ(got.url, c.want.url);
    EXPECT_EQ(got.type, c.want.type);
    EXPECT_EQ(got.hash, c.want.hash);
    EXPECT_EQ(got.alt, c.want.alt);
    EXPECT_EQ(got.dimensions, c.want.dimensions);
    EXPECT_EQ(got.originalHash, c.want.originalHash);
    EXPECT_EQ(got.blurhash, c.want.blurhash);
    EXPECT_EQ(got.size, c.want.size);
    EXPECT_EQ(got.thumb, c.want.thumb);
  }

  // A dim that is no "<width>x<height>" of positive numbers counts as none.
  for (std::string dim : {"800", "x600", "800x", "0x600", "800x-1", "80ax600", "800x600x2", "800X600", " 800x600"}) {
    SCOPED_TRACE(dim);
    UploadResult r = {.url = "u", .dim = dim};
    EXPECT_EQ(MediaRefFor(r, "image/png", "", [] { return std::optional<Dimensions>(); }).dimensions, std::nullopt);
  }
}

// What a re-encoding server reports reaches the event as it said it.
TEST_F(PostingJobTest, TheEventCarriesWhatTheServerStored) {
  AnsweringUploader server({.url = "https://media.example/a.webp",
                            .hash = std::string(64, 'b'),
                            .originalHash = std::string(64, 'c'),
                            .type = "image/webp",
                            .dim = "400x300",
                            .blurhash = "LEHV6nWB2yk8",
                            .size = 5120,
                            .thumb = "https://media.example/t.webp"});
  put("cat.png", testing::EncodePNG(64, 48));
  RunPostingJob(deps(&server), job());
  ASSERT_TRUE(relay_.WaitForEvents(1));
  const nostr::Event ev = relay_.Events()[0];
  EXPECT_EQ(ev.content, "cat\nhttps://media.example/a.webp\n\n#nature #photo");
  const nostr::Tags want = {{"imeta", "url https://media.example/a.webp", "m image/webp", "x " + std::string(64, 'b'),
                             "ox " + std::string(64, 'c'), "dim 400x300", "blurhash LEHV6nWB2yk8", "size 5120",
                             "alt cat [400x300]", "image https://media.example/t.webp"},
                            {"t", "nature"},
                            {"t", "photo"}};
  EXPECT_EQ(ev.tags, want);
}

// A bot that posts pictures sends its images as kind 20 events: titled by
// the caption, the content the caption, the picture in imeta with what the
// server stored, m and x as tags of their own, the hashtags as t. Its videos
// and other files go out as before, as does every file of a bot that never
// chose (the runs above).
TEST_F(PostingJobTest, APictureBotPostsItsImagesAsKind20) {
  ASSERT_TRUE(database_->Exec("UPDATE post_config SET post_kind = 20 WHERE bot_id = ?", {botID_}).has_value());
  AnsweringUploader server({.url = "https://media.example/a.webp",
                            .hash = std::string(64, 'b'),
                            .type = "image/webp",
                            .dim = "400x300",
                            .blurhash = "LEHV6nWB2yk8"});
  put("cat.png", testing::EncodePNG(64, 48));
  RunPostingJob(deps(&server), job());
  ASSERT_TRUE(relay_.WaitForEvents(1));
  const nostr::Event picture = relay_.Events()[0];
  EXPECT_EQ(picture.kind, 20);
  EXPECT_EQ(picture.content, "cat");
  const nostr::Tags want = {{"title", "cat"},
                            {"imeta", "url https://media.example/a.webp", "m image/webp", "x " + std::string(64, 'b'),
                             "dim 400x300", "blurhash LEHV6nWB2yk8", "alt cat [400x300]"},
                            {"m", "image/webp"},
                            {"x", std::string(64, 'b')},
                            {"t", "nature"},
                            {"t", "photo"}};
  EXPECT_EQ(picture.tags, want);
  EXPECT_EQ(postRows(), (std::vector<std::vector<std::string>>{{"published", picture.id, ""}}));

  struct Case {
    const char* name;
    std::string file, bytes;
    int kind;
  } const kCases[] = {
      {"video", "clip.mp4", std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24) + std::string(100, '\0'), 21},
      {"file that is no image", "sky.avif",
       std::string("\0\0\0\x1c" "ftypavif\0\0\0\0avifmif1miaf", 28) + std::string(64, '\0'), 1},
  };
  size_t n = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    put(c.file, c.bytes);
    RunPostingJob(deps(), job());
    ASSERT_TRUE(relay_.WaitForEvents(++n));
    EXPECT_EQ(relay_.Events().back().kind, c.kind);
  }
}

// The run reads an image's size once, from the file it chose, for the alt
// text; a size it cannot read is a warning and the post goes out without it.
// Files that are no image ("image/" types only) are never asked for one.
TEST_F(PostingJobTest, TheImageSizeGoesIntoTheAltText) {
  // The classic 43-byte 1x1 GIF.
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00"
                        "\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
                        43);
  struct Case {
    const char* name;
    std::string file, bytes;
    int kind;
    std::string alt;  // the imeta alt entry, or the video's alt tag
    bool warned;
  };
  const Case kCases[] = {
      {"gif", "dot.gif", gif, 1, "dot [1x1]", false},
      {"png", "photo.final.png", testing::EncodePNG(64, 48), 1, "photo.final [64x48]", false},
      {"png whose header is cut", "broken.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), 1, "broken", true},
      {"video: no size", "clip.mp4", std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24) + std::string(100, '\0'),
       21, "clip", false},
  };
  size_t n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    put(c.file, c.bytes);
    size_t warnings = logs_.Count("Failed to get image dimensions, continuing anyway");
    RunPostingJob(deps(), job());
    EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Successfully posted content"}));
    ASSERT_TRUE(relay_.WaitForEvents(++n));
    const nostr::Event ev = relay_.Events().back();
    EXPECT_EQ(ev.kind, c.kind);
    std::string alt = imetaEntry(ev, "alt");
    for (const auto& tag : ev.tags) {
      if (tag.size() == 2 && tag[0] == "alt") alt = tag[1];
    }
    EXPECT_EQ(alt, c.alt);
    EXPECT_EQ(logs_.Count("Failed to get image dimensions, continuing anyway"), warnings + (c.warned ? 1 : 0));
  }
  auto warning = entry("Failed to get image dimensions, continuing anyway");
  EXPECT_EQ(warning["level"], "warn");
  EXPECT_EQ(warning["file"], (content_ / "broken.png").string());
  EXPECT_TRUE(warning["error"].get<std::string>().starts_with("failed to decode image")) << warning.dump();
}

// A video's size and running time come from its container: a short
// vertical clip is kind 22, anything else 21, both with dim and duration in
// imeta; a container that cannot be read is a warning and a plain kind 21.
TEST_F(PostingJobTest, TheVideoContainerDecidesTheKind) {
  using namespace orvanta::testing::video;
  struct Case {
    const char* name;
    std::string file, bytes;
    int kind;
    std::string dim, duration;  // imeta entries, "" when absent
    bool warned;
  } const kCases[] = {
      {"vertical mp4, 15 s", "a.mp4", mp4(mvhd(0, 1000, 15000) + trak(1080, 1920)), 22, "1080x1920", "15", false},
      {"vertical webm, 4 minutes", "b.webm", webm(720, 1280, 240000), 21, "720x1280", "240", false},
      {"landscape mp4, 29.223 s", "c.mp4", mp4(mvhd(1, 1000, 29223) + trak(1920, 1080)), 21, "1920x1080", "29.223",
       false},
      {"mp4 without moov", "d.mp4", std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24), 21, "", "", true},
  };
  size_t n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    put(c.file, c.bytes);
    const size_t warnings = logs_.Count("Failed to read video size, continuing anyway");
    RunPostingJob(deps(), job());
    ASSERT_TRUE(relay_.WaitForEvents(++n));
    const nostr::Event ev = relay_.Events().back();
    EXPECT_EQ(ev.kind, c.kind);
    EXPECT_EQ(imetaEntry(ev, "dim"), c.dim);
    EXPECT_EQ(imetaEntry(ev, "duration"), c.duration);
    EXPECT_EQ(logs_.Count("Failed to read video size, continuing anyway"), warnings + (c.warned ? 1 : 0));
  }
}

// Which client serves which service text, and the one fallback.
// A bot's own server URL for a service is where its runs upload to that
// service; the configured server serves the bots without one. The bot's URL
// is its owner's choice and must lead to a public address unless the
// operator allows private ones; the configured one is trusted.
TEST_F(PostingJobTest, TheBotsOwnMediaServerComesFirst) {
  TestMediaServer ownNIP96(testing::NIP96Handler()), ownBlossom(testing::BlossomHandler());
  const std::string refused = ": refused to connect to 127.0.0.1, a loopback, link-local or private address";
  struct Case {
    const char* name;
    std::string primary, fallback, nip94URL, blossomURL;
    bool allowPrivate;
    size_t ownNIP96Requests, ownBlossomRequests, configuredNIP96Requests;
    std::string status, error;
  } const kCases[] = {
      {"own NIP-96 server", "nip94", "", ownNIP96.URL("/api/media"), "", true, 1, 0, 0, "published", ""},
      {"own Blossom server, named by its address", "blossom", "", "", ownBlossom.URL("/b/"), true, 0, 1, 0,
       "published", ""},
      {"none of its own: the configured one", "nip94", "", "", ownBlossom.URL(), true, 0, 0, 1, "published", ""},
      {"own server on loopback, not allowed", "nip94", "", ownNIP96.URL("/api/media"), "", false, 0, 0, 0, "failed",
       "upload failed: failed to send request: POST " + ownNIP96.URL("/api/media") + refused},
      {"refused primary, configured fallback", "blossom", "nip94", "", ownBlossom.URL(), false, 0, 0, 1,
       "published", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before[] = {ownNIP96.Requests().size(), ownBlossom.Requests().size(),
                             nip96Server_.Requests().size()};
    put("pic.png", testing::EncodePNG(8, 8));
    BotJob j = job(c.primary, c.fallback);
    j.bot.MediaConfig->Nip94ServerURL = c.nip94URL;
    j.bot.MediaConfig->BlossomServerURL = c.blossomURL;
    RunPostingJob(deps(nullptr, {.allowPrivateAddresses = c.allowPrivate}), j);
    EXPECT_EQ(ownNIP96.Requests().size() - before[0], c.ownNIP96Requests);
    EXPECT_EQ(ownBlossom.Requests().size() - before[1], c.ownBlossomRequests);
    EXPECT_EQ(nip96Server_.Requests().size() - before[2], c.configuredNIP96Requests);
    EXPECT_EQ(postRows().back()[0], c.status);
    EXPECT_EQ(postRows().back()[2], c.error);
    fs::remove_all(content_);
  }
  EXPECT_EQ(ownBlossom.Requests().at(0).target, "/b/upload");
  // The upload to the bot's own server is signed by the bot, as every upload is.
  EXPECT_EQ(testing::DecodeAuthEvent(ownNIP96.Requests().at(0).Header("Authorization")).pubkey, pubkey_);
}

// After the upload, every mirror server of the bot is asked for a copy: one
// that makes it adds its URL as the media's fallback, one that fails is a
// warning in the log and in the post's row, and the post goes out as ever.
TEST_F(PostingJobTest, MirrorsAddFallbacksAndTheirFailuresAreWarnings) {
  TestMediaServer good(testing::BlossomHandler()), failing(testing::BlossomHandler());
  failing.Enqueue({500, R"({"message":"disk full"})"});
  const std::string png = testing::EncodePNG(8, 8), hash = testing::Sha256Hex(png);
  put("pic.png", png);
  BotJob j = job("blossom");
  j.bot.MediaConfig->BlossomMirrors = {failing.URL(), good.URL()};
  RunPostingJob(deps(nullptr, {.allowPrivateAddresses = true}), j);

  ASSERT_TRUE(relay_.WaitForEvents(1));
  const nostr::Event ev = relay_.Events()[0];
  EXPECT_EQ(imetaEntry(ev, "url"), blossomServer_.URL("/" + hash + ".png"));
  std::vector<std::string> fallbacks;
  for (const auto& tag : ev.tags) {
    for (const auto& entry : tag) {
      if (tag[0] == "imeta" && entry.starts_with("fallback ")) fallbacks.push_back(entry.substr(9));
    }
  }
  EXPECT_EQ(fallbacks, std::vector<std::string>{good.URL("/" + hash + ".png")});
  ASSERT_EQ(good.Requests().size(), 1u);
  EXPECT_EQ(good.Requests()[0].target, "/mirror");
  EXPECT_EQ(testing::DecodeBlossomAuthEvent(good.Requests()[0].Header("Authorization")).pubkey, pubkey_);

  EXPECT_EQ(postRows().back(), (std::vector<std::string>{"published", ev.id, ""}));
  const std::string warning = "mirror " + failing.URL() +
                              R"(: server returned non-success status: 500, body: {"message":"disk full"})";
  auto items = history_->ListPosts(botID_, 1, std::nullopt);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->at(0).Warnings, std::vector<std::string>{warning});
  const nlohmann::json logged = entry("Failed to mirror media");
  EXPECT_EQ(logged.value("level", ""), "warn");
  EXPECT_EQ(logged.value("mirror", ""), failing.URL());
  EXPECT_EQ(logged.value("bot_id", 0), botID_);
  EXPECT_EQ(entry("Mirrored media").value("url", ""), good.URL("/" + hash + ".png"));
  EXPECT_TRUE(fs::exists(archive_ / "pic.png"));
  for (const auto& e : logs_.Entries()) EXPECT_EQ(e.dump().find("Nostr ey"), std::string::npos) << e.dump();
}

TEST_F(PostingJobTest, PrimaryAndFallbackServices) {
  struct Case {
    const char* name;
    std::string primary, fallback;
    bool nip96Fails, blossomFails;
    size_t nip96Requests, blossomRequests;
    std::vector<std::string> messages;  // after "Running scheduled post"
  };
  const std::vector<std::string> kPosted = {"Successfully posted content"};
  const Case kCases[] = {
      {"blossom then nip94", "blossom", "nip94", false, true, 1, 1,
       {"Primary upload failed, trying fallback", "Successfully posted content"}},
      {"both fail", "blossom", "nip94", true, true, 1, 1,
       {"Primary upload failed, trying fallback", "Fallback upload failed"}},
      {"no fallback", "nip94", "", true, false, 1, 0, {"File upload failed"}},
      {"fallback equal to primary", "nip94", "nip94", true, false, 1, 0, {"File upload failed"}},
      {"Blossom with a capital is NIP-96", "Blossom", "", false, false, 1, 0, kPosted},
      {"empty primary is NIP-96", "", "", false, false, 1, 0, kPosted},
      {"blossom", "blossom", "", false, false, 0, 1, kPosted},
      {"nip96 fallback is NIP-96 again", "nip94", "nip96", true, false, 2, 0,
       {"Primary upload failed, trying fallback", "Fallback upload failed"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestMediaServer nip96(c.nip96Fails ? [](const testing::RecordedRequest&) {
      return testing::ScriptedResponse{500, "nip96 down", "text/plain"};
    } : testing::NIP96Handler());
    TestMediaServer blossom(c.blossomFails ? [](const testing::RecordedRequest&) {
      return testing::ScriptedResponse{503, "blossom down", "text/plain"};
    } : testing::BlossomHandler());
    nip94_ = makeNIP96(nip96.URL("/upload"));
    blossom_ = makeBlossom(blossom.URL("/upload"));
    fs::remove_all(archive_);
    put("pic.png", testing::EncodePNG(8, 8));

    RunPostingJob(deps(), job(c.primary, c.fallback));
    std::vector<std::string> want = {"Running scheduled post"};
    want.insert(want.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(jobMessages(), want);
    EXPECT_EQ(nip96.Requests().size(), c.nip96Requests);
    EXPECT_EQ(blossom.Requests().size(), c.blossomRequests);
    bool posted = c.messages.back() == "Successfully posted content";
    EXPECT_EQ(names(archive_).size(), posted ? 1u : 0u);
    EXPECT_EQ(names(content_).size(), posted ? 0u : 1u);
  }
  auto warning = logs_.With("Primary upload failed, trying fallback")[0];
  EXPECT_EQ(warning["level"], "warn");
  EXPECT_EQ(warning["primary"], "blossom");
  EXPECT_EQ(warning["fallback"], "nip94");
  EXPECT_EQ(warning["error"], "server returned non-success status: 503, body: blossom down");
  auto fallbackFailed = logs_.With("Fallback upload failed")[0];
  EXPECT_EQ(fallbackFailed["error"], "server returned non-success status: 500, body: nip96 down");
  EXPECT_TRUE(fallbackFailed["file"].get<std::string>().ends_with("pic.png"));
}

TEST_F(PostingJobTest, NoServerURLConfigured) {
  nip94_ = makeNIP96("");
  blossom_ = makeBlossom("");
  put("pic.png", testing::EncodePNG(8, 8));
  RunPostingJob(deps(), job("nip94", ""));
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "File upload failed"}));
  RunPostingJob(deps(), job("nip94", "blossom"));
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Primary upload failed, trying fallback",
                                                     "Fallback upload failed"}));
  EXPECT_EQ(names(content_), std::vector<std::string>{"pic.png"});
}

// After the upload, a failure leaves the file in the content folder.
TEST_F(PostingJobTest, FailuresAfterTheUploadKeepTheFile) {
  put("pic.png", testing::EncodePNG(8, 8));

  relay_.SetMode(testing::RelayMode::kRefuse, "blocked: no bots");
  RunPostingJob(deps(), job());
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Failed to post content"}));
  auto failed = entry("Failed to post content");
  EXPECT_EQ(failed["error"], "failed to publish event: failed to publish event to any relay");
  EXPECT_EQ(names(content_), std::vector<std::string>{"pic.png"});
  EXPECT_TRUE(names(archive_).empty());

  // The relays are read at every run; when they cannot be, nothing is posted.
  relay_.SetMode(testing::RelayMode::kAccept);
  ASSERT_TRUE(database_->Exec("ALTER TABLE relays RENAME TO relays_gone").has_value());
  size_t events = relay_.Events().size();
  RunPostingJob(deps(), job());
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Failed to load relays"}));
  EXPECT_EQ(entry("Failed to load relays")["error"], "no such table: relays");
  EXPECT_EQ(relay_.Events().size(), events);
  ASSERT_TRUE(database_->Exec("ALTER TABLE relays_gone RENAME TO relays").has_value());

  // A relay that cannot be reached is passed over with a warning.
  addRelay("ws://127.0.0.1:1", false, true);
  // An archive folder that cannot be written: the post is out, the file stays.
  BotJob j = job();
  j.archiveDir = (dir_ / "blocked/bot_1").string();
  testing::WriteFile(dir_ / "blocked", "a file, not a folder");
  RunPostingJob(deps(), j);
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Failed to add relay",
                                                     "Failed to archive file"}));
  EXPECT_EQ(entry("Failed to add relay")["url"], "ws://127.0.0.1:1");
  EXPECT_FALSE(entry("Failed to add relay").contains("bot_id"));
  auto archive = entry("Failed to archive file");
  EXPECT_EQ(archive["archive"], (dir_ / "blocked/bot_1/pic.png").string());
  EXPECT_EQ(archive["file"], (content_ / "pic.png").string());
  EXPECT_TRUE(relay_.WaitForEvents(events + 1));
  EXPECT_EQ(names(content_), std::vector<std::string>{"pic.png"});
}

// A run that sent its event but could not archive the file leaves a pending
// post, as does one cut short by a crash at that point: the next run sends
// the same event again (relays keep one copy of an id) and archives the
// file, without uploading or posting it anew.
TEST_F(PostingJobTest, PendingPostIsFinishedWithTheSameEvent) {
  put("pic.png", testing::EncodePNG(8, 8));
  put("other.png", testing::EncodePNG(9, 9));
  BotJob blocked = job();
  blocked.archiveDir = (dir_ / "blocked/bot_1").string();
  testing::WriteFile(dir_ / "blocked", "a file, not a folder");
  RunPostingJob(deps(), blocked);
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Failed to archive file"}));
  ASSERT_TRUE(relay_.WaitForEvents(1));
  const nostr::Event sent = relay_.Events()[0];
  auto left = pending();
  ASSERT_TRUE(left.has_value());
  const std::string file = left->contentFilename;
  EXPECT_EQ(left->event.id, sent.id);
  EXPECT_EQ(left->event.sig, sent.sig);

  RunPostingJob(deps(), job());
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Resending pending post",
                                                     "Successfully posted content"}));
  ASSERT_TRUE(relay_.WaitForEvents(2));
  EXPECT_EQ(relay_.Events()[1].id, sent.id);
  EXPECT_EQ(nip96Server_.Requests().size(), 1u) << "no second upload";
  EXPECT_EQ(names(archive_), std::vector<std::string>{file});
  EXPECT_EQ(names(content_).size(), 1u);
  EXPECT_FALSE(pending().has_value());
  // One event, one row: the run that sent it recorded it, the resend adds none.
  auto rows = postRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "published");
  EXPECT_EQ(rows[0][1], sent.id);
  EXPECT_TRUE(rows[0][2].starts_with("failed to archive file")) << rows[0][2];
  auto done = entry("Successfully posted content");
  EXPECT_EQ(done["media_url"].get<std::string>().rfind(nip96Server_.URL("/media/"), 0), 0u) << done.dump();

  // The next run posts the other file as usual, and leaves nothing pending.
  RunPostingJob(deps(), job());
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Successfully posted content"}));
  ASSERT_TRUE(relay_.WaitForEvents(3));
  EXPECT_NE(relay_.Events()[2].id, sent.id);
  EXPECT_TRUE(names(content_).empty());
  EXPECT_FALSE(pending().has_value());
}

// A server that sent its event and died before archiving the file leaves
// its firing claimed and unfinished, and the post pending. The server that
// takes the firing over once the lease has passed goes through the pending
// post: the same event again and the file archived, no second upload and no
// second file posted.
TEST_F(PostingJobTest, AFiringTakenOverFromAServerThatDiedSendsItsPendingPost) {
  put("pic.png", testing::EncodePNG(8, 8));
  put("other.png", testing::EncodePNG(9, 9));
  const auto due = testing::LocalTime(2026, 6, 10, 11, 0, 0);  // the hourly bot's next firing
  const int64_t minute = std::chrono::floor<std::chrono::minutes>(due.time_since_epoch()).count();
  ASSERT_TRUE(*db::Claim(*database_, botID_, minute, "server-a", minute * 60, db::kDefaultFiringLease));
  BotJob cut = job();
  cut.archiveDir = (dir_ / "blocked/bot_1").string();
  testing::WriteFile(dir_ / "blocked", "a file, not a folder");
  RunPostingJob(deps(), cut);
  ASSERT_TRUE(relay_.WaitForEvents(1));
  const nostr::Event sent = relay_.Events()[0];
  ASSERT_TRUE(pending().has_value());

  testing::ManualClock clock(testing::LocalTime(2026, 6, 10, 10, 30, 0));
  auto other = NewScheduler(deps(), (dir_ / "content").string(), (dir_ / "archive").string(),
                            {.MaxConcurrentRuns = 1,
                             .clock = &clock,
                             .Shared = true,
                             .ResyncEvery = std::chrono::hours(24),
                             .ServerID = "server-b"});
  ASSERT_TRUE(other->Start().has_value());
  clock.Set(due + std::chrono::minutes(11));  // its timer late: server-a's lease has passed
  ASSERT_TRUE(relay_.WaitForEvents(2));
  ASSERT_TRUE(WaitFor([&] { return other->timer().RunningJobs() == 0; }));
  other->Stop();
  EXPECT_EQ(other->FiringsClaimed(), 1u);
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Resending pending post",
                                                     "Successfully posted content"}));
  EXPECT_EQ(relay_.Events()[1].id, sent.id);
  EXPECT_EQ(nip96Server_.Requests().size(), 1u) << "no second upload";
  EXPECT_EQ(names(content_).size(), 1u) << "the other file still waits";
  EXPECT_EQ(names(archive_).size(), 1u);
  EXPECT_FALSE(pending().has_value());
}

// Pending posts that lead nowhere go: one whose file is no longer in the
// content folder (archived, or deleted by its owner), that names no entry of
// it, or whose file was replaced by a new one of the same name is dropped
// and the run posts as usual; one the relays refuse when it is sent again, or
// a new post they refuse, leaves the file in place and nothing pending.
TEST_F(PostingJobTest, PendingPostsThatLeadNowhereGo) {
  auto old = eventMgr_->CreateAndSignMediaEvent(pubkey_, "gone", {"http://127.0.0.1:1/media/x", "image/png"}, {});
  ASSERT_TRUE(old.has_value());
  auto identityOf = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat((content_ / name).c_str(), &st), 0) << name;
    return FileIdentity(st);
  };
  ASSERT_TRUE(RecordPendingPost(*database_, botID_, "gone.png", "1:2:3:4.000000005", *old).has_value());
  // A name that is not one entry of the folder names no file to finish.
  ASSERT_TRUE(RecordPendingPost(*database_, botID_, "../escape.png", "", *old).has_value());
  put("new.png", testing::EncodePNG(8, 8));
  testing::WriteFile(content_.parent_path() / "escape.png", testing::EncodePNG(8, 8));
  RunPostingJob(deps(), job());
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Successfully posted content"}));
  ASSERT_TRUE(relay_.WaitForEvents(1));
  EXPECT_NE(relay_.Events()[0].id, old->id);
  EXPECT_EQ(names(archive_), std::vector<std::string>{"new.png"});
  EXPECT_TRUE(fs::exists(content_.parent_path() / "escape.png"));
  EXPECT_FALSE(pending().has_value());

  // The file of the pending post went to the archive and a new upload took
  // its name: the new file is posted as itself, not as the old event.
  put("again.png", testing::EncodePNG(8, 8));
  const std::string before = identityOf("again.png");
  fs::remove(content_ / "again.png");
  put("again.png", testing::EncodePNG(7, 7));
  ASSERT_NE(identityOf("again.png"), before);
  ASSERT_TRUE(RecordPendingPost(*database_, botID_, "again.png", before, *old).has_value());
  RunPostingJob(deps(), job());
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Successfully posted content"}));
  ASSERT_TRUE(relay_.WaitForEvents(2));
  EXPECT_NE(relay_.Events()[1].id, old->id);
  EXPECT_FALSE(pending().has_value());
  ASSERT_EQ(postRows().size(), 2u);
  fs::remove(archive_ / "new.png");
  fs::remove(archive_ / "again.png");

  put("kept.png", testing::EncodePNG(8, 8));
  ASSERT_TRUE(RecordPendingPost(*database_, botID_, "kept.png", identityOf("kept.png"), *old).has_value());
  relay_.SetMode(testing::RelayMode::kRefuse, "blocked: no bots");
  RunPostingJob(deps(), job());
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Resending pending post",
                                                     "Failed to post content"}));
  EXPECT_EQ(entry("Failed to post content")["error"], "failed to publish event: failed to publish event to any relay");
  EXPECT_FALSE(pending().has_value());
  RunPostingJob(deps(), job());
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Failed to post content"}));
  EXPECT_FALSE(pending().has_value());
  EXPECT_EQ(names(content_), std::vector<std::string>{"kept.png"});
  auto rows = postRows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2][0], "failed");
  EXPECT_EQ(rows[2][1], old->id);
  EXPECT_EQ(rows[3][0], "failed");
}

// An exception inside a run (a client that throws on a hostile answer) ends
// that run only: it is logged, its post is recorded as failed with the
// exception's text, RunNow returns it, and the bot's next firing runs.
TEST_F(PostingJobTest, AnExceptionInARunIsItsErrorAndTheBotRunsOn) {
  setenv("TZ", "UTC0", 1);
  tzset();
  const std::string what = "[json.exception.out_of_range.406] number overflow parsing '1e999'";
  std::atomic<bool> throwing{true};
  HookedUploader uploader(*nip94_, [&] {
    if (throwing) throw std::out_of_range(what);
  });
  testing::ManualClock clock(testing::LocalTime(2026, 6, 10, 10, 0, 30));
  auto s = NewScheduler(deps(&uploader), (dir_ / "content").string(), (dir_ / "archive").string(),
                        {.MaxConcurrentRuns = 2, .clock = &clock});
  put("pic.png", testing::EncodePNG(8, 8));
  ASSERT_TRUE(s->Start().has_value());  // hourly: the next firing is at 11:00

  clock.Set(testing::LocalTime(2026, 6, 10, 11, 0, 0));
  ASSERT_TRUE(WaitFor([&] { return logs_.Count("Run failed with an exception") == 1 && postRows().size() == 1; }));
  auto failed = entry("Run failed with an exception");
  EXPECT_EQ(failed["level"], "error");
  EXPECT_EQ(failed["bot_id"], botID_);
  EXPECT_EQ(failed["error"], what);
  EXPECT_EQ(postRows()[0], (std::vector<std::string>{"failed", "", what}));

  auto st = s->RunNow(botID_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "run failed: " + what);
  EXPECT_TRUE(st.error().is(kRunException));
  EXPECT_EQ(logs_.Count("Run failed with an exception"), 2u);
  ASSERT_EQ(postRows().size(), 2u);
  EXPECT_EQ(postRows()[1], (std::vector<std::string>{"failed", "", what}));
  EXPECT_EQ(names(content_), std::vector<std::string>{"pic.png"});

  throwing = false;
  clock.Set(testing::LocalTime(2026, 6, 10, 12, 0, 0));
  ASSERT_TRUE(WaitFor([&] { return postRows().size() == 3; }));
  s->Stop();
  EXPECT_EQ(postRows()[2][0], "published");
  EXPECT_EQ(names(archive_), std::vector<std::string>{"pic.png"});
  EXPECT_EQ(logs_.Count("Previous run still in progress, skipping"), 0u);
}

// A new file uploaded under the name of the file a run is posting (renamed
// over it, as uploads are), or the file's removal, while the upload is held:
// the run archives the version it posted, never the new file, which waits
// for a run of its own.
TEST_F(PostingJobTest, AFileReplacedDuringItsRunWaitsAndThePostedVersionIsArchived) {
  struct Case {
    const char* name;
    bool archiveTaken;  // the archive already holds a race.jpg
    bool removed;       // the owner deletes the file instead
    std::vector<std::string> archived, left;
    const char* postedAs;  // where the posted version ends up in the archive
  };
  const Case kCases[] = {
      {"new upload over the name", false, false, {"race.jpg"}, {"race.jpg"}, "race.jpg"},
      {"new upload, name taken in the archive", true, false, {"race-1.jpg", "race.jpg"}, {"race.jpg"}, "race-1.jpg"},
      {"removed by its owner", false, true, {"race.jpg"}, {}, "race.jpg"},
  };
  const std::string v1 = testing::EncodeJPEG(40, 30), v2 = testing::EncodeJPEG(20, 10);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(content_);
    fs::remove_all(archive_);
    BotJob j = job();
    put("race.jpg", v1);
    if (c.archiveTaken) testing::WriteFile(archive_ / "race.jpg", "archived before");
    ASSERT_TRUE(db::SetCaption(*database_, botID_, db::Place::kWaiting, "race.jpg", "Race day").has_value());
    std::latch uploaded(1), replaced(1);
    HookedUploader held(*nip94_, [&] {
      uploaded.count_down();
      replaced.wait();
    });
    PostingDeps d = deps(&held);
    std::thread run([&] { RunPostingJob(d, j); });
    uploaded.wait();
    if (c.removed) {
      fs::remove(content_ / "race.jpg");
    } else {
      testing::WriteFile(content_ / "race.jpg.part", v2);
      fs::rename(content_ / "race.jpg.part", content_ / "race.jpg");
    }
    replaced.count_down();
    run.join();

    EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post",
                                                       "Archived the posted version of a replaced file",
                                                       "Successfully posted content"}));
    EXPECT_EQ(entry("Archived the posted version of a replaced file")["archive"],
              (archive_ / c.postedAs).string());
    EXPECT_EQ(names(archive_), c.archived);
    EXPECT_EQ(testing::ReadFile(archive_ / c.postedAs), v1);
    if (c.archiveTaken) {
      EXPECT_EQ(testing::ReadFile(archive_ / "race.jpg"), "archived before");
    }
    EXPECT_EQ(names(content_), c.left);
    if (!c.removed) {
      EXPECT_EQ(testing::ReadFile(content_ / "race.jpg"), v2);
    }
    EXPECT_FALSE(pending().has_value());
    EXPECT_EQ(postRows().back()[0], "published");
    EXPECT_EQ(postRows().back()[2], "");
    // The posted version keeps a copy of its caption; the file now waiting
    // under the name keeps the caption too.
    EXPECT_EQ(*db::GetCaption(*database_, botID_, db::Place::kArchived, c.postedAs), "Race day");
    EXPECT_EQ(*db::GetCaption(*database_, botID_, db::Place::kWaiting, "race.jpg"), "Race day");
    if (c.archiveTaken) {
      EXPECT_EQ(*db::GetCaption(*database_, botID_, db::Place::kArchived, "race.jpg"), std::nullopt);
    }
    ASSERT_TRUE(db::SetCaption(*database_, botID_, db::Place::kWaiting, "race.jpg", "").has_value());
    ASSERT_TRUE(db::SetCaption(*database_, botID_, db::Place::kArchived, c.postedAs, "").has_value());
  }
}

// A file whose archive target stays unusable (a folder in its place): the
// run that posted it and two more runs that send the same event again try
// the move; the sends add no history rows; then the file is given up with
// one failed entry, left where it is and never chosen again, and other files
// are posted as usual.
TEST_F(PostingJobTest, AFileThatCannotBeArchivedIsGivenUpAfterThreeMoves) {
  put("stuck.png", testing::EncodePNG(8, 8));
  fs::create_directories(archive_ / "stuck.png" / "in the way");
  auto runs = [] {
    using metrics::RunOutcome;
    return std::vector<uint64_t>{metrics::Runs(RunOutcome::kPublished).Value(),
                                 metrics::Runs(RunOutcome::kFailed).Value(), metrics::Runs(RunOutcome::kNoFile).Value()};
  };
  const std::vector<uint64_t> runsBefore = runs();
  PostingDeps d = deps();
  RunPostingJob(d, job());
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Failed to archive file"}));
  ASSERT_TRUE(relay_.WaitForEvents(1));
  const std::string sent = relay_.Events()[0].id;
  for (int i = 0; i < 2; ++i) {
    RunPostingJob(d, job());
    std::vector<std::string> want = {"Running scheduled post", "Resending pending post", "Failed to archive file"};
    if (i == 1) want.push_back("Gave up archiving file");
    EXPECT_EQ(jobMessages(), want);
  }
  auto gaveUp = entry("Gave up archiving file");
  EXPECT_EQ(gaveUp["level"], "warn");
  EXPECT_EQ(gaveUp["attempts"], 3);
  EXPECT_EQ(gaveUp["file"], (content_ / "stuck.png").string());
  EXPECT_FALSE(pending().has_value());
  auto rows = postRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "published");
  EXPECT_EQ(rows[0][1], sent);
  EXPECT_EQ(rows[1][0], "failed");
  EXPECT_EQ(rows[1][1], "");
  const std::string moveError = entry("Failed to archive file")["error"];
  EXPECT_EQ(rows[1][2], "failed to archive file: " + moveError);
  auto stats = history_->GetBotStats(botID_);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->Posts.Published24h, 1) << "one event, counted once";
  EXPECT_EQ(stats->Posts.Failed24h, 1);

  // Another file is chosen and posted; the given-up one never again.
  put("next.png", testing::EncodePNG(9, 9));
  RunPostingJob(d, job());
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Successfully posted content"}));
  RunPostingJob(d, job());
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Failed to get random file"}));
  EXPECT_EQ(names(content_), std::vector<std::string>{"stuck.png"});
  EXPECT_EQ(names(archive_), (std::vector<std::string>{"next.png", "stuck.png"}));
  ASSERT_EQ(postRows().size(), 3u);

  // A new file under that name is a file of its own: it is posted.
  fs::remove_all(archive_ / "stuck.png");
  testing::WriteFile(content_ / "stuck.png.part", testing::EncodePNG(7, 7));
  fs::rename(content_ / "stuck.png.part", content_ / "stuck.png");
  RunPostingJob(d, job());
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Successfully posted content"}));
  EXPECT_TRUE(names(content_).empty());
  EXPECT_EQ(postRows().size(), 4u);
  // Six runs: five sent their event (three of them the stuck one's), one
  // found nothing; the given-up row is no run of its own.
  const std::vector<uint64_t> runsAfter = runs();
  EXPECT_EQ(runsAfter[0] - runsBefore[0], 5u);
  EXPECT_EQ(runsAfter[1] - runsBefore[1], 0u);
  EXPECT_EQ(runsAfter[2] - runsBefore[2], 1u);
}

// A database made before pending posts counted their failed moves gains the
// counter at start.
TEST(PendingPostsSchema, AnOlderTableGainsTheMoveCounter) {
  TempDir dir;
  auto database = std::move(*db::DB::New((dir / "old.db").string()));
  ASSERT_TRUE(database
                  ->Exec(R"(CREATE TABLE pending_posts (
    bot_id INTEGER NOT NULL,
    content_filename TEXT NOT NULL,
    file_identity TEXT NOT NULL,
    event TEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (bot_id, content_filename)
))")
                  .has_value());
  ASSERT_TRUE(database->Initialize().has_value());
  ASSERT_TRUE(database->Initialize().has_value()) << "a second start changes nothing";
  nostr::Event ev;
  ev.id = std::string(64, 'a');
  ev.pubkey = std::string(64, 'b');
  ev.sig = std::string(128, 'c');
  ev.kind = 1;
  ASSERT_TRUE(RecordPendingPost(*database, 1, "a.png", "1:2:3:4.000000005", ev).has_value());
  EXPECT_EQ(*CountArchiveFailure(*database, 1, "a.png"), 1);
  EXPECT_EQ(*CountArchiveFailure(*database, 1, "a.png"), 2);
  EXPECT_TRUE(CountArchiveFailure(*database, 1, "b.png").error().is(db::kNoRows));
}

// The server's scheduler runs the posting job: RunNow with the stored settings.
TEST_F(PostingJobTest, NewSchedulerRunsThePostingJob) {
  auto s = NewScheduler(deps(), (dir_ / "content").string(), (dir_ / "archive").string());
  put("clip.mp4", std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24) + std::string(100, '\0'));
  ASSERT_TRUE(s->RunNow(botID_).has_value());
  EXPECT_EQ(jobMessages(), (std::vector<std::string>{"Running scheduled post", "Successfully posted content"}));
  ASSERT_TRUE(relay_.WaitForEvents(1));
  EXPECT_EQ(relay_.Events()[0].kind, 21);
  EXPECT_EQ(names(archive_), std::vector<std::string>{"clip.mp4"});
  s->Stop();
}

}  // namespace
}  // namespace orvanta::scheduler
