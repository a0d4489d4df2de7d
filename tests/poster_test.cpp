#include "nostr/poster/poster.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "media/prepare/manager.h"
#include "support/process.h"
#include "support/test_relay.h"

namespace orvanta::nostr::poster {
namespace {

using orvanta::testing::RelayMode;
using orvanta::testing::TestRelay;

constexpr ErrorCode kNoKey{"key not found"};
constexpr std::string_view kKey = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
const std::string kURL = "https://media.example/abc.jpg";
const std::string kHash = std::string(64, 'a');

// A real relay pool and event builder; a stand-in for the media preparer
// that knows a few files and records what it was asked.
struct Fixture {
  Fixture()
      : logger(log),
        events([this](const std::string& pub) -> Result<std::string> {
          if (pub == pubkey) return std::string(kKey);
          return Fail(kNoKey);
        }),
        relays(relay::NewManager(logger)),
        poster(NewPoster(events, *relays, [this](const std::string& path) { return dims(path); }, &logger)) {}

  Result<ImageDimensions> dims(const std::string& path) {
    std::lock_guard l(mu);
    asked.push_back(path);
    if (auto it = sizes.find(path); it != sizes.end()) return it->second;
    return Fail("unsupported image format: .avif");
  }
  std::string logs() {
    logger.Flush();
    return log.str();
  }

  std::string pubkey = PublicKeyFromPrivate(kKey).value();
  std::ostringstream log;
  Logger logger;
  events::EventManager events;
  std::unique_ptr<relay::Manager> relays;
  std::unique_ptr<Poster> poster;
  std::mutex mu;
  std::map<std::string, ImageDimensions> sizes = {{"content/sunset.jpg", {1920, 1080}},
                                                   {"content/photo.final.png", {640, 480}},
                                                   {"dir/.jpg", {10, 10}}};
  std::vector<std::string> asked;
};

TEST(PosterTest, BuildsEachKindOfPost) {
  struct Case {
    std::string_view name;
    std::string path, type, caption;
    std::vector<std::string> hashtags;
    int kind;
    std::string content;
    Tags tags;
    bool asksForSize;
  };
  const std::string url = "url " + kURL, x = "x " + kHash;
  const Case kCases[] = {
      {"image with hashtags", "content/sunset.jpg", "image/jpeg", "sunset", {"nature", "photo"}, 1,
       "sunset\n\n#nature #photo",
       {{"imeta", url, "m image/jpeg", x, "alt sunset [1920x1080]"}, {"t", "nature"}, {"t", "photo"}}, true},
      {"video", "content/clip.mp4", "video/mp4", "clip", {"nature", "photo"}, 21, "clip",
       {{"title", "clip"}, {"imeta", url, "m video/mp4", x}, {"alt", "clip"}, {"t", "nature"}, {"t", "photo"}},
       false},
      {"image without hashtags", "content/sunset.jpg", "image/jpeg", "sunset", {}, 1, "sunset",
       {{"imeta", url, "m image/jpeg", x, "alt sunset [1920x1080]"}}, true},
      {"hashtag written with #", "content/sunset.jpg", "image/jpeg", "sunset", {"#x"}, 1, "sunset\n\n##x",
       {{"imeta", url, "m image/jpeg", x, "alt sunset [1920x1080]"}, {"t", "#x"}}, true},
      {"size unknown", "content/pic.avif", "image/avif", "pic", {}, 1, "pic",
       {{"imeta", url, "m image/avif", x, "alt pic"}}, true},
      {"empty caption, alt from the file name", "content/photo.final.png", "image/png", "", {"a"}, 1, "\n\n#a",
       {{"imeta", url, "m image/png", x, "alt photo.final [640x480]"}, {"t", "a"}}, true},
      {"empty caption and empty name", "dir/.jpg", "image/jpeg", "", {}, 1, "", {{"imeta", url, "m image/jpeg", x}},
       true},
      {"audio is other", "content/song.mp3", "audio/mpeg", "song", {"music"}, 1, "song",
       {{"imeta", url, "m audio/mpeg", x, "alt song"}, {"t", "music"}}, false},
      {"type in capitals is other", "content/sunset.jpg", "IMAGE/JPEG", "sunset", {"n"}, 1, "sunset",
       {{"imeta", url, "m IMAGE/JPEG", x, "alt sunset"}, {"t", "n"}}, false},
  };
  TestRelay relay;
  Fixture f;
  ASSERT_TRUE(f.relays->AddRelay(relay.URL(), false, true).has_value());
  size_t n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    f.asked.clear();
    auto st = f.poster->PostContent(f.pubkey, c.path, c.type, kURL, kHash, c.caption, c.hashtags);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    ASSERT_EQ(relay.Events().size(), ++n);
    const Event ev = relay.Events().back();
    EXPECT_EQ(ev.kind, c.kind);
    EXPECT_EQ(ev.content, c.content);
    EXPECT_EQ(ev.tags, c.tags);
    EXPECT_EQ(ev.pubkey, f.pubkey);
    EXPECT_TRUE(CheckSignature(ev).value_or(false));
    EXPECT_EQ(f.asked, c.asksForSize ? std::vector<std::string>{c.path} : std::vector<std::string>{});
  }
  std::string logs = f.logs();
  EXPECT_NE(logs.find("\"msg\":\"Failed to get image dimensions, continuing anyway\",\"file\":\"content/pic.avif\","
                      "\"error\":\"unsupported image format: .avif\""),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("\"msg\":\"Published content to relays\",\"event_id\":\"" + relay.Events().back().id +
                      "\",\"relays\":[\"" + relay.URL() + "\"]"),
            std::string::npos)
      << logs;
}

TEST(PosterTest, Failures) {
  TestRelay refusing(RelayMode::kRefuse, "blocked");
  Fixture f;
  struct Case {
    std::string_view name;
    std::string pubkey;
    bool withRelay;
    std::string error;
  };
  const Case kCases[] = {
      {"empty pool", f.pubkey, false, "failed to publish event: no write relays configured"},
      {"unknown key", "beef", false, "failed to create event: failed to get private key: key not found"},
      {"every relay refuses", f.pubkey, true, "failed to publish event: failed to publish event to any relay"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.withRelay) {
      ASSERT_TRUE(f.relays->AddRelay(refusing.URL(), false, true).has_value());
    }
    auto st = f.poster->PostContent(c.pubkey, "content/clip.mp4", "video/mp4", kURL, "", "clip", {});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
  }
  EXPECT_EQ(refusing.Events().size(), 1u);
}

TEST(PosterTest, DetailedOutcomeAndTheContentPosterFunction) {
  TestRelay ok, no(RelayMode::kRefuse, "rate-limited: slow down");
  Fixture f;
  ASSERT_TRUE(f.relays->AddRelay(ok.URL(), false, true).has_value());
  ASSERT_TRUE(f.relays->AddRelay(no.URL(), false, true).has_value());

  auto out = f.poster->PostContentDetailed(f.pubkey, "content/sunset.jpg", "image/jpeg", kURL, kHash, "sunset", {});
  EXPECT_FALSE(out.error.has_value());
  ASSERT_TRUE(out.event.has_value());
  EXPECT_EQ(out.event->id, ok.Events().at(0).id);
  ASSERT_EQ(out.relays.size(), 2u);
  std::map<std::string, relay::RelayResult> byURL;
  for (auto& r : out.relays) byURL[r.url] = r;
  EXPECT_TRUE(byURL[ok.URL()].accepted);
  EXPECT_EQ(byURL[no.URL()].message, "msg: rate-limited: slow down");

  ContentPoster post = CreatePostContentFunc(f.events, *f.relays, nullptr, &f.logger);
  ASSERT_TRUE(post(f.pubkey, "content/clip.mp4", "video/mp4", kURL, kHash, "clip", {"x"}).has_value());
  EXPECT_EQ(ok.Events().at(1).kind, 21);
  EXPECT_EQ(ok.Events().at(1).tags.back(), (Tag{"t", "x"}));
}

TEST(PosterTest, RealMediaPreparer) {
  orvanta::testing::TempDir dir;
  // The classic 43-byte 1x1 GIF, and an AVIF the preparer cannot read.
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00"
                        "\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
                        43);
  orvanta::testing::WriteFile(dir / "dot.gif", gif);
  orvanta::testing::WriteFile(dir / "pic.avif", "not decoded");
  TestRelay relay;
  Fixture f;
  auto prep = media::prepare::NewManager(f.logger);
  ContentPoster post = CreatePostContentFunc(f.events, *f.relays, *prep, &f.logger);
  ASSERT_TRUE(f.relays->AddRelay(relay.URL(), false, true).has_value());

  ASSERT_TRUE(post(f.pubkey, (dir / "dot.gif").string(), "image/gif", kURL, "", "dot", {}).has_value());
  ASSERT_TRUE(post(f.pubkey, (dir / "pic.avif").string(), "image/avif", kURL, "", "pic", {}).has_value());
  ASSERT_EQ(relay.Events().size(), 2u);
  EXPECT_EQ(relay.Events()[0].tags.at(0), (Tag{"imeta", "url " + kURL, "m image/gif", "alt dot [1x1]"}));
  EXPECT_EQ(relay.Events()[1].tags.at(0), (Tag{"imeta", "url " + kURL, "m image/avif", "alt pic"}));
  EXPECT_NE(f.logs().find("\"error\":\"unsupported image format: .avif\""), std::string::npos);
}

}  // namespace
}  // namespace orvanta::nostr::poster
