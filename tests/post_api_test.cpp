// Manual posts and profile publishing over real HTTP against an in-process
// server and local test relays: the validation order, kind 1 and kind 20
// events as the relay receives them, the picture URL a kind 20 needs, what a
// picture the media-server route just stored carries, which of the bot's
// relays enter the shared pool, and the publish failures.
#include <map>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nostr/event.h"
#include "support/api_server.h"
#include "support/test_images.h"
#include "support/test_media_server.h"
#include "support/test_relay.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// Two separate users: the first owns the bot that the tests create, while the second can obtain a
// token of its own but has no claim to that bot.
constexpr const char* kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
constexpr const char* kOtherKey = "c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c7";

// A ws:// URL on which nothing listens.
std::string deadRelayURL() { return "ws://127.0.0.1:" + std::to_string(testing::FreePort()); }

// Gives each test one owner with one bot, whose only relay is a local one used for both reading
// and writing. The server is reached through HTTP requests alone, apart from a few direct looks at
// its log, its pool and its bots.
class PostAPI : public ::testing::Test {
 protected:
  // The server is built here and not in SetUp, so a derived fixture that needs other settings has
  // to pass them through this constructor.
  explicit PostAPI(testing::ApiServerOptions options = {}) : server_(std::move(options)) {}
  // The order matters: the bot needs the token, and the relay and key requests need the bot's id.
  // Setting the relays makes the server send a kind 10002 relay list, so a test body starts with
  // one event already at relay_.
  void SetUp() override {
    token_ = server_.Token(kOwnerKey);
    id_ = server_.CreateBot(token_);
    // Every later URL contains the id. A fatal failure in SetUp makes GoogleTest skip the test
    // body, so no test runs against a bot that does not exist.
    ASSERT_GT(id_, 0);
    setRelays(Json::array({{{"url", relay_.URL()}, {"read", true}, {"write", true}}}));
    pubkey_ = Json::parse(server_.Request("GET", "/api/bots/" + std::to_string(id_), token_).body)["pubkey"];
  }
  void setRelays(const Json& relays) {
    // ASSERT leaves only this helper. When SetUp calls it, the test body is skipped after a
    // failure, but a test that calls it directly goes on to its next statement.
    ASSERT_EQ(server_.Request("PUT", "/api/bots/" + std::to_string(id_) + "/relays", token_, relays.dump()).status,
              200);
    // The change causes a relay-list event of its own. It has to be out before a test counts
    // events or takes the newest one, or it could be mistaken for the post.
    server_.Bots().WaitForRelayLists();
  }
  testing::HttpResponse post(const Json& body) { return postText(body.dump()); }
  // Takes raw text, so that a test can send bodies that no Json value could produce, such as
  // "kind=1".
  testing::HttpResponse postText(std::string_view body) {
    return server_.Request("POST", "/api/bots/" + std::to_string(id_) + "/post", token_, body);
  }
  // The last event the relay received.
  nostr::Event received(size_t n) {
    // n is only how many events to wait for; what comes back is the newest event, whatever its
    // position. EXPECT is used because ASSERT cannot stand in a function that returns a value. If
    // nothing arrived, an empty event is returned, since back() on an empty vector is undefined.
    EXPECT_TRUE(relay_.WaitForEvents(n));
    auto events = relay_.Events();
    return events.empty() ? nostr::Event{} : events.back();
  }

  // Declared before server_, so it is destroyed after it: the server shuts down while the relay it
  // may be connected to still exists.
  testing::TestRelay relay_;
  testing::ApiServer server_;
  std::string token_;
  int64_t id_ = 0;
  std::string pubkey_;
};

TEST_F(PostAPI, ValidationOrder) {
  // Several bodies break two rules at once, and the answer shows which check runs first. Kind 6
  // without a title is reported as unsupported, so the kind is checked before the title. Kind 20
  // with content "x" lacks both title and URL and is told about the title, so the URL is checked
  // last. Kind 0 is answered like a missing kind, not like an unsupported one.
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  } const kCases[] = {
      {"kind 0", R"({"kind":0,"content":"x"})", 400, R"({"error":"Invalid request"})"},
      {"no kind", R"({"content":"x"})", 400, R"({"error":"Invalid request"})"},
      {"kind as text", R"({"kind":"1","content":"x"})", 400, R"({"error":"Invalid request"})"},
      {"fractional kind", R"({"kind":1.5,"content":"x"})", 400, R"({"error":"Invalid request"})"},
      {"no content", R"({"kind":1})", 400, R"({"error":"Invalid request"})"},
      {"empty content", R"({"kind":1,"content":""})", 400, R"({"error":"Invalid request"})"},
      {"hashtags as text", R"({"kind":1,"content":"x","hashtags":"a"})", 400, R"({"error":"Invalid request"})"},
      {"hashtag number", R"({"kind":1,"content":"x","hashtags":[1]})", 400, R"({"error":"Invalid request"})"},
      {"not JSON", "kind=1", 400, R"({"error":"Invalid request"})"},
      {"array", "[1]", 400, R"({"error":"Invalid request"})"},
      {"unsupported kind before the title check", R"({"kind":6,"content":"x"})", 400,
       R"({"error":"Unsupported post kind"})"},
      {"picture without title", R"({"kind":20,"content":"x"})", 400,
       R"({"error":"Title is required for picture posts"})"},
      {"picture without an image URL", R"({"kind":20,"title":"t","content":" words only ","hashtags":["x"]})", 400,
       R"({"error":"A picture post needs an image URL"})"},
      {"picture whose URL is no http(s) one", R"({"kind":20,"title":"t","content":"ftp://i.example/a.jpg"})", 400,
       R"({"error":"A picture post needs an image URL"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = postText(c.body);
    EXPECT_EQ(res.status, c.status);
    // Answers are compared byte for byte, so a change in wording, spacing or key order fails here.
    EXPECT_EQ(res.body, c.answer);
  }
  // The owner check comes before the body.
  const std::string other = server_.Token(kOtherKey);
  // The valid body matters as much as the broken one: both get the same 404, so another user's bot
  // is answered as if there were none, whatever is sent.
  for (std::string_view body : {"kind=1", R"({"kind":1,"content":"x"})"}) {
    auto res = server_.Request("POST", "/api/bots/" + std::to_string(id_) + "/post", other, body);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, R"({"error":"Bot not found"})");
  }
  // The body is broken here too, yet the answer is about the id, so the id in the path is parsed
  // before the body is read.
  auto res = server_.Request("POST", "/api/bots/x/post", token_, "kind=1");
  EXPECT_EQ(res.body, R"({"error":"Invalid bot ID"})");
  // No post: only the relay list that the fixture's relay change sent.
  ASSERT_EQ(relay_.Events().size(), 1u);
  EXPECT_EQ(relay_.Events()[0].kind, 10002);
  // Requests turned down for what the caller sent must not show up as errors in the server's log.
  EXPECT_THAT(server_.Log(), Not(HasSubstr(R"("level":"error")")));
}

// A kind 1 post leaves the text alone: outer spaces stay, the picture URL gives no imeta tag and
// "#tag" in the text gives no t tag. Only the hashtags array makes tags, and title and alt are
// accepted but ignored.
TEST_F(PostAPI, TextNote) {
  auto res = post({{"kind", 1}, {"content", "  hello https://a.example/x.jpg #tag  "}, {"hashtags", {"a", "b"}},
                   {"title", "unused"}, {"alt", "unused"}});
  ASSERT_EQ(res.status, 200) << res.body;
  nostr::Event ev = received(1);
  // The id in the answer is checked against the event that the relay holds, so the caller is told
  // the id of what was really delivered.
  EXPECT_EQ(res.body, R"({"event_id":")" + ev.id + R"(","message":"Post published successfully","relays":[")" +
                          relay_.URL() + R"("]})");
  EXPECT_EQ(ev.kind, 1);
  EXPECT_EQ(ev.pubkey, pubkey_);
  EXPECT_EQ(ev.content, "  hello https://a.example/x.jpg #tag  ");
  EXPECT_EQ(ev.tags, (nostr::Tags{{"t", "a"}, {"t", "b"}}));
  EXPECT_TRUE(nostr::CheckSignature(ev).value_or(false));

  // Leaving hashtags out is allowed, unlike giving them as text or as numbers, which
  // ValidationOrder expects to be rejected.
  ASSERT_EQ(post({{"kind", 1}, {"content", "no tags"}}).status, 200);
  EXPECT_TRUE(received(2).tags.empty());

  // The owner's hashtags become lower-case t tags, each once; the text stays
  // as written.
  ASSERT_EQ(post({{"kind", 1}, {"content", "#Nature walk"}, {"hashtags", {"#Nature", "nature", "##Photo", ""}}}).status,
            200);
  ev = received(3);
  EXPECT_EQ(ev.content, "#Nature walk");
  // Traced: "#Nature" becomes nature, "nature" is then a duplicate and is dropped, "##Photo" loses
  // both signs and becomes photo, and the empty string gives no tag.
  EXPECT_EQ(ev.tags, (nostr::Tags{{"t", "nature"}, {"t", "photo"}}));
}

TEST_F(PostAPI, PictureFromTheFirstURL) {
  auto res = post({{"kind", 20},
                   {"title", "Harbour"},
                   {"alt", "boats at dusk"},
                   {"content", "Look https://img.example/h.PNG and https://other.example/page twice https://img.example/h.PNG"},
                   {"hashtags", {"sea"}}});
  ASSERT_EQ(res.status, 200) << res.body;
  nostr::Event ev = received(1);
  EXPECT_EQ(ev.kind, 20);
  EXPECT_EQ(ev.pubkey, pubkey_);
  // Both occurrences of the first URL are cut out, while the second URL stays as plain text. The
  // spaces on either side of the first cut remain, hence two after "Look"; the space left at the
  // end is trimmed.
  EXPECT_EQ(ev.content, "Look  and https://other.example/page twice");
  EXPECT_EQ(ev.tags, (nostr::Tags{{"title", "Harbour"},
                                  {"imeta", "url https://img.example/h.PNG", "alt boats at dusk"},
                                  {"t", "sea"}}));

  // The URL's ending says nothing of what the server holds: no m from it.
  size_t n = 1;
  // Endings in either case, one with a query and one with no ending at all must give the same
  // tags. "#Sea" and "sea" also collapse into a single t tag.
  for (std::string url : {"https://i.example/a.jpg", "https://i.example/a.PNG", "https://i.example/a.png?size=large",
                          "http://i.example/a"}) {
    SCOPED_TRACE(url);
    ASSERT_EQ(post({{"kind", 20}, {"title", "t"}, {"content", url}, {"hashtags", {"#Sea", "sea"}}}).status, 200);
    ev = received(++n);
    // A post that is nothing but a URL ends up with empty content and is still published. The rule
    // against empty content applies to the request, not to the text that remains after the URL is
    // removed.
    EXPECT_EQ(ev.content, "");
    EXPECT_EQ(ev.tags, (nostr::Tags{{"title", "t"}, {"imeta", "url " + url}, {"t", "sea"}}));
  }
}

// The test media servers are on loopback: the operator allows that here.
class PicturePostAPI : public PostAPI {
 protected:
  PicturePostAPI() : PostAPI(allowingPrivateAddresses()) {}
  // Static because it runs while the arguments for the base constructor are evaluated, before any
  // part of this object exists.
  static testing::ApiServerOptions allowingPrivateAddresses() {
    testing::ApiServerOptions options;
    options.allowPrivateMediaAddresses = true;
    return options;
  }
  void SetUp() override {
    // The base must run first, because the content directory is named after the bot's id, which is
    // 0 until then.
    PostAPI::SetUp();
    std::filesystem::create_directories(server_.ContentDir(id_));
    testing::WriteFile(server_.ContentDir(id_) / "harbour.png", png_);
  }
  // The URL the media-server route answers for harbour.png sent to `server`.
  std::string upload(int64_t bot, std::string_view service, const std::string& server) {
    auto res = server_.Request("POST", "/api/content/" + std::to_string(bot) + "/uploadToMediaServer", token_,
                               Json{{"filename", "harbour.png"}, {"service", service}, {"serverURL", server}}.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    // A missing url gives an empty string instead of an exception, which is why callers assert
    // that the result is not empty before they post it.
    return Json::parse(res.body).value("url", "");
  }

  // The picture is 3 by 2 pixels. That is where "dim 3x2" in the expected tags comes from when the
  // media server states no size of its own.
  const std::string png_ = testing::EncodePNG(3, 2);
  testing::TestMediaServer reencoding_{testing::NIP96Handler({.reencode = true})};
  testing::TestMediaServer nip96_{testing::NIP96Handler()};
  testing::TestMediaServer blossom_{testing::BlossomHandler()};
};

TEST_F(PicturePostAPI, AnUploadedPictureCarriesWhatTheServerStored) {
  const std::string sent = testing::Sha256Hex(png_);
  const std::string webp = testing::NIP96Reencoded(png_);
  const std::string served = testing::Sha256Hex(webp);
  // The re-encoding server reports 1024x768 although the file is 3x2, which proves that the
  // server's answer wins over the local file. The size in pixels is also appended to the alt text
  // in brackets. The last two fields are expected a second time, as m and x tags of the event
  // itself.
  struct Case {
    std::string name, service;
    const testing::TestMediaServer& server;
    // The imeta entries after url, with the m and x tags that follow it.
    std::vector<std::string> imeta;
    std::string type, hash;
  } const kCases[] = {
      // Everything as the server answered: its WebP, not the PNG sent.
      {"re-encoding NIP-96",
       "nip94",
       reencoding_,
       {"m image/webp", "x " + served, "ox " + sent, "dim 1024x768", "blurhash LEHV6nWB2yk8pyo0adR*.7kCMdnj",
        "size " + std::to_string(webp.size()), "alt boats [1024x768]"},
       "image/webp",
       served},
      // The answer names no type nor size: the file's sniffed type and its
      // header's size fill in.
      {"NIP-96 storing as sent",
       "nip94",
       nip96_,
       {"m image/png", "x " + sent, "ox " + sent, "dim 3x2", "alt boats [3x2]"},
       "image/png",
       sent},
      {"Blossom",
       "blossom",
       blossom_,
       {"m image/png", "x " + sent, "dim 3x2", "size " + std::to_string(png_.size()), "alt boats [3x2]"},
       "image/png",
       sent},
  };
  // Starts at 1 for the relay list sent during SetUp, so the first post is awaited as event 2.
  size_t n = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string url = upload(id_, c.service, c.server.URL("/upload"));
    ASSERT_FALSE(url.empty());
    ASSERT_EQ(post({{"kind", 20}, {"title", "Harbour"}, {"alt", "boats"}, {"content", "At dusk " + url}}).status, 200);
    const nostr::Event ev = received(++n);
    nostr::Tag imeta = {"imeta", "url " + url};
    imeta.insert(imeta.end(), c.imeta.begin(), c.imeta.end());
    EXPECT_EQ(ev.content, "At dusk");
    EXPECT_EQ(ev.tags, (nostr::Tags{{"title", "Harbour"}, imeta, {"m", c.type}, {"x", c.hash}}));
  }
}

TEST_F(PicturePostAPI, OtherURLsCarryOnlyThemselves) {
  const std::string url = upload(id_, "nip94", reencoding_.URL("/upload"));
  ASSERT_FALSE(url.empty());
  // The second bot has the same owner, so the token is valid for it and the post succeeds. What
  // keeps the details out is that the upload belongs to the other bot.
  const int64_t other = server_.CreateBot(token_, "other");
  const std::string otherBot = "/api/bots/" + std::to_string(other);
  ASSERT_EQ(server_.Request("PUT", otherBot + "/relays", token_,
                            Json::array({{{"url", relay_.URL()}, {"read", true}, {"write", true}}}).dump())
                .status,
            200);
  server_.Bots().WaitForRelayLists();
  // Read from the relay instead of assumed, because setting the second bot's relays sends to this
  // relay as well.
  size_t n = relay_.Events().size();
  struct Case {
    std::string name;
    int64_t bot;
    std::string url;
  } const kCases[] = {
      {"another bot's upload", other, url},
      {"a URL the server did not return", id_, url + "?w=100"},
      {"another file of the same server", id_, reencoding_.URL("/media/" + std::string(64, 'a') + ".webp")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = server_.Request("POST", "/api/bots/" + std::to_string(c.bot) + "/post", token_,
                               Json{{"kind", 20}, {"title", "t"}, {"content", c.url}}.dump());
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(received(++n).tags, (nostr::Tags{{"title", "t"}, {"imeta", "url " + c.url}}));
  }
}

TEST_F(PostAPI, WriteRelaysEnterThePool) {
  testing::TestRelay readOnly;
  const std::string dead = deadRelayURL();
  // One relay for reading only, one that cannot be reached and one that works. A single relay that
  // accepts is enough for status 200, and the answer lists just that one.
  setRelays(Json::array({{{"url", readOnly.URL()}, {"read", true}, {"write", false}},
                         {{"url", dead}, {"read", false}, {"write", true}},
                         {{"url", relay_.URL()}, {"read", false}, {"write", true}}}));
  auto res = post({{"kind", 1}, {"content", "x"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Json::parse(res.body)["relays"], Json::array({relay_.URL()}));
  EXPECT_EQ(server_.RelayPool().URLs(), std::vector<std::string>{relay_.URL()});
  // The read-only relay is not even sent the relay list that setRelays caused, so it sees no event
  // at all.
  EXPECT_TRUE(readOnly.Events().empty());
  EXPECT_THAT(server_.Log(), HasSubstr(R"("msg":"Failed to add relay","url":")" + dead + "\""));
}

TEST_F(PostAPI, PublishFailures) {
  // The relay says no.
  relay_.SetMode(testing::RelayMode::kRefuse, "blocked: spam");
  auto res = post({{"kind", 1}, {"content", "x"}});
  EXPECT_EQ(res.status, 500);
  // The relay's own words, "blocked: spam", are not passed on; the caller gets the general reason.
  EXPECT_EQ(res.body, R"({"error":"Failed to publish post: failed to publish event to any relay"})");
  EXPECT_THAT(server_.Log(), HasSubstr(R"("msg":"Failed to publish event")"));
}

// Asked for receipts, the answer names a relay that refused the profile with
// its words, beside the one that took it; the publish still succeeds.
TEST_F(PostAPI, PublishProfileNamesTheRelaysThatRefused) {
  testing::TestRelay refusing;
  refusing.SetMode(testing::RelayMode::kRefuse, "blocked: not on the list");
  setRelays(Json::array({{{"url", relay_.URL()}, {"read", true}, {"write", true}},
                         {{"url", refusing.URL()}, {"read", false}, {"write", true}}}));
  auto res = server_.Request("POST", "/api/bots/" + std::to_string(id_) + "/profile/publish?receipts=true", token_);
  ASSERT_EQ(res.status, 200) << res.body;
  Json answer = Json::parse(res.body);
  EXPECT_EQ(answer["message"], "Profile published successfully");
  std::map<std::string, std::pair<bool, std::string>> receipts;
  // Keyed by URL, so the check does not depend on the order in which the receipts are listed.
  for (const Json& r : answer["relays"]) receipts[r["url"]] = {r["accepted"], r["message"]};
  EXPECT_EQ(receipts, (std::map<std::string, std::pair<bool, std::string>>{
                          {relay_.URL(), {true, ""}}, {refusing.URL(), {false, "msg: blocked: not on the list"}}}));
}

// Does without the fixture, which would give the bot a relay. The empty list is sent explicitly,
// so the result does not hang on what a new bot starts with.
TEST(PostAPIPool, NoWriteRelayAnywhere) {
  testing::ApiServer server;
  const std::string token = server.Token(kOwnerKey);
  const int64_t id = server.CreateBot(token);
  const std::string bot = "/api/bots/" + std::to_string(id);
  ASSERT_EQ(server.Request("PUT", bot + "/relays", token, "[]").status, 200);
  auto res = server.Request("POST", bot + "/post", token, R"({"kind":1,"content":"x"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"Failed to publish post: no write relays configured"})");

  res = server.Request("POST", bot + "/profile/publish", token);
  EXPECT_EQ(res.status, 500);
  // Unlike the post route, this answer does not give the cause; it is found only in the log, which
  // is checked next.
  EXPECT_EQ(res.body, R"({"error":"Failed to publish profile"})");
  EXPECT_THAT(server.Log(), HasSubstr(R"("msg":"Failed to publish bot profile","error":"failed to publish profile: no write relays configured")"));
}

TEST_F(PostAPI, PublishProfile) {
  const std::string bot = "/api/bots/" + std::to_string(id_);
  ASSERT_EQ(server_.Request("PUT", bot, token_, R"({"name":"harbour","display_name":"Harbour <Bot>","bio":"b"})").status,
            200);
  auto res = server_.Request("POST", bot + "/profile/publish", token_);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"message":"Profile published successfully"})");
  // After the relay list of the fixture's relay change: the profile, then
  // the relay list again.
  received(3);
  // The call before serves only to wait for three events. The whole list is then needed because
  // the profile is the middle one, not the newest.
  const auto events = relay_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].kind, 10002);
  const nostr::Event& ev = events[1];
  EXPECT_EQ(ev.kind, 0);
  EXPECT_EQ(ev.pubkey, pubkey_);
  EXPECT_EQ(ev.content, R"({"about":"b","bot":true,"display_name":"Harbour \u003cBot\u003e","name":"harbour"})");
  EXPECT_TRUE(nostr::CheckSignature(ev).value_or(false));
  EXPECT_THAT(server_.Log(), HasSubstr(R"("msg":"Published profile to relays","botID":)" + std::to_string(id_) +
                                       R"(,"relays":[")" + relay_.URL() + "\"]"));
}

}  // namespace
}  // namespace orvanta
