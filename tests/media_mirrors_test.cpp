// Mirror servers: the URLs an owner may list, the Blossom client's mirror
// request against the strict peer and against answers a server may give,
// and the Uploaders asking every mirror of a bot at once.
#include "media/upload/mirrors.h"

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "media/upload/blossom/uploader.h"
#include "media/upload/transfer.h"
#include "media/upload/uploaders.h"
#include "nostr/event.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/test_media_server.h"

namespace orvanta::media::upload {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvanta::testing::DecodeBlossomAuthEvent;
using orvanta::testing::RecordedRequest;
using orvanta::testing::Sha256Hex;
using orvanta::testing::TempDir;
using orvanta::testing::TestMediaServer;

constexpr std::string_view kPrivkey = "0000000000000000000000000000000000000000000000000000000000000003";
constexpr std::string_view kPubkey = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";

TEST(PrepareMirrorURLs, StoresNormalFormsAndRefusesWhatIsNoServer) {
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::vector<std::string> stored;  // empty with `error`
    std::string error = "";
  };
  const std::string six[] = {"https://a.example", "https://b.example", "https://c.example",
                             "https://d.example", "https://e.example", "https://f.example"};
  const Case kCases[] = {
      {"none", {}, {}},
      {"normal already", {"https://cdn.example"}, {"https://cdn.example"}},
      {"case, default port, trailing slash, fragment",
       {"HTTPS://Cdn.Example:443/#top", "http://Other.Example:80/blobs/"},
       {"https://cdn.example", "http://other.example/blobs"}},
      {"another port stays", {"http://127.0.0.1:8080"}, {"http://127.0.0.1:8080"}},
      {"five", {six[0], six[1], six[2], six[3], six[4]}, {six[0], six[1], six[2], six[3], six[4]}},
      {"six", {six[0], six[1], six[2], six[3], six[4], six[5]}, {}, "invalid mirror list: more than 5 servers"},
      {"the same after normalising", {"https://cdn.example", "HTTPS://CDN.example/"}, {},
       "invalid mirror list: https://cdn.example is listed twice"},
      {"not a URL", {"cdn.example"}, {}, "invalid mirror list: cdn.example is not a URL"},
      {"empty", {""}, {}, "invalid mirror list:  is not a URL"},
      {"another scheme", {"wss://cdn.example"}, {}, "invalid mirror list: wss://cdn.example is not an http or https URL"},
      {"no host", {"https:///blobs"}, {}, "invalid mirror list: https:///blobs has no host"},
      {"user information", {"https://me:secret@cdn.example"}, {},
       "invalid mirror list: https://me:secret@cdn.example carries user information"},
      {"a query", {"https://cdn.example/?a=b"}, {}, "invalid mirror list: https://cdn.example/?a=b has a query"},
      {"a space", {"https://cdn.example/a b"}, {}, "invalid mirror list: https://cdn.example/a b is not a URL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = PrepareMirrorURLs(c.urls);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.stored);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is(kInvalidMirrors));
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

class Mirroring : public ::testing::Test {
 protected:
  std::ostringstream logs_;
  Logger logger_{logs_};
  TempDir dir_;
  TestMediaServer primary_{orvanta::testing::BlossomHandler()};
  TestMediaServer mirror_{orvanta::testing::BlossomHandler()};
  blossom::Options options_;

  std::unique_ptr<blossom::Uploader> client(const std::string& url) {
    return blossom::NewUploader(
        url, logger_,
        [](const std::string& u, const std::string& m, const std::string& hash, const std::string& pk,
           const std::string& description) -> Result<std::string> {
          if (pk != kPubkey) return Fail("key not found");
          return blossom::CreateBlossomAuthHeader(u, m, std::string(kPrivkey), hash, description);
        },
        options_);
  }
  // `content` stored on the primary peer as an upload stores it.
  UploadResult upload(const std::string& content) {
    orvanta::testing::WriteFile(dir_ / "blob.png", content);
    auto r = client(primary_.URL("/upload"))->UploadFile((dir_ / "blob.png").string(), "", "", std::string(kPubkey));
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : UploadResult{};
  }
};

// The mirror fetches the blob from where it was uploaded, checks it against
// the token and keeps it under its own URL, which is then the result.
TEST_F(Mirroring, TheStrictPeerCopiesTheBlobFromThePrimary) {
  const std::string content = "\x89PNG picture bytes";
  const UploadResult uploaded = upload(content);
  auto r = client(mirror_.URL("/mirror"))->MirrorBlob(uploaded.url, uploaded.hash, std::string(kPubkey),
                                                      Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->url, mirror_.URL("/" + Sha256Hex(content) + ".png"));
  EXPECT_EQ(r->hash, Sha256Hex(content));
  EXPECT_EQ(r->type, "image/png");
  EXPECT_EQ(r->size, content.size());
  EXPECT_EQ(orvanta::testing::HttpGet(mirror_.port(), "/" + Sha256Hex(content) + ".png").body, content);

  const RecordedRequest req = mirror_.Requests().front();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/mirror");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(req.body), (json{{"url", uploaded.url}}));
  nostr::Event token = DecodeBlossomAuthEvent(req.Header("Authorization"));
  EXPECT_EQ(token.pubkey, kPubkey);
  EXPECT_EQ(token.content, "Mirror " + uploaded.hash);
  ASSERT_EQ(token.tags.size(), 6u);
  EXPECT_EQ(token.tags[0], (nostr::Tag{"t", "upload"}));
  EXPECT_EQ(token.tags[3][0], "expiration");
  EXPECT_EQ(token.tags[4], (nostr::Tag{"server", "127.0.0.1"}));
  EXPECT_EQ(token.tags[5], (nostr::Tag{"x", uploaded.hash}));

  // Asked again, the peer holds it already: 200 is a success too.
  auto again = client(mirror_.URL("/mirror"))->MirrorBlob(uploaded.url, uploaded.hash, std::string(kPubkey),
                                                          Context::Background());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->url, r->url);
}

// Only a descriptor of the very blob is a mirror's success; everything else
// fails with what the server said, quoted short.
TEST_F(Mirroring, AnswersOfAMirror) {
  const std::string hash = Sha256Hex("blob");
  const std::string url = primary_.URL("/" + hash + ".png");
  const std::string good = json{{"url", mirror_.URL("/" + hash)}, {"sha256", hash}, {"size", 4}}.dump();
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // empty: a success
  };
  const Case kCases[] = {
      {"201 with a descriptor", 201, good, ""},
      {"200 with a descriptor", 200, good, ""},
      {"hash in upper case", 201, json{{"url", mirror_.URL("/b")}, {"sha256", AsciiUpper(hash)}}.dump(), ""},
      {"accepted for later", 202, good, "server returned non-success status: 202, body: " + good},
      {"refused", 403, R"({"message":"no"})", R"(server returned non-success status: 403, body: {"message":"no"})"},
      {"not JSON", 201, "<html>", "failed to parse response: invalid JSON at byte 1"},
      {"a failure status", 201, R"({"status":"error","message":"disk full"})", "mirror failed: disk full"},
      {"no url", 201, json{{"sha256", hash}}.dump(), "mirror failed: the answer names no http(s) url"},
      {"not a web url", 201, json{{"url", "ftp://m.example/" + hash}, {"sha256", hash}}.dump(),
       "mirror failed: the answer names no http(s) url"},
      {"a url with a space", 201, json{{"url", "https://m.example/a b"}, {"sha256", hash}}.dump(),
       "mirror failed: the answer names no http(s) url"},
      {"another blob", 201, json{{"url", mirror_.URL("/c")}, {"sha256", std::string(64, 'c')}}.dump(),
       "mirror failed: the answer's sha256 is " + std::string(64, 'c') + ", not the blob's"},
      {"no hash", 201, json{{"url", mirror_.URL("/c")}}.dump(), "mirror failed: the answer's sha256 is , not the blob's"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    mirror_.Enqueue({c.status, c.body});
    auto r = client(mirror_.URL("/mirror"))->MirrorBlob(url, hash, std::string(kPubkey), Context::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->hash, hash);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // The strict peer itself refuses a token for another blob than it fetched.
  const UploadResult uploaded = upload("other bytes");
  auto wrong = client(mirror_.URL("/mirror"))->MirrorBlob(uploaded.url, std::string(64, 'd'), std::string(kPubkey),
                                                          Context::Background());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().text().starts_with("server returned non-success status: 409")) << wrong.error().text();
  auto noKey = client(mirror_.URL("/mirror"))->MirrorBlob(uploaded.url, uploaded.hash, "other", Context::Background());
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().text(), "failed to create auth header: key not found");
}

// A server that is not a Blossom one does not mirror.
TEST(MediaUploader, MirroringIsBlossomsAlone) {
  struct Plain final : MediaUploader {
    using MediaUploader::UploadFile;
    Result<UploadResult> UploadFile(const std::string&, const std::string&, const std::string&, const std::string&,
                                    const Context&) const override {
      return UploadResult{};
    }
    Status DeleteFile(const std::string&, const std::string&) const override { return {}; }
    Result<ProbeAnswer> Probe(const std::string&, const Context&) const override { return ProbeAnswer{}; }
    using MediaUploader::WithCustomURL;
    std::unique_ptr<MediaUploader> WithCustomURL(const std::string&, AddressFilter) const override { return {}; }
  } plain;
  auto r = plain.MirrorBlob("https://cdn.example/a", std::string(64, 'a'), std::string(kPubkey), Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kMirrorUnsupported));
}

// Every mirror of a bot is asked, each on its own: one that hangs ends at
// the mirror time-out while the others answer, a loopback mirror is refused
// unless the operator allows private addresses, and a blob of no known hash
// is sent to none.
TEST_F(Mirroring, UploadersAskEveryMirrorOnItsOwn) {
  options_.mirrorTimeout = 300ms;
  auto configured = client(primary_.URL("/upload"));
  TestMediaServer hanging{orvanta::testing::BlossomHandler()};
  hanging.HangNext(1);
  const UploadResult uploaded = upload("mirrored bytes");
  const std::vector<std::string> servers = {hanging.URL(), mirror_.URL() + "/", "http://127.0.0.1:1"};

  Uploaders allowing(*configured, *configured, logger_, {.allowPrivateAddresses = true});
  auto results = allowing.Mirror(servers, uploaded, std::string(kPubkey));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].server, servers[0]);
  ASSERT_FALSE(results[0].stored.has_value());
  EXPECT_TRUE(results[0].stored.error().text().starts_with("failed to send request: PUT " + hanging.URL("/mirror")))
      << results[0].stored.error().text();
  ASSERT_TRUE(results[1].stored.has_value()) << results[1].stored.error().text();
  EXPECT_EQ(results[1].stored->url, mirror_.URL("/" + uploaded.hash + ".png"));
  EXPECT_EQ(mirror_.Requests().at(0).target, "/mirror");
  ASSERT_FALSE(results[2].stored.has_value());
  EXPECT_TRUE(results[2].stored.error().text().starts_with("failed to send request: PUT http://127.0.0.1:1/mirror: "))
      << results[2].stored.error().text();
  hanging.ReleaseHung();

  Uploaders publicOnly(*configured, *configured, logger_);
  auto refused = publicOnly.Mirror({mirror_.URL()}, uploaded, std::string(kPubkey));
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_FALSE(refused[0].stored.has_value());
  EXPECT_TRUE(refused[0].stored.error().is(kAddressRefused));
  EXPECT_EQ(refused[0].stored.error().text(),
            "failed to send request: PUT " + mirror_.URL("/mirror") +
                ": refused to connect to 127.0.0.1, a loopback, link-local or private address");
  EXPECT_EQ(mirror_.Requests().size(), 1u);

  UploadResult unhashed = uploaded;
  unhashed.hash.clear();
  auto none = allowing.Mirror({mirror_.URL()}, unhashed, std::string(kPubkey));
  ASSERT_EQ(none.size(), 1u);
  ASSERT_FALSE(none[0].stored.has_value());
  EXPECT_EQ(none[0].stored.error().text(), "the upload reported no sha256 to mirror");
  EXPECT_EQ(mirror_.Requests().size(), 1u);
}

}  // namespace
}  // namespace orvanta::media::upload
