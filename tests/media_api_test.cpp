// POST /api/content/:botId/uploadToMediaServer over real HTTP against an
// in-process server and local NIP-96 and Blossom test servers: the
// validation order, the Blossom "/upload" rule, the bot's own signed
// authorization, caption and alt from the file name, failures, and hostile
// file names that must send nothing from outside the bot's folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "nostr/event.h"
#include "support/api_server.h"
#include "support/test_media_server.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

// Keys of two different users. The fixture's bot belongs to the first; the second is used to ask
// for a bot that is not its own.
constexpr const char* kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
constexpr const char* kOtherKey = "c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c7";

// Works out the expected hash apart from the server's code. The digest is passed on with its
// length, since it may contain zero bytes.
std::string sha256Hex(std::string_view data) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

// The signed event inside a "Nostr <base64>" Authorization value.
nostr::Event authEvent(const std::string& header) {
  // EXPECT does not stop the function, so the steps below must cope with a bad header. substr(6)
  // would throw on a text shorter than the 6-byte prefix, hence the size check. A failed decode
  // ends as an empty event, and the caller's own checks then fail instead of crashing.
  EXPECT_THAT(header, StartsWith("Nostr "));
  auto json = Base64Decode(header.size() > 6 ? header.substr(6) : "");
  auto ev = nostr::ParseEvent(json.value_or(""));
  EXPECT_TRUE(ev.has_value());
  return ev.value_or(nostr::Event{});
}
// Gives the second element of the first tag with this name. A missing tag gives an empty string,
// which cannot equal an expected hash or URL.
std::string tagValue(const nostr::Event& ev, std::string_view name) {
  for (const auto& t : ev.tags) {
    if (t.size() >= 2 && t[0] == name) return t[1];
  }
  return "";
}

// Gives each test a running API server, one bot with one stored file, and two local media servers.
// The derived fixtures differ only in whether uploads may go to private addresses. SetUp must keep
// its order: the token is needed to create the bot, and the bot's id to find its folder.
class MediaAPIBase : public ::testing::Test {
 protected:
  explicit MediaAPIBase(bool allowPrivateAddresses) : server_(optionsAllowing(allowPrivateAddresses)) {}
  // Static because it runs in the constructor's initializer list, before the members exist. The
  // option has to be set by then, since server_ takes it when it is built.
  static testing::ApiServerOptions optionsAllowing(bool allowPrivateAddresses) {
    testing::ApiServerOptions options;
    options.allowPrivateMediaAddresses = allowPrivateAddresses;
    return options;
  }
  void SetUp() override {
    token_ = server_.Token(kOwnerKey);
    id_ = server_.CreateBot(token_);
    // Stops the test here when no bot was created; each path below is built from this id.
    ASSERT_GT(id_, 0);
    // Read through the API, so the uploads' signatures are compared with the key that the owner is
    // shown.
    pubkey_ = Json::parse(server_.Request("GET", "/api/bots/" + std::to_string(id_), token_).body)["pubkey"];
    dir_ = server_.ContentDir(id_);
    fs::create_directories(dir_);
    // The two dots are deliberate input: a caption of "photo.final" shows that only the last
    // extension is removed.
    testing::WriteFile(dir_ / "photo.final.jpg", "JPEG bytes");
    sha_ = sha256Hex("JPEG bytes");
  }
  testing::HttpResponse send(const Json& body) { return sendText(body.dump()); }
  // Takes raw text so that a test can send a body that is not valid JSON or UTF-8, which dump()
  // could not produce. An empty token stands for the owner's.
  testing::HttpResponse sendText(std::string_view body, std::string_view token = {}) {
    return server_.Request("POST", "/api/content/" + std::to_string(id_) + "/uploadToMediaServer",
                           token.empty() ? token_ : token, body);
  }
  void setMedia(const Json& media) {
    // A failed ASSERT returns from this helper only; the calling test carries on with the failure
    // recorded.
    ASSERT_EQ(server_.Request("PUT", "/api/bots/" + std::to_string(id_) + "/config", token_,
                              Json{{"media_config", media}}.dump())
                  .status,
              200);
  }

  // Members are destroyed in reverse order, so the API server goes first and the media servers
  // outlive any upload it still makes.
  testing::TestMediaServer blossom_{testing::BlossomHandler()};
  testing::TestMediaServer nip96_{testing::NIP96Handler()};
  testing::ApiServer server_;
  std::string token_;
  int64_t id_ = 0;
  std::string pubkey_;
  fs::path dir_;
  // Hash of the bytes in photo.final.jpg, expected both in the authorization and in the answer.
  std::string sha_;
};

// The test media servers are on loopback: the operator allows that here.
class MediaAPI : public MediaAPIBase {
 protected:
  MediaAPI() : MediaAPIBase(true) {}
};

// As every server starts: owner-chosen URLs must reach public addresses.
class MediaAPIPublicOnly : public MediaAPIBase {
 protected:
  MediaAPIPublicOnly() : MediaAPIBase(false) {}
};

TEST_F(MediaAPI, ValidationOrder) {
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  } const kCases[] = {
      {"not JSON", "filename=x", 400, R"({"error":"Invalid request"})"},
      {"no filename", R"({"service":"blossom"})", 400, R"({"error":"Invalid request"})"},
      {"empty service", R"({"filename":"photo.final.jpg","service":""})", 400, R"({"error":"Invalid request"})"},
      {"serverURL not a string", R"({"filename":"photo.final.jpg","service":"blossom","serverURL":1})", 400,
       R"({"error":"Invalid request"})"},
      {"missing file before the service check", R"({"filename":"none.jpg","service":"Blossom"})", 404,
       R"({"error":"File not found"})"},
      {"service is case-sensitive", R"({"filename":"photo.final.jpg","service":"Blossom"})", 400,
       R"({"error":"Unknown service"})"},
      {"other service", R"({"filename":"photo.final.jpg","service":"s3"})", 400, R"({"error":"Unknown service"})"},
      // A name that is not UTF-8 cannot be sent, so none reaches a caption.
      {"file name not UTF-8", "{\"filename\":\"\xff\xfe.jpg\",\"service\":\"blossom\"}", 400,
       R"({"error":"Invalid request"})"},
      {"file name with a lone surrogate", R"({"filename":"\udcff.jpg","service":"blossom"})", 400,
       R"({"error":"Invalid request"})"},
  };
  // The file really exists under this name, so the 400 can come only from the check of the name.
  // Without the file, a lookup that fails with 404 would be the only thing tested.
  testing::WriteFile(dir_ / "\xff\xfe.jpg", "stored before names were checked");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = sendText(c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
  }
  // The token is valid and both bot and file exist, yet a user who does not own the bot is told
  // that it is not found.
  const std::string other = server_.Token(kOtherKey);
  auto res = sendText(R"({"filename":"photo.final.jpg","service":"blossom"})", other);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"error":"Bot not found"})");
  // The body "{}" would be an invalid request by itself, so this answer shows that the bot ID is
  // checked before the body.
  res = server_.Request("POST", "/api/content/1.5/uploadToMediaServer", token_, "{}");
  EXPECT_EQ(res.body, R"({"error":"Invalid bot ID"})");
  // Covers all the requests above: a rejected one must not contact a media server at all.
  EXPECT_TRUE(blossom_.Requests().empty());
  EXPECT_TRUE(nip96_.Requests().empty());
}

TEST_F(MediaAPI, BlossomUploadPathRule) {
  struct Case {
    std::string given;  // appended to the server's URL; "-" for the bot's own setting
    std::string target;
  } const kCases[] = {
      {"/upload", "/upload"},
      {"/", "/upload"},
      {"", "/upload"},
      {"/media", "/media/upload"},
      {"/media/", "/media/upload"},
      {"-", "/b/upload"},
  };
  // The trailing slash matters twice: the upload must go to "/b/upload" without a double slash,
  // and the stored setting must still read "/b/" at the end.
  setMedia({{"primary_service", "blossom"}, {"blossom_server_url", blossom_.URL("/b/")}});
  size_t n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    Json body{{"filename", "photo.final.jpg"}, {"service", "blossom"}};
    // Leaving the member out makes the server use the bot's setting. The case with the empty
    // string is different: it still sends the media server's full base URL.
    if (c.given != "-") body["serverURL"] = blossom_.URL(c.given);
    auto res = send(body);
    ASSERT_EQ(res.status, 200) << res.body;
    auto reqs = blossom_.Requests();
    // The media server keeps its requests across the loop, so the count must rise by exactly one
    // for each upload; a retry or a second request would fail here.
    ASSERT_EQ(reqs.size(), ++n);
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, "JPEG bytes");
    // X-Caption and X-Alt are both filled from the file name, as the request gives neither.
    EXPECT_EQ(r.Header("X-Caption"), "photo.final");
    EXPECT_EQ(r.Header("X-Alt"), "photo.final");
    // Authorised by the bot itself.
    nostr::Event auth = testing::DecodeBlossomAuthEvent(r.Header("Authorization"));
    EXPECT_EQ(auth.kind, 24242);
    EXPECT_EQ(auth.pubkey, pubkey_);
    // Matching the public key alone would not prove who signed. An error while checking counts as
    // a bad signature.
    EXPECT_TRUE(nostr::CheckSignature(auth).value_or(false));
    // Ties the authorization to the content of this one file.
    EXPECT_EQ(tagValue(auth, "x"), sha_);
    // Exactly the three members, in key order.
    EXPECT_EQ(res.body, R"({"hash":")" + sha_ + R"(","service":"blossom","url":"http://127.0.0.1:)" +
                            std::to_string(blossom_.port()) + "/" + sha_ + ".jpg\"}");
  }
  std::string log = server_.Log();
  // Both log lines come from the "/media" case: the URL as given first, then the URL after
  // "/upload" was added.
  EXPECT_THAT(log, HasSubstr(R"("msg":"Creating Blossom uploader with server URL","original_url":")" +
                             blossom_.URL("/media") + "\""));
  EXPECT_THAT(log, HasSubstr(R"("msg":"Adding /upload endpoint to URL","complete_url":")" +
                             blossom_.URL("/media/upload") + "\""));
  // The bot's settings are not changed by a one-off server URL.
  auto config = Json::parse(server_.Request("GET", "/api/bots/" + std::to_string(id_) + "/config", token_).body);
  EXPECT_EQ(config["media_config"]["blossom_server_url"], blossom_.URL("/b/"));
}

TEST_F(MediaAPI, NIP96UsesTheURLUnchanged) {
  // Only the URL is set, without a primary service; the service is named in the request. The first
  // body relies on this setting, and the second passes the same URL itself, so both must lead to
  // the same upload.
  setMedia({{"nip94_server_url", nip96_.URL("/api/v2/media")}});
  for (const Json& body : {Json{{"filename", "photo.final.jpg"}, {"service", "nip94"}},
                           Json{{"filename", "photo.final.jpg"}, {"service", "nip94"},
                                {"serverURL", nip96_.URL("/api/v2/media")}}}) {
    SCOPED_TRACE(body.dump());
    auto res = send(body);
    ASSERT_EQ(res.status, 200) << res.body;
    // A copy, so it does not depend on the list that Requests() returned.
    const auto r = nip96_.Requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v2/media");
    nostr::Event auth = authEvent(r.Header("Authorization"));
    EXPECT_EQ(auth.kind, 27235);
    EXPECT_EQ(auth.pubkey, pubkey_);
    EXPECT_TRUE(nostr::CheckSignature(auth).value_or(false));
    // The signed URL must equal the one requested, character for character. Adding "/upload" or a
    // slash, as is done for Blossom, would make the two differ.
    EXPECT_EQ(tagValue(auth, "u"), nip96_.URL("/api/v2/media"));
    auto parts = testing::MultipartParts(r.body, testing::MultipartBoundary(r.Header("Content-Type")));
    ASSERT_TRUE(parts.has_value());
    std::map<std::string, std::string> fields;
    // Indexed by part name; if a name came twice, the later part would win.
    for (const auto& p : *parts) fields[p.name] = p.content;
    EXPECT_EQ(tagValue(auth, "payload"), sha256Hex(fields["file"])) << "the file's hash, not the form's";
    EXPECT_EQ(fields["caption"], "photo.final");
    EXPECT_EQ(fields["alt"], "photo.final");
    Json answer = Json::parse(res.body);
    EXPECT_EQ(answer["service"], "nip94");
    EXPECT_EQ(answer["hash"], sha_);
    EXPECT_EQ(answer["url"], "http://127.0.0.1:" + std::to_string(nip96_.port()) + "/media/" + sha_);
    // Together with the three checks above, this rules out any extra member in the answer.
    EXPECT_EQ(answer.size(), 3u);
  }
}

TEST_F(MediaAPI, UploadFailures) {
  // Sets what the media server answers to the upload below. Its 500 becomes a 500 of the API, with
  // the remote status inside the error text.
  blossom_.Enqueue({500, R"({"message":"disk full"})"});
  auto res = send({{"filename", "photo.final.jpg"}, {"service", "blossom"}, {"serverURL", blossom_.URL()}});
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, StartsWith(R"({"error":"Failed to upload to media server: )"));
  EXPECT_THAT(res.body, HasSubstr("500"));
  std::string log = server_.Log();
  // The log names the file by its full path, along with the service and the error.
  EXPECT_THAT(log, HasSubstr(R"("msg":"Failed to upload to media server","file":")" + (dir_ / "photo.final.jpg").string() +
                             R"(","service":"blossom","error":")"));

  // No server configured: Blossom makes "/upload" of it, and the client fails.
  res = send({{"filename", "photo.final.jpg"}, {"service", "blossom"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, StartsWith(R"({"error":"Failed to upload to media server: )"));
  // NIP-96 without a configured URL fails the same way; no default server steps in.
  res = send({{"filename", "photo.final.jpg"}, {"service", "nip94"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, StartsWith(R"({"error":"Failed to upload to media server: )"));
}

// A failure answer quotes at most 200 bytes of what the media server said,
// whether a body or a message inside a well-formed answer.
TEST_F(MediaAPI, RemoteAnswersAreQuotedAtMost200Bytes) {
  // 5009 bytes, so the expected quote is "internal " followed by 191 letters, 200 bytes in total.
  const std::string secret = "internal " + std::string(5000, 's');
  // The two message rows answer with HTTP 200 and report the error in the JSON, so a success
  // status alone must not count as an upload.
  struct Case {
    const char* name;
    std::string service;
    testing::ScriptedResponse answer;
    std::string quoted;  // what the answer ends with
  } const kCases[] = {
      {"blossom body", "blossom", {500, secret}, "body: " + secret.substr(0, 200) + "\u2026\"}"},
      {"nip94 body", "nip94", {502, secret}, "body: " + secret.substr(0, 200) + "\u2026\"}"},
      {"blossom message", "blossom", {200, Json{{"status", "error"}, {"message", secret}}.dump()},
       "upload failed: " + secret.substr(0, 200) + "\u2026\"}"},
      {"nip94 message", "nip94", {200, Json{{"status", "error"}, {"message", secret}}.dump()},
       "upload failed: " + secret.substr(0, 200) + "\u2026\"}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TestMediaServer& target = c.service == "blossom" ? blossom_ : nip96_;
    target.Enqueue(c.answer);
    // "/upload" suits both services: Blossom adds nothing to a path that already ends so, and
    // NIP-96 uses the URL as given.
    auto res = send({{"filename", "photo.final.jpg"}, {"service", c.service}, {"serverURL", target.URL("/upload")}});
    EXPECT_EQ(res.status, 500);
    EXPECT_THAT(res.body, StartsWith(R"({"error":"Failed to upload to media server: )"));
    // The expected ending includes the closing quote and brace, so nothing may follow the
    // ellipsis, and a longer quote would not match.
    EXPECT_THAT(res.body, ::testing::EndsWith(c.quoted));
  }
}

// A file that cannot be read: the answer says so without the server's path,
// which the log keeps.
TEST_F(MediaAPI, UnreadableFileAnswersWithoutItsPath) {
  // A directory passes as an existing file name but cannot be read as a file. Unlike a file
  // without read permission, this also holds when the tests run as root.
  fs::create_directory(dir_ / "folder.jpg");
  for (std::string_view service : {"nip94", "blossom"}) {
    SCOPED_TRACE(service);
    auto res = send({{"filename", "folder.jpg"}, {"service", service},
                     {"serverURL", service == "nip94" ? nip96_.URL() : blossom_.URL()}});
    EXPECT_EQ(res.status, 500);
    EXPECT_THAT(res.body, StartsWith(R"({"error":"Failed to upload to media server: )"));
    EXPECT_THAT(res.body, HasSubstr("file system error"));
    // The error text keeps its cause, but no part of it may contain the server's data directory.
    EXPECT_THAT(res.body, ::testing::Not(HasSubstr(server_.Dir().string())));
  }
  EXPECT_THAT(server_.Log(), HasSubstr((dir_ / "folder.jpg").string() + ": is a directory"));
}

// A media server an owner names, in the request or in the bot's settings,
// must not be on the server's own host or network: the answer is 400 with
// the address refused, nothing is sent there and nothing is logged as a
// failure of the server.
TEST_F(MediaAPIPublicOnly, OwnerChosenPrivateServersAreRefused) {
  const std::string nip96Port = std::to_string(nip96_.port());
  // The settings rows leave serverURL out, so the address check is shown to cover both sources of
  // a URL. The localhost row shows that the address behind a name is judged, not the text of the
  // URL.
  struct Case {
    const char* name;
    Json media;  // the bot's media settings
    Json body;
    std::string answer;  // after "Failed to upload to media server: failed to send request: "
  } const kCases[] = {
      {"serverURL, blossom", Json::object(),
       {{"service", "blossom"}, {"serverURL", blossom_.URL()}},
       "PUT " + blossom_.URL("/upload") + ": refused to connect to 127.0.0.1"},
      {"serverURL, nip94", Json::object(),
       {{"service", "nip94"}, {"serverURL", nip96_.URL("/upload")}},
       "POST " + nip96_.URL("/upload") + ": refused to connect to 127.0.0.1"},
      {"the bot's own blossom URL", {{"blossom_server_url", blossom_.URL()}},
       {{"service", "blossom"}},
       "PUT " + blossom_.URL("/upload") + ": refused to connect to 127.0.0.1"},
      {"the bot's own nip94 URL", {{"nip94_server_url", nip96_.URL("/upload")}},
       {{"service", "nip94"}},
       "POST " + nip96_.URL("/upload") + ": refused to connect to 127.0.0.1"},
      {"a name that stands for loopback", Json::object(),
       {{"service", "nip94"}, {"serverURL", "http://localhost:" + nip96Port + "/upload"}},
       "POST http://localhost:" + nip96Port + "/upload: refused to connect to "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Settings stay from one row to the next. That does no harm to the last row, because its
    // request names a serverURL of its own.
    if (!c.media.empty()) setMedia(c.media);
    Json body = c.body;
    body["filename"] = "photo.final.jpg";
    auto res = send(body);
    EXPECT_EQ(res.status, 400);
    EXPECT_THAT(res.body, StartsWith(R"({"error":"Failed to upload to media server: failed to send request: )" +
                                     c.answer));
    EXPECT_THAT(res.body, ::testing::EndsWith(R"(, a loopback, link-local or private address"})"));
  }
  // The refusal has to come before any request is sent; an error raised after contact would leave
  // an entry here.
  EXPECT_TRUE(blossom_.Requests().empty());
  EXPECT_TRUE(nip96_.Requests().empty());
  // UploadFailures expects this very message in the log for a 500. A refused address is answered
  // with 400 and must not add it.
  EXPECT_THAT(server_.Log(), ::testing::Not(HasSubstr("Failed to upload to media server")));
}

TEST_F(MediaAPI, HostileFileNamesSendNothing) {
  // The same owner has both bots, so the token would be accepted for either. Only the limit to the
  // bot's own folder keeps the other file out.
  const int64_t other = server_.CreateBot(token_, "other");
  fs::create_directories(server_.ContentDir(other));
  testing::WriteFile(server_.ContentDir(other) / "x.jpg", "other bot's file");
  testing::WriteFile(server_.Dir() / "content" / "root.jpg", "root file");
  fs::create_directories(dir_ / "sub");
  testing::WriteFile(dir_ / "sub" / "deep.jpg", "nested");
  // Lies directly in the bot's folder, so a check for leaving the folder would not stop it; the
  // name itself has to be refused.
  testing::WriteFile(dir_ / ".orvanta-upload-1.part", "an upload in progress");

  // Several of these name files that exist, so their 404 comes from the name and not from a
  // missing file. The explicit length 17 is 15 for photo.final.jpg, one zero byte and "x"; code
  // that stopped at the zero byte would find the real photo. "sub/deep.jpg" stays inside the
  // folder and is still refused, and "%2F" must not be decoded into a slash.
  const std::string kNames[] = {
      "../bot_" + std::to_string(other) + "/x.jpg",
      "../root.jpg",
      "..",
      ".",
      "sub/deep.jpg",
      (dir_ / "photo.final.jpg").string(),  // absolute
      "/etc/passwd",
      "..%2Froot.jpg",
      std::string("photo.final.jpg\0x", 17),
      std::string(300, 'n'),
      ".orvanta-upload-1.part",
      "caf\xc3\xa9.jpg",  // does not exist
  };
  for (const auto& name : kNames) {
    SCOPED_TRACE(name);
    auto res = send({{"filename", name}, {"service", "blossom"}, {"serverURL", blossom_.URL()}});
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, R"({"error":"File not found"})");
  }
  // Checked before the upload below, so that the single request counted at the end can only be
  // that one.
  EXPECT_TRUE(blossom_.Requests().empty());

  // A unicode name that does exist goes out.
  testing::WriteFile(dir_ / "caf\xc3\xa9.jpg", "unicode");
  // The same name got a 404 in the loop while the file was absent. Success now shows that names
  // outside ASCII are allowed, so the file must not be written any earlier.
  auto res = send({{"filename", "caf\xc3\xa9.jpg"}, {"service", "blossom"}, {"serverURL", blossom_.URL()}});
  EXPECT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(blossom_.Requests().size(), 1u);
  EXPECT_EQ(blossom_.Requests()[0].body, "unicode");
}

}  // namespace
}  // namespace orvanta
