// The poster and its publish step against a real event builder, relay pool
// and local test relays.
#include "posting/poster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "posting/publisher.h"
#include "support/log_capture.h"
#include "support/test_relay.h"

namespace orvanta::posting {
namespace {

using nostr::Event;
using nostr::Tag;
using nostr::Tags;
using nostr::events::Dimensions;
using orvanta::testing::LogCapture;
using orvanta::testing::RelayMode;
using orvanta::testing::TestRelay;

// The text reappears at the end of the error chain that the Failures test expects for an unknown
// key.
constexpr ErrorCode kNoKey{"key not found"};
constexpr std::string_view kKey = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
const std::string kURL = "https://media.example/abc.jpg";
// Has the length of a SHA-256 in hex but is the hash of nothing: the poster copies it into the x
// entry as given.
const std::string kHash = std::string(64, 'a');

// A real relay pool, publish step and event builder that knows one key.
struct Fixture {
  // The key lookup captures this and reads pubkey each time it is called, so a fixture must stay
  // where it was built. Any public key other than its own fails, which is how a test provokes a
  // signing error.
  Fixture()
      : events([this](const std::string& pub) -> Result<std::string> {
          if (pub == pubkey) return std::string(kKey);
          return Fail(kNoKey);
        }),
        relays(nostr::relay::NewManager(logs.logger())),
        publisher(*relays, logs.logger()),
        poster(events, publisher, logs.logger()) {}

  // A post of the fixture's bot.
  PostRequest request(const std::string& type, const std::string& caption, std::vector<std::string> hashtags,
                      std::optional<Dimensions> size = std::nullopt,
                      std::optional<double> duration = std::nullopt) const {
    // The kind is worked out with KindFor for a bot that posts notes, so type, size and running
    // time decide between 1, 21 and 22. The caption doubles as the alt text. A test that needs
    // another kind overwrites the field afterwards.
    return {.pubkey = pubkey,
            .kind = KindFor(type, 1, size, duration),
            .caption = caption,
            .hashtags = std::move(hashtags),
            .media = {.url = kURL,
                      .type = type,
                      .hash = kHash,
                      .alt = caption,
                      .dimensions = size,
                      .duration = duration}};
  }

  // Members are initialised in this order, not in that of the constructor's list. The pool needs
  // the logger, the publisher needs the pool, and the poster needs the events and the publisher,
  // so moving a member up would hand out something not yet built.
  std::string pubkey = nostr::PublicKeyFromPrivate(kKey).value();
  LogCapture logs;
  nostr::events::EventManager events;
  std::unique_ptr<nostr::relay::Manager> relays;
  Publisher publisher;
  Poster poster;
};

TEST(PosterTest, BuildsEachKindOfPost) {
  // Each row gives the input and the full event expected from it; duration stands last with a
  // default, so that rows without a running time can leave it out.
  struct Case {
    std::string_view name;
    std::string type, caption;
    std::vector<std::string> hashtags;
    std::optional<Dimensions> size;
    int kind;
    std::string content;
    Tags tags;
    std::optional<double> duration = std::nullopt;
  };
  const std::string url = "url " + kURL, x = "x " + kHash;
  // An image's content is the caption, the URL and, after a blank line, the hashtags; a video's
  // content is the caption alone, with title and alt as tags of their own. A known size is
  // appended to the alt text, as in "sunset [1920x1080]". An empty caption gives no alt entry even
  // when the size is known.
  const Case kCases[] = {
      {"image with hashtags", "image/jpeg", "sunset", {"nature", "photo"}, Dimensions{1920, 1080}, 1,
       "sunset\n" + kURL + "\n\n#nature #photo",
       {{"imeta", url, "m image/jpeg", x, "dim 1920x1080", "alt sunset [1920x1080]"}, {"t", "nature"}, {"t", "photo"}}},
      {"video", "video/mp4", "clip", {"nature", "photo"}, std::nullopt, 21, "clip",
       {{"title", "clip"}, {"imeta", url, "m video/mp4", x}, {"alt", "clip"}, {"t", "nature"}, {"t", "photo"}}},
      {"short vertical video: kind 22, size and running time in imeta and as a tag", "video/mp4", "clip", {"v"},
       Dimensions{1080, 1920}, 22, "clip",
       {{"title", "clip"},
        {"imeta", url, "m video/mp4", x, "dim 1080x1920", "duration 29.223"},
        {"duration", "29.223"},
        {"alt", "clip [1080x1920]"},
        {"t", "v"}},
       29.223},
      {"long vertical video stays 21", "video/webm", "talk", {}, Dimensions{720, 1280}, 21, "talk",
       {{"title", "talk"},
        {"imeta", url, "m video/webm", x, "dim 720x1280", "duration 180.5"},
        {"duration", "180.5"},
        {"alt", "talk [720x1280]"}},
       180.5},
      {"image without hashtags", "image/jpeg", "sunset", {}, Dimensions{1920, 1080}, 1, "sunset\n" + kURL,
       {{"imeta", url, "m image/jpeg", x, "dim 1920x1080", "alt sunset [1920x1080]"}}},
      {"hashtags as typed, once hashed; tags lower case", "image/jpeg", "sunset", {"#X", "##y", "x"},
       Dimensions{1920, 1080}, 1, "sunset\n" + kURL + "\n\n#X #y",
       {{"imeta", url, "m image/jpeg", x, "dim 1920x1080", "alt sunset [1920x1080]"}, {"t", "x"}, {"t", "y"}}},
      {"size unknown", "image/avif", "pic", {}, std::nullopt, 1, "pic\n" + kURL,
       {{"imeta", url, "m image/avif", x, "alt pic"}}},
      {"empty caption: the url first", "image/png", "", {"a"}, Dimensions{640, 480}, 1, kURL + "\n\n#a",
       {{"imeta", url, "m image/png", x, "dim 640x480"}, {"t", "a"}}},
      {"audio is other: no hashtags in the content", "audio/mpeg", "song", {"music"}, std::nullopt, 1,
       "song\n" + kURL, {{"imeta", url, "m audio/mpeg", x, "alt song"}, {"t", "music"}}},
      {"type in capitals is other", "IMAGE/JPEG", "sunset", {"n"}, std::nullopt, 1, "sunset\n" + kURL,
       {{"imeta", url, "m IMAGE/JPEG", x, "alt sunset"}, {"t", "n"}}},
  };
  TestRelay relay;
  Fixture f;
  const std::vector<models::Relay> botRelays = {{.URL = relay.URL(), .Read = false, .Write = true}};
  // Relay and fixture are shared by all rows, so n is the running total of events and, at the end,
  // of log lines.
  size_t n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = f.poster.Post(f.request(c.type, c.caption, c.hashtags, c.size, c.duration), botRelays);
    ASSERT_FALSE(out.error.has_value()) << out.error->text();
    // Checked without waiting: once Post returns, the relay must already hold the event. Exactly
    // one more per row also rules out a post that is sent twice.
    ASSERT_EQ(relay.Events().size(), ++n);
    const Event ev = relay.Events().back();
    ASSERT_TRUE(out.event.has_value());
    EXPECT_EQ(out.event->id, ev.id);
    EXPECT_EQ(ev.kind, c.kind);
    EXPECT_EQ(ev.content, c.content);
    EXPECT_EQ(ev.tags, c.tags);
    EXPECT_EQ(ev.pubkey, f.pubkey);
    EXPECT_TRUE(nostr::CheckSignature(ev).value_or(false));
  }
  auto published = f.logs.With("Published content to relays");
  ASSERT_EQ(published.size(), n);
  EXPECT_EQ(published.back()["event_id"], relay.Events().back().id);
  EXPECT_EQ(published.back()["relays"], nlohmann::json::array({relay.URL()}));
}

// The media type is matched by its prefix, and case counts: "video/" with nothing after it is a
// video, while "VIDEO/MP4" falls back to a plain note. A post kind of 20 changes images only, so a
// video stays 21 and any other type stays 1.
TEST(PosterTest, KindAndImageFollowTheMediaType) {
  struct Case {
    std::string_view type;
    int64_t kind;
    int64_t pictureKind;  // for a bot that posts pictures (post kind 20)
    bool image;
  };
  const Case kCases[] = {{"video/mp4", 21, 21, false},
                         {"video/", 21, 21, false},
                         {"image/png", 1, 20, true},
                         {"image/", 1, 20, true},
                         {"VIDEO/MP4", 1, 1, false},
                         {"IMAGE/JPEG", 1, 1, false},
                         {"application/octet-stream", 1, 1, false},
                         {"", 1, 1, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    // Leaving the post kind out must mean the same as passing 1.
    EXPECT_EQ(KindFor(c.type), c.kind);
    EXPECT_EQ(KindFor(c.type, 1), c.kind);
    EXPECT_EQ(KindFor(c.type, 20), c.pictureKind);
    EXPECT_EQ(IsImage(c.type), c.image);
  }
}

// Kind 22 needs a video that is taller than wide and runs 180 seconds or less.
TEST(PosterTest, ShortVideosAreVerticalAndAtMostThreeMinutes) {
  struct Case {
    const char* name;
    std::string_view type;
    std::optional<Dimensions> size;
    std::optional<double> duration;
    int64_t kind;
  };
  // Both limits are tested at the edge: 180 seconds gives 22 and 180.001 gives 21, while 1080x1080
  // is not vertical and gives 21. An unknown size or running time also gives 21, so a video counts
  // as short only when both are known.
  const Case kCases[] = {
      {"vertical, 15 s", "video/mp4", Dimensions{1080, 1920}, 15, 22},
      {"vertical, exactly 3 minutes", "video/mp4", Dimensions{1080, 1920}, 180, 22},
      {"vertical, just over 3 minutes", "video/mp4", Dimensions{1080, 1920}, 180.001, 21},
      {"vertical, running time unknown", "video/mp4", Dimensions{1080, 1920}, std::nullopt, 21},
      {"landscape, 15 s", "video/webm", Dimensions{1920, 1080}, 15, 21},
      {"square, 15 s", "video/mp4", Dimensions{1080, 1080}, 15, 21},
      {"size unknown, 15 s", "video/mp4", std::nullopt, 15, 21},
      {"a vertical image stays a note", "image/jpeg", Dimensions{1080, 1920}, 15, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindFor(c.type, 1, c.size, c.duration), c.kind);
  }
}

TEST(PosterTest, Failures) {
  TestRelay refusing(RelayMode::kRefuse, "blocked");
  Fixture f;
  struct Case {
    std::string_view name;
    std::string pubkey;
    int64_t kind;
    std::vector<models::Relay> relays;
    std::string error;
  };
  const std::vector<models::Relay> refusingRelays = {{.URL = refusing.URL(), .Read = false, .Write = true}};
  // The start of each error names the stage that failed, creating or publishing. In the first and
  // last rows the event is built and signed before the publish fails, so the outcome holds it
  // despite the error; in the other two there is no event.
  const Case kCases[] = {
      {"no write relays", f.pubkey, 21, {{.URL = refusing.URL(), .Read = true, .Write = false}},
       "failed to publish event: no write relays configured"},
      {"unknown key", "beef", 21, refusingRelays, "failed to create event: failed to get private key: key not found"},
      {"a kind the poster does not build", f.pubkey, 30023, refusingRelays,
       "failed to create event: unsupported post kind"},
      {"every relay refuses", f.pubkey, 21, refusingRelays,
       "failed to publish event: failed to publish event to any relay"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts from a request that would work and changes only the key and the kind, so each failure
    // has a single cause.
    PostRequest req = f.request("video/mp4", "clip", {});
    req.pubkey = c.pubkey;
    req.kind = c.kind;
    bool sawEvent = false;
    auto out = f.poster.Post(req, c.relays, [&](const Event&) { sawEvent = true; });
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->text(), c.error);
    EXPECT_EQ(out.event.has_value(), sawEvent) << "the hook sees exactly the events that were built";
  }
  // The relay records events that it refuses. Of the four rows only the last gets as far as
  // sending: the first has no write relay, and the middle two build nothing to send.
  EXPECT_EQ(refusing.Events().size(), 1u);
  EXPECT_EQ(f.logs.Count("Published content to relays"), 0u);
}

// The outcome names every relay's receipt; the hook sees the event before
// any relay does; a resend publishes that same event again.
TEST(PosterTest, DetailedOutcomeAndResend) {
  TestRelay ok, no(RelayMode::kRefuse, "rate-limited: slow down");
  Fixture f;
  const std::vector<models::Relay> botRelays = {{.URL = ok.URL(), .Read = false, .Write = true},
                                                {.URL = no.URL(), .Read = false, .Write = true}};

  // 99 is a value the hook cannot produce here. Had this started at 0, the check below would pass
  // even if the hook never ran.
  size_t seenByRelays = 99;
  auto out = f.poster.Post(f.request("image/jpeg", "sunset", {}), botRelays,
                           [&](const Event&) { seenByRelays = ok.Events().size() + no.Events().size(); });
  // One relay that accepts makes the post a success; the refusal shows only in that relay's
  // receipt.
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(seenByRelays, 0u);
  ASSERT_TRUE(out.event.has_value());
  EXPECT_EQ(out.event->id, ok.Events().at(0).id);
  ASSERT_EQ(out.relays.size(), 2u);
  // Looked up by URL, so the order of the receipts does not matter.
  std::map<std::string, nostr::relay::RelayResult> byURL;
  for (auto& r : out.relays) byURL[r.url] = r;
  EXPECT_TRUE(byURL[ok.URL()].accepted);
  EXPECT_EQ(byURL[no.URL()].message, "msg: rate-limited: slow down");

  // Resend takes the finished event and needs neither the request nor the key. An event's id
  // covers its creation time, so building the post anew could give a different id, and relays
  // would then hold two posts instead of one.
  auto again = f.poster.Resend(*out.event, botRelays);
  EXPECT_FALSE(again.error.has_value());
  ASSERT_TRUE(again.event.has_value());
  EXPECT_EQ(again.event->id, out.event->id);
  EXPECT_EQ(again.relays.size(), 2u);
  ASSERT_EQ(ok.Events().size(), 2u);
  EXPECT_EQ(ok.Events().at(1).id, out.event->id);
  // A resend is logged like a first publish, so the two calls leave two lines.
  EXPECT_EQ(f.logs.Count("Published content to relays"), 2u);
}

// The publish step reaches the bot's write relays and nothing else: one that
// cannot be reached is a warning and a receipt of its own, the pool keeps the
// connections, and the next bot's publish goes to its own list alone.
TEST(PublisherTest, PublishesToTheBotsWriteRelaysOnly) {
  TestRelay readWrite, writeOnly, readOnly, other;
  Fixture f;
  // Of the five entries, four are for writing, and two of those differ only by a trailing slash.
  // That leaves three relays to try: two that accept and one that cannot be reached, hence three
  // results and two accepted URLs below.
  const std::vector<models::Relay> botRelays = {
      {.URL = readWrite.URL(), .Read = true, .Write = true},
      {.URL = writeOnly.URL(), .Read = false, .Write = true},
      {.URL = readOnly.URL(), .Read = true, .Write = false},
      {.URL = "ws://127.0.0.1:1", .Read = false, .Write = true},
      {.URL = readWrite.URL() + "/", .Read = false, .Write = true},  // the same relay again
  };
  auto ev = f.events.CreateAndSignTextNoteEvent(f.pubkey, "hello", {});
  ASSERT_TRUE(ev.has_value());
  auto results = f.publisher.Publish(botRelays, *ev);
  ASSERT_TRUE(results.has_value()) << results.error().text();
  auto accepted = nostr::relay::AcceptedURLs(*results);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->size(), 2u);
  ASSERT_EQ(results->size(), 3u);
  // The relay that could not be reached comes first in the results, ahead of those the event was
  // sent to.
  EXPECT_EQ(results->front().url, "ws://127.0.0.1:1");
  EXPECT_THAT(results->front().message,
              ::testing::StartsWith("failed to connect to relay ws://127.0.0.1:1: connect 127.0.0.1:1: "));
  // The failed relay is not kept in the pool, and the URL with the trailing slash has no entry of
  // its own.
  EXPECT_EQ(f.relays->URLs(), (std::vector<std::string>{readWrite.URL(), writeOnly.URL()}));
  EXPECT_EQ(readWrite.Events().size(), 1u);
  // The repeated entry must neither open a second connection nor deliver the event twice.
  EXPECT_EQ(readWrite.Connections(), 1u);
  EXPECT_TRUE(readOnly.Events().empty());
  auto warnings = f.logs.With("Failed to add relay");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["url"], "ws://127.0.0.1:1");

  // Another bot's list: the connections in the pool are not its relays.
  auto theirs = f.publisher.Publish({{.URL = other.URL(), .Read = true, .Write = true}}, *ev);
  ASSERT_TRUE(theirs.has_value());
  ASSERT_EQ(theirs->size(), 1u);
  EXPECT_EQ(theirs->front().url, other.URL());
  EXPECT_EQ(readWrite.Events().size(), 1u);
  EXPECT_EQ(writeOnly.Events().size(), 1u);

  // No write relay of its own: nobody is reached.
  auto none = f.publisher.Publish({{.URL = readOnly.URL(), .Read = true, .Write = false}}, *ev);
  ASSERT_FALSE(none.has_value());
  // The error is compared by its code and not by its text, so callers can tell an empty write list
  // from relays that refused. The connections still open in the pool do not stand in for a missing
  // write relay.
  EXPECT_TRUE(none.error().is(nostr::relay::kNoWriteRelays));
  EXPECT_EQ(readWrite.Events().size(), 1u);
  EXPECT_EQ(other.Events().size(), 1u);
}

}  // namespace
}  // namespace orvanta::posting
