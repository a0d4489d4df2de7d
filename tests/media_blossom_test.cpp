#include "media/upload/blossom/uploader.h"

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
using orvanta::testing::DecodeAuthEvent;
using orvanta::testing::JSONLines;
using orvanta::testing::RecordedRequest;
using orvanta::testing::Sha256Hex;
using orvanta::testing::TempDir;
using orvanta::testing::TestMediaServer;

constexpr std::string_view kPrivkey = "0000000000000000000000000000000000000000000000000000000000000003";
constexpr std::string_view kPubkey = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";

struct AuthCall {
  std::string url, method, hash, pubkey;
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
                              const std::string& pk) -> Result<std::string> {
                         authCalls_.push_back({u, m, hash, pk});
                         if (pk != kPubkey) return Fail("key not found");
                         return CreateBlossomAuthHeader(u, m, std::string(kPrivkey), hash);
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
      {"X-File-Hash", hash},           {"X-Caption", "Caption"},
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
  nostr::Event ev = DecodeAuthEvent(req.Header("Authorization"));
  EXPECT_EQ(ev.kind, 24242);
  ASSERT_EQ(ev.tags.size(), 5u);
  EXPECT_EQ(ev.tags[4], (nostr::Tag{"x", req.bodySha256})) << "the x tag names the body the server received";
  EXPECT_EQ(*nostr::CheckSignature(ev), true);

  EXPECT_EQ(r->url, "http://127.0.0.1:" + std::to_string(server_.port()) + "/" + hash);
  EXPECT_EQ(r->hash, hash);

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
  EXPECT_EQ(lines[3]["statusCode"], 200);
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
  };
  const Case kCases[] = {
      {"201 success", 201, R"({"status":"success","url":"https://b/1","sha256":"AB"})", "https://b/1", "AB", ""},
      {"success without url", 200, R"({"status":"success"})", "", "", ""},
      {"202 with every field", 202,
       R"({"status":"success","url":"u","sha256":"h","size":3,"type":"t","uploaded":1,"blurhash":"b","dim":"2x2","payment_request":"p","visibility":0,"extra":[1]})",
       "u", "h", ""},
      {"missing status", 201, R"({"url":"https://b/1","sha256":"h"})", "", "", "upload failed: "},
      {"failure with a message", 200, R"({"status":"error","message":"no space"})", "", "", "upload failed: no space"},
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
  nostr::Event ev = DecodeAuthEvent(del.Header("Authorization"));
  ASSERT_EQ(ev.tags.size(), 5u);
  EXPECT_EQ(ev.tags[0], (nostr::Tag{"t", "delete"}));
  EXPECT_EQ(ev.tags[4], (nostr::Tag{"x", Sha256Hex("x")}));
}

TEST(CreateBlossomAuthHeader, TagsInOrder) {
  struct Case {
    const char* name;
    std::string url, method, hash;
    nostr::Tags head;  // t, u, method
  };
  const std::string hash(64, 'a');
  const Case kCases[] = {
      {"upload", "https://blossom.example/upload", "PUT", hash, {{"t", "upload"}, {"u", "upload"}, {"method", "PUT"}}},
      {"no path: the whole URL", "https://blossom.example", "PUT", "",
       {{"t", "upload"}, {"u", "https://blossom.example"}, {"method", "PUT"}}},
      {"list", "https://b.example/list/abc", "GET", "", {{"t", "list"}, {"u", "list/abc"}, {"method", "GET"}}},
      {"delete", "https://b.example/" + hash, "DELETE", hash, {{"t", "delete"}, {"u", hash}, {"method", "DELETE"}}},
      {"not a URL", "::", "PUT", "", {{"t", "upload"}, {"u", "::"}, {"method", "PUT"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto header = CreateBlossomAuthHeader(c.url, c.method, std::string(kPrivkey), c.hash);
    ASSERT_TRUE(header.has_value());
    auto json = *Base64Decode(header->substr(6));
    EXPECT_TRUE(json.starts_with("{\"kind\":24242,\"id\":")) << json;
    nostr::Event ev = DecodeAuthEvent(*header);
    EXPECT_EQ(ev.kind, 24242);
    EXPECT_EQ(ev.content, "");
    EXPECT_EQ(ev.pubkey, kPubkey);
    EXPECT_EQ(*nostr::CheckSignature(ev), true);
    ASSERT_EQ(ev.tags.size(), c.hash.empty() ? 4u : 5u);
    EXPECT_EQ(nostr::Tags(ev.tags.begin(), ev.tags.begin() + 3), c.head);
    ASSERT_EQ(ev.tags[3].size(), 2u);
    EXPECT_EQ(ev.tags[3][0], "expiration");
    int64_t expiration = std::stoll(ev.tags[3][1]);
    EXPECT_TRUE(expiration == ev.created_at + 300 || expiration == ev.created_at + 299) << ev.tags[3][1];
    if (!c.hash.empty()) {
      EXPECT_EQ(ev.tags[4], (nostr::Tag{"x", c.hash}));
    }
  }
  auto bad = CreateBlossomAuthHeader("https://b/upload", "PUT", "not hex");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("failed to get public key: ")) << bad.error().text();
}

}  // namespace
}  // namespace orvanta::media::upload::blossom
