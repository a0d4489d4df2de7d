#include "media/upload/blossom/uploader.h"

#include <ctime>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "media/upload/transfer.h"
#include "nostr/event.h"
#include "support/process.h"
#include "support/test_images.h"
#include "support/test_media_server.h"

namespace orvanta::media::upload::blossom {
namespace {

using namespace std::string_literals;
using nlohmann::json;
using orvanta::testing::DecodeBlossomAuthEvent;
using orvanta::testing::JSONLines;
using orvanta::testing::RecordedRequest;
using orvanta::testing::Sha256Hex;
using orvanta::testing::TempDir;
using orvanta::testing::TestMediaServer;

constexpr std::string_view kPrivkey = "0000000000000000000000000000000000000000000000000000000000000003";
constexpr std::string_view kPubkey = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";

struct AuthCall {
  std::string url, method, hash, pubkey, description;
};

class BlossomUpload : public ::testing::Test {
 protected:
  std::ostringstream logs_;
  Logger logger_{logs_};
  TempDir dir_;
  TestMediaServer server_{orvanta::testing::BlossomHandler()};
  std::vector<AuthCall> authCalls_;

  std::unique_ptr<Uploader> client(const std::string& url) {
    return NewUploader(url, logger_,
                       [this](const std::string& u, const std::string& m, const std::string& hash,
                              const std::string& pk, const std::string& description) -> Result<std::string> {
                         authCalls_.push_back({u, m, hash, pk, description});
                         if (pk != kPubkey) return Fail("key not found");
                         return CreateBlossomAuthHeader(u, m, std::string(kPrivkey), hash, description);
                       });
  }
  std::string file(const std::string& name, const std::string& content) {
    orvanta::testing::WriteFile(dir_ / name, content);
    return (dir_ / name).string();
  }
};

TEST_F(BlossomUpload, StreamsTheFileWithItsHeaders) {
  std::string big(6 * 1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 11));
  auto uploader = client(server_.URL("/upload"));
  std::string path = file("clip.mp4", big);
  auto r = uploader->UploadFile(path, "Caption", "Alt text", std::string(kPubkey));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const RecordedRequest req = server_.Requests().back();
  const std::string hash = Sha256Hex(big);

  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/upload");
  EXPECT_TRUE(req.body == big);
  EXPECT_EQ(req.contentLength, big.size());
  EXPECT_FALSE(req.chunked);
  EXPECT_EQ(req.HeaderCount("Transfer-Encoding"), 0);
  const std::pair<std::string, std::string> kHeaders[] = {
      {"Content-Type", "video/mp4"},   {"X-Content-Type", "video/mp4"},
      {"X-File-Name", "clip.mp4"},     {"X-File-Size", std::to_string(big.size())},
      {"X-File-Hash", hash},           {"X-SHA-256", hash},
      {"X-Caption", "Caption"},
      {"X-Alt", "Alt text"},           {"Content-Length", std::to_string(big.size())},
  };
  for (const auto& [name, value] : kHeaders) {
    EXPECT_EQ(req.HeaderCount(name), 1) << name;
    EXPECT_EQ(req.Header(name), value) << name;
  }
  ASSERT_EQ(authCalls_.size(), 1u);
  EXPECT_EQ(authCalls_[0].url, server_.URL("/upload"));
  EXPECT_EQ(authCalls_[0].method, "PUT");
  EXPECT_EQ(authCalls_[0].hash, hash);
  EXPECT_EQ(authCalls_[0].pubkey, kPubkey);
  EXPECT_EQ(authCalls_[0].description, "Upload clip.mp4");
  nostr::Event ev = DecodeBlossomAuthEvent(req.Header("Authorization"));
  EXPECT_EQ(ev.kind, 24242);
  EXPECT_EQ(ev.content, "Upload clip.mp4");
  ASSERT_EQ(ev.tags.size(), 6u);
  EXPECT_EQ(ev.tags[4], (nostr::Tag{"server", "127.0.0.1"}));
  EXPECT_EQ(ev.tags[5], (nostr::Tag{"x", req.bodySha256})) << "the x tag names the body the server received";
  EXPECT_EQ(*nostr::CheckSignature(ev), true);

  // The strict peer answered with a bare descriptor: its members make the result.
  EXPECT_EQ(r->url, "http://127.0.0.1:" + std::to_string(server_.port()) + "/" + hash + ".mp4");
  EXPECT_EQ(r->hash, hash);
  EXPECT_EQ(r->type, "video/mp4");
  EXPECT_EQ(r->size, big.size());

  auto lines = JSONLines(logs_.str());
  ASSERT_EQ(lines.size(), 5u);
  const char* kMessages[] = {"Uploading file to Blossom server", "File details",
                             "Sending raw binary request to Blossom server", "Received response from server",
                             "Upload successful"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i]["level"], "info");
    EXPECT_EQ(lines[i]["msg"], kMessages[i]);
  }
  EXPECT_EQ(lines[0]["filePath"], path);
  EXPECT_EQ(lines[0]["serverURL"], server_.URL("/upload"));
  EXPECT_EQ(lines[1]["filename"], "clip.mp4");
  EXPECT_EQ(lines[1]["contentType"], "video/mp4");
  EXPECT_EQ(lines[1]["size"], big.size());
  EXPECT_EQ(lines[1]["hash"], hash);
  EXPECT_EQ(lines[2]["contentLength"], big.size());
  EXPECT_EQ(lines[3]["statusCode"], 201);
  EXPECT_EQ(json::parse(lines[3]["body"].get<std::string>())["sha256"], hash);
  EXPECT_EQ(lines[4]["url"], r->url);
  EXPECT_EQ(lines[4]["hash"], hash);
  EXPECT_EQ(lines[4]["size"], big.size());
  EXPECT_EQ(lines[4]["dimensions"], "");
}

TEST_F(BlossomUpload, DeclaredTypesAndOptionalHeaders) {
  const std::string png = orvanta::testing::EncodePNG(2, 2);
  struct Case {
    const char* name;
    std::string file, content, type;
  };
  const Case kCases[] = {
      {"svg by name whatever it holds", "logo.svg", "\x00\x01"s, "image/svg+xml"},
      {"quicktime by name", "clip.MOV", "\x00\x00\x00\x14" "ftypqt  "s, "video/quicktime"},
      {"the table wins over content", "photo.jpg", png, "image/jpeg"},
      {"sniffed without a table entry", "image.bin", png, "image/png"},
      {"text", "notes.txt", "hello", "text/plain; charset=utf-8"},
      {"nothing known", "blob.avif", "\x00\x01\x02"s, "application/octet-stream"},
  };
  auto uploader = client(server_.URL("/upload"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(uploader->UploadFile(file(c.file, c.content), "", "", std::string(kPubkey)).has_value());
    auto req = server_.Requests().back();
    EXPECT_EQ(req.Header("Content-Type"), c.type);
    EXPECT_EQ(req.Header("X-Content-Type"), c.type);
    EXPECT_EQ(req.HeaderCount("X-Caption"), 0);
    EXPECT_EQ(req.HeaderCount("X-Alt"), 0);
  }
}

TEST_F(BlossomUpload, ControlCharactersCannotStartAHeader) {
  ASSERT_TRUE(client(server_.URL("/upload"))
                  ->UploadFile(file("a\r\nX-Evil: 1.jpg", "x"), "two\r\nX-Evil: 2", "alt\nX-Evil: 3",
                               std::string(kPubkey))
                  .has_value());
  auto req = server_.Requests().back();
  EXPECT_EQ(req.HeaderCount("X-Evil"), 0);
  EXPECT_EQ(req.Header("X-Caption"), "two  X-Evil: 2");
  EXPECT_EQ(req.Header("X-Alt"), "alt X-Evil: 3");
  EXPECT_EQ(req.Header("X-File-Name"), "a  X-Evil: 1.jpg");
}

TEST_F(BlossomUpload, AnswersOfTheServer) {
  struct Case {
    const char* name;
    int status;
    std::string body, url, hash, error;
    std::string type = "";
    std::optional<uint64_t> size = std::nullopt;
  };
  const std::string kDescriptor =
      R"({"url":"https://cdn.example/ab.png","sha256":"ab","size":184292,"type":"image/png","uploaded":1725105921})";
  const Case kCases[] = {
      {"201 descriptor without status", 201, kDescriptor, "https://cdn.example/ab.png", "ab", "", "image/png", 184292},
      {"200 descriptor of a blob the server holds", 200, kDescriptor, "https://cdn.example/ab.png", "ab", "",
       "image/png", 184292},
      {"201 with status success", 201, R"({"status":"success","url":"https://b/1","sha256":"AB"})", "https://b/1",
       "AB", ""},
      {"202 with every field", 202,
       R"({"status":"success","url":"u","sha256":"h","size":3,"type":"t","uploaded":1,"blurhash":"b","dim":"2x2","payment_request":"p","visibility":0,"extra":[1]})",
       "u", "h", "", "t", 3},
      {"descriptor without url", 201, R"({"sha256":"ab","size":3,"type":"image/png"})", "", "",
       "upload failed: the answer names no url"},
      {"success without url", 200, R"({"status":"success"})", "", "", "upload failed: the answer names no url"},
      {"failure with a message", 200, R"({"status":"error","message":"no space"})", "", "", "upload failed: no space"},
      {"failure with a url", 201, R"({"status":"error","message":"quota","url":"https://b/1"})", "", "",
       "upload failed: quota"},
      {"204", 204, "", "", "", "server returned non-success status: 204, body: "},
      {"401 with a body", 401, "auth required", "", "", "server returned non-success status: 401, body: auth required"},
      {"not JSON", 200, "", "", "", "failed to parse response: invalid JSON at byte 1"},
      {"size of the wrong type", 200, R"({"status":"success","size":"3"})", "", "",
       "failed to parse response: json: cannot unmarshal string into field BlossomResponse.size of type int"},
      // Numbers no double holds make the JSON library throw rather than fail.
      {"a number out of range", 200, R"({"status":"success","url":"u","size":1e999})", "", "",
       "failed to parse response: invalid JSON: number out of range"},
      {"an unknown member out of range", 201, R"({"status":"success","url":"u","n":[-1e999]})", "", "",
       "failed to parse response: invalid JSON: number out of range"},
  };
  auto uploader = client(server_.URL("/upload"));
  std::string path = file("a.png", "x");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue({c.status, c.body});
    auto r = uploader->UploadFile(path, "", "", std::string(kPubkey));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->url, c.url);
    EXPECT_EQ(r->hash, c.hash);
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->size, c.size);
  }

  // An answer of exactly the bound is read; one byte more ends the exchange
  // instead of growing without end.
  std::string padded = R"({"status":"success","url":"u"})";
  padded.resize(kMaxAnswerBytes, ' ');
  server_.Enqueue({200, padded});
  auto atBound = uploader->UploadFile(path, "", "", std::string(kPubkey));
  ASSERT_TRUE(atBound.has_value()) << atBound.error().text();
  EXPECT_EQ(atBound->url, "u");
  server_.Enqueue({200, padded + " "});
  auto over = uploader->UploadFile(path, "", "", std::string(kPubkey));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "failed to send request: PUT " + server_.URL("/upload") + ": answer larger than 1048576 bytes");
}

TEST_F(BlossomUpload, FailuresBeforeTheRequest) {
  auto missing = client(server_.URL("/upload"))->UploadFile((dir_ / "gone.png").string(), "", "", std::string(kPubkey));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "failed to open file: open " + (dir_ / "gone.png").string() + ": no such file or directory");
  auto noKey = client(server_.URL("/upload"))->UploadFile(file("a.png", "x"), "", "", "other");
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().text(), "failed to create auth header: key not found");
  EXPECT_TRUE(server_.Requests().empty());
  auto lines = JSONLines(logs_.str());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["msg"], "Uploading file to Blossom server");
}

TEST_F(BlossomUpload, CustomURLAndDelete) {
  TestMediaServer other{orvanta::testing::BlossomHandler()};
  auto moved = client(server_.URL("/upload"))->WithCustomURL(other.URL("/upload"));
  auto r = moved->UploadFile(file("a.png", "x"), "", "", std::string(kPubkey));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(server_.Requests().empty());

  other.Enqueue({204, ""});
  ASSERT_TRUE(moved->DeleteFile(r->url, std::string(kPubkey)).has_value());
  auto del = other.Requests().back();
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.target, "/" + Sha256Hex("x"));
  nostr::Event ev = DecodeBlossomAuthEvent(del.Header("Authorization"));
  EXPECT_EQ(ev.content, "Delete " + Sha256Hex("x"));
  ASSERT_EQ(ev.tags.size(), 6u);
  EXPECT_EQ(ev.tags[0], (nostr::Tag{"t", "delete"}));
  EXPECT_EQ(ev.tags[4], (nostr::Tag{"server", "127.0.0.1"}));
  EXPECT_EQ(ev.tags[5], (nostr::Tag{"x", Sha256Hex("x")}));
}

// The strict peer refuses every upload whose token a public server would
// refuse, so a passing upload test means a server would take it.
TEST(StrictBlossomPeer, RefusesTokensAServerWouldRefuse) {
  TestMediaServer server{orvanta::testing::BlossomHandler()};
  const std::string body = "blob bytes", hash = Sha256Hex(body);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  struct Case {
    const char* name;
    std::function<void(nostr::Event&)> change;  // of a token the peer accepts
    int status;
    bool standardBase64 = false;
    bool signAfterChange = true;
    std::string declaredHash = "";  // X-SHA-256 when not the body's hash
  };
  const Case kCases[] = {
      {"accepted: newly stored", [](nostr::Event&) {}, 201},
      {"accepted again: already held", [](nostr::Event&) {}, 200},
      {"standard Base64 with padding", [](nostr::Event&) {}, 401, true},
      {"another kind", [](nostr::Event& ev) { ev.kind = 24243; }, 401},
      {"a verb other than upload", [](nostr::Event& ev) { ev.tags[0] = {"t", "get"}; }, 401},
      {"expired", [now](nostr::Event& ev) { ev.tags[1] = {"expiration", std::to_string(now - 1)}; }, 401},
      {"created in the future", [now](nostr::Event& ev) { ev.created_at = now + 600; }, 401},
      {"for another server", [](nostr::Event& ev) { ev.tags[2] = {"server", "cdn.example"}; }, 401},
      {"for any server", [](nostr::Event& ev) { ev.tags.erase(ev.tags.begin() + 2); }, 401},
      {"for another blob", [](nostr::Event& ev) { ev.tags[3] = {"x", std::string(64, 'b')}; }, 401},
      {"changed after signing", [](nostr::Event& ev) { ev.content = "Delete everything"; }, 401, false, false},
      {"X-SHA-256 not the body's", [](nostr::Event&) {}, 409, false, true, std::string(64, 'c')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string declared = c.declaredHash.empty() ? hash : c.declaredHash;
    nostr::Event ev;
    ev.kind = 24242;
    ev.created_at = now - 1;
    ev.content = "Upload blob";
    ev.tags = {{"t", "upload"}, {"expiration", std::to_string(now + 300)}, {"server", "127.0.0.1"}, {"x", declared}};
    std::string token;
    for (;;) {
      nostr::Event signed_ = ev;
      if (c.signAfterChange) c.change(signed_);
      signed_.pubkey = *nostr::PublicKeyFromPrivate(kPrivkey);
      ASSERT_TRUE(nostr::Sign(signed_, kPrivkey).has_value());
      if (!c.signAfterChange) c.change(signed_);
      const std::string json = nostr::ToAuthJSON(signed_);
      token = c.standardBase64 ? Base64Encode(json) : orvanta::testing::Base64URLEncode(json);
      if (!c.standardBase64 || token.ends_with('=')) break;
      ev.content += " ";  // until the standard form needs padding
    }
    HttpRequest req;
    req.method = "PUT";
    req.url = server.URL("/upload");
    req.headers = {"Authorization: Nostr " + token, "X-SHA-256: " + declared, "Content-Type: image/png"};
    req.body.push_back(BodyPiece::Bytes(body));
    auto resp = Perform(req, Context::Background());
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, c.status) << resp->body;
    if (c.status >= 300) continue;
    json descriptor = json::parse(resp->body);
    EXPECT_FALSE(descriptor.contains("status"));
    EXPECT_EQ(descriptor["url"], server.URL("/" + hash + ".png"));
    EXPECT_EQ(descriptor["sha256"], hash);
    EXPECT_EQ(descriptor["size"], body.size());
    EXPECT_EQ(descriptor["type"], "image/png");
    EXPECT_TRUE(descriptor["uploaded"].is_number_integer());
  }
  HttpRequest bare;
  bare.method = "PUT";
  bare.url = server.URL("/upload");
  bare.body.push_back(BodyPiece::Bytes(body));
  EXPECT_EQ(Perform(bare, Context::Background())->status, 401) << "no authorization at all";
}

TEST(CreateBlossomAuthHeader, TagsInOrder) {
  struct Case {
    const char* name;
    std::string url, method, hash, description;
    nostr::Tags head;  // t, u, method
    std::string server, content;
  };
  const std::string hash(64, 'a');
  const Case kCases[] = {
      {"upload", "https://blossom.example/upload", "PUT", hash, "Upload photo.jpg",
       {{"t", "upload"}, {"u", "upload"}, {"method", "PUT"}}, "blossom.example", "Upload photo.jpg"},
      {"no path: the whole URL", "https://blossom.example", "PUT", "", "",
       {{"t", "upload"}, {"u", "https://blossom.example"}, {"method", "PUT"}}, "blossom.example", "Upload blob"},
      {"the host in lower case, without port or user", "https://me@CDN.Example.COM:8443/upload", "PUT", hash, "",
       {{"t", "upload"}, {"u", "upload"}, {"method", "PUT"}}, "cdn.example.com", "Upload blob"},
      {"list", "https://b.example/list/abc", "GET", "", "", {{"t", "list"}, {"u", "list/abc"}, {"method", "GET"}},
       "b.example", "List blobs"},
      {"delete", "https://b.example/" + hash, "DELETE", hash, "",
       {{"t", "delete"}, {"u", hash}, {"method", "DELETE"}}, "b.example", "Delete blob"},
      {"not a URL: no server to name", "::", "PUT", "", "", {{"t", "upload"}, {"u", "::"}, {"method", "PUT"}}, "",
       "Upload blob"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto header = CreateBlossomAuthHeader(c.url, c.method, std::string(kPrivkey), c.hash, c.description);
    ASSERT_TRUE(header.has_value());
    // URL-safe Base64 without padding: only letters, digits, "-" and "_".
    ASSERT_TRUE(header->starts_with("Nostr "));
    EXPECT_EQ(header->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6),
              std::string::npos)
        << *header;
    auto json = *orvanta::testing::Base64URLDecode(header->substr(6));
    EXPECT_TRUE(json.starts_with("{\"kind\":24242,\"id\":")) << json;
    nostr::Event ev = DecodeBlossomAuthEvent(*header);
    EXPECT_EQ(ev.kind, 24242);
    EXPECT_EQ(ev.content, c.content);
    EXPECT_EQ(ev.pubkey, kPubkey);
    EXPECT_EQ(*nostr::CheckSignature(ev), true);
    nostr::Tags want = c.head;
    want.push_back({"expiration", ""});
    if (!c.server.empty()) want.push_back({"server", c.server});
    if (!c.hash.empty()) want.push_back({"x", c.hash});
    ASSERT_EQ(ev.tags.size(), want.size());
    ASSERT_EQ(ev.tags[3].size(), 2u);
    EXPECT_EQ(ev.tags[3][0], "expiration");
    int64_t expiration = std::stoll(ev.tags[3][1]);
    EXPECT_TRUE(expiration == ev.created_at + 300 || expiration == ev.created_at + 299) << ev.tags[3][1];
    want[3][1] = ev.tags[3][1];
    EXPECT_EQ(ev.tags, want);
  }
  auto bad = CreateBlossomAuthHeader("https://b/upload", "PUT", "not hex");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("failed to get public key: ")) << bad.error().text();
}

}  // namespace
}  // namespace orvanta::media::upload::blossom
