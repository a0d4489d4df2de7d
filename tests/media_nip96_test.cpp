/*
 * Runs the NIP-96 uploader against a scripted local HTTP server and compares three outcomes: the
 * requests the server recorded, the result or error text the caller gets, and the JSON log lines.
 * The fixture holds the server, the log stream, a temporary folder and a signing callback, and the
 * tests build their uploader on top of these. A test queues answers with Enqueue, calls UploadFile
 * or DeleteFile, and then reads Requests(); queued answers go out in order, so the upload answer
 * has to be queued before the poll answers. Waiting between polls normally goes through a recorder
 * that returns at once, which lets ten-attempt timeouts run without delay. The final test calls
 * the NIP-98 header functions directly, with no server involved.
 */
#include "media/upload/nip96/uploader.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/strings.h"
#include "nostr/event.h"
#include "support/process.h"
#include "support/test_images.h"
#include "support/test_media_server.h"
#include "utils/files.h"

namespace orvanta::media::upload::nip96 {
namespace {

using namespace std::string_literals;
using nlohmann::json;
using orvanta::testing::DecodeAuthEvent;
using orvanta::testing::JSONLines;
using orvanta::testing::RecordedRequest;
using orvanta::testing::ScriptedResponse;
using orvanta::testing::Sha256Hex;
using orvanta::testing::TempDir;
using orvanta::testing::TestMediaServer;

// The two constants are a key pair: the first signs, and the tests expect the second as the
// event's pubkey. Changing one without the other breaks the pubkey comparisons and makes the
// fixture's signing callback refuse the key.
constexpr std::string_view kPrivkey = "0000000000000000000000000000000000000000000000000000000000000003";
constexpr std::string_view kPubkey = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";

// The form as a client holding it in memory writes it (RFC 7578), built here
// independently of the client: the file part, then the plain fields.
std::string inMemoryForm(const std::string& boundary, const std::string& quotedFileName, const std::string& content,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
  // The blank line after the headers is followed directly by the raw content, without any escaping
  // or length field. The content may therefore contain CRLF, NUL or dashes and still has to come
  // through unchanged.
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                     quotedFileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content;
  for (const auto& [k, v] : fields) {
    // The CRLF before each boundary belongs to the delimiter and not to the preceding value. An
    // empty file thus shows up as the header's blank line followed at once by "\r\n--boundary".
    body += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v;
  }
  // The closing delimiter differs from the others by its trailing "--". The final CRLF counts too,
  // because the caller compares the whole body and its length.
  return body + "\r\n--" + boundary + "--\r\n";
}

// The arguments of one call to the signing callback, kept so that a test can check what the
// uploader asked to have signed apart from what was sent.
struct AuthCall {
  std::string url, method, payloadHash, pubkey;
};

// Members are built in declaration order, so logs_ has to stay ahead of logger_, which writes into
// it. Uploaders made by client() and options() capture this fixture and must not outlive the test
// that made them.
class NIP96Upload : public ::testing::Test {
 protected:
  std::ostringstream logs_;
  Logger logger_{logs_};
  TempDir dir_;
  // Answers through the NIP96Handler when a test has queued nothing; a queued response takes the
  // place of that answer for one request.
  TestMediaServer server_{orvanta::testing::NIP96Handler()};
  std::vector<AuthCall> authCalls_;
  // The length in seconds of each wait the uploader asked for, in order. Tests read the retry
  // schedule from here instead of measuring time.
  std::vector<int> sleeps_;

  // Gives options whose sleep records the wait and returns immediately. The lambda writes to
  // sleeps_ through this, so the options are tied to the fixture's lifetime.
  Options options() {
    Options o;
    o.sleep = [this](std::chrono::seconds d, const Context& ctx) -> Status {
      sleeps_.push_back(static_cast<int>(d.count()));
      // A cancelled context still ends the wait with its error, so cancellation takes the same
      // path as with a sleep that really blocks.
      if (auto err = ctx.Err()) return Fail(*err);
      return {};
    };
    return o;
  }
  // A client that signs for real with the test key and records each call.
  std::unique_ptr<Uploader> client(const std::string& url) {
    return NewUploader(
        url, logger_,
        [this](const std::string& u, const std::string& m, const std::string& hash, const std::string& pk)
            -> Result<std::string> {
          authCalls_.push_back({u, m, hash, pk});
          // Signs for one key and refuses the others, which gives the tests a way to provoke a
          // signing failure: the pubkey "ab" ends up here.
          if (pk != kPubkey) return Fail("key not found");
          return CreateNIP98AuthHeaderForHash(u, m, hash, std::string(kPrivkey));
        },
        options());
  }
  // Writes the content into the test's temporary folder and returns the full path as a string, the
  // form UploadFile takes.
  std::string file(const std::string& name, const std::string& content) {
    orvanta::testing::WriteFile(dir_ / name, content);
    return (dir_ / name).string();
  }
};

// The boundary is chosen by the client, so the expected body can be built only after the request
// has arrived. The test reads the boundary from the header, rebuilds the form with it and compares
// byte for byte. The s suffix on the tricky string keeps its embedded NUL; a plain literal would
// end there.
TEST_F(NIP96Upload, ServerReceivesExactlyTheInMemoryForm) {
  // Bytes that look like form syntax, and sizes around the read buffers.
  std::string tricky = "\r\n--\r\n\"\\\0binary\xFF"s;
  // 5 MiB plus 17 bytes is an odd length, so reading it through a buffer of even size ends in a
  // partial read.
  std::string big(5 * 1024 * 1024 + 17, '\0');
  // The first term repeats every 256 bytes and the second changes every 512, so neighbouring
  // 512-byte blocks differ. A block sent twice or swapped with its neighbour would show up in the
  // body comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  struct Case {
    const char* name;
    // `quoted` is the file name as it has to appear inside the header's quotes, written out by
    // hand so that the client's escaping is checked against a literal.
    std::string fileName, quoted, content, caption, alt;
  };
  // A quote or backslash in the name gains a backslash, while CR and LF become %0D and %0A. So
  // "two\r\nlines\n.jpg" turns into "two%0D%0Alines%0A.jpg"; a raw line break would end the
  // Content-Disposition line early. The empty caption or alt in the later rows checks that such a
  // field is left out of the form.
  const Case kCases[] = {
      {"caption and alt, quotes in the name", "we\"ird\\name.jpg", "we\\\"ird\\\\name.jpg", tricky, "A \"caption\"\n",
       "alt text"},
      {"large file without caption", "big.mp4", "big.mp4", big, "", "only alt"},
      {"empty file", "empty.jpg", "empty.jpg", "", "cap", ""},
      {"line breaks in the name stay inside the header line", "two\r\nlines\n.jpg", "two%0D%0Alines%0A.jpg", "x",
       "", ""},
  };
  // One uploader serves all the cases, so state left over from an earlier upload would show in a
  // later one.
  auto uploader = client(server_.URL("/upload"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case because the assertion further down expects exactly one signing call
    // per upload.
    authCalls_.clear();
    std::string path = file(c.fileName, c.content);
    auto result = uploader->UploadFile(path, c.caption, c.alt, std::string(kPubkey));
    ASSERT_TRUE(result.has_value()) << result.error().text();
    // The server keeps the requests of earlier cases as well, so the newest one is the one just
    // sent.
    const RecordedRequest req = server_.Requests().back();

    std::string boundary = orvanta::testing::MultipartBoundary(req.Header("Content-Type"));
    // Asserted rather than expected, since the expected body below is built from this boundary and
    // comparing it would mean little if the boundary were wrong.
    ASSERT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The order matters because the bodies are compared as bytes: caption and alt first, if they
    // are not empty, then content_type, size and hash.
    std::vector<std::pair<std::string, std::string>> fields;
    if (!c.caption.empty()) fields.emplace_back("caption", c.caption);
    if (!c.alt.empty()) fields.emplace_back("alt", c.alt);
    // The expected type comes from the project's own helper, so this test checks that the field
    // carries that value and not which type is right. The next test compares it with a literal.
    auto type = orvanta::utils::GetFileContentType(path);
    fields.emplace_back("content_type", *type);
    fields.emplace_back("size", std::to_string(c.content.size()));
    fields.emplace_back("hash", Sha256Hex(c.content));
    const std::string want = inMemoryForm(boundary, c.quoted, c.content, fields);

    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/upload");
    // A plain boolean check keeps a failure on the 5 MiB case from printing both bodies.
    EXPECT_TRUE(req.body == want) << "the streamed body differs from the in-memory form";
    // The length has to be announced before the body is streamed, so the client must work out the
    // size of the form around the file in advance. The checks after it confirm that it did not
    // fall back to chunked encoding.
    EXPECT_EQ(req.contentLength, want.size());
    EXPECT_FALSE(req.chunked);
    EXPECT_EQ(req.HeaderCount("Transfer-Encoding"), 0);
    EXPECT_EQ(req.HeaderCount("Authorization"), 1);

    // Guards the index below and shows that one upload asks for one signature.
    ASSERT_EQ(authCalls_.size(), 1u);
    EXPECT_EQ(authCalls_[0].url, server_.URL("/upload"));
    EXPECT_EQ(authCalls_[0].method, "POST");
    EXPECT_EQ(authCalls_[0].payloadHash, Sha256Hex(c.content)) << "the payload is the file's hash, not the form's";
    EXPECT_EQ(authCalls_[0].pubkey, kPubkey);
    nostr::Event ev = DecodeAuthEvent(req.Header("Authorization"));
    // 27235 is the event kind that NIP-98 assigns to HTTP authorization.
    EXPECT_EQ(ev.kind, 27235);
    EXPECT_EQ(ev.pubkey, kPubkey);
    // Tags are compared as a whole list, so an additional tag or another order fails as well. The
    // payload is the hash of the bare file content.
    EXPECT_EQ(ev.tags, (nostr::Tags{{"u", server_.URL("/upload")}, {"method", "POST"}, {"payload", Sha256Hex(c.content)}}));
    EXPECT_EQ(*nostr::CheckSignature(ev), true);

    // The default handler names the stored file after its hash. A right URL therefore also shows
    // that the server parsed the same file bytes out of the form.
    EXPECT_EQ(result->url, "http://127.0.0.1:" + std::to_string(server_.port()) + "/media/" + Sha256Hex(c.content));
    EXPECT_EQ(result->hash, Sha256Hex(c.content));
  }
  // Covers all four cases together, because the log is not cleared inside the loop.
  EXPECT_EQ(logs_.str(), "") << "a matching hash logs nothing";
}

// Reads the request through a multipart parser instead of comparing raw bytes, so a failure names
// the part that is wrong.
TEST_F(NIP96Upload, FourPartsWithoutCaptionAndAlt) {
  std::string png = orvanta::testing::EncodePNG(3, 3);
  // The file is named .jpg but holds a PNG, and image/png is expected below: the type has to come
  // from the bytes and not from the extension.
  ASSERT_TRUE(client(server_.URL("/u"))->UploadFile(file("x.jpg", png), "", "", std::string(kPubkey)).has_value());
  auto req = server_.Requests().back();
  auto parts = orvanta::testing::MultipartParts(req.body, orvanta::testing::MultipartBoundary(req.Header("Content-Type")));
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 4u);
  const std::pair<std::string, std::string> want[] = {
      {"file", png}, {"content_type", "image/png"}, {"size", std::to_string(png.size())}, {"hash", Sha256Hex(png)}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*parts)[i].name, want[i].first);
    EXPECT_EQ((*parts)[i].content, want[i].second) << want[i].first;
  }
  EXPECT_EQ((*parts)[0].filename, "x.jpg");
  // The complete header list is compared, so a part with one more header, such as its own length,
  // would fail.
  EXPECT_EQ((*parts)[0].headers, (std::vector<std::pair<std::string, std::string>>{
                                     {"Content-Disposition", "form-data; name=\"file\"; filename=\"x.jpg\""},
                                     {"Content-Type", "application/octet-stream"}}));
  EXPECT_EQ((*parts)[1].headers, (std::vector<std::pair<std::string, std::string>>{
                                     {"Content-Disposition", "form-data; name=\"content_type\""}}));
}

// Builds an upload answer or a completion answer with the given tags. An empty message leaves the
// key out entirely, so those answers have no "message" field instead of an empty one.
json tagsAnswer(const std::string& status, const json& tags, const std::string& message = "") {
  json j = {{"status", status}, {"nip94_event", {{"tags", tags}, {"content", ""}}}};
  if (!message.empty()) j["message"] = message;
  return j;
}

// Checks how an answer turns into a result, an error or a warning. The hash in the result is the x
// tag, while the warning compares the local hash with ox if that is present and with x otherwise.
TEST_F(NIP96Upload, AnswersOfTheServer) {
  const std::string content = "some bytes";
  const std::string hash = Sha256Hex(content);
  std::string upper = AsciiUpper(hash);
  // `returned`: the hash the warning names; "" when there is none.
  struct Case {
    const char* name;
    int status;
    std::string body;
    // A non-empty error means the upload must fail with exactly this text, and url and hash are
    // then not looked at. An empty one means success.
    std::string url, hash, error;
    std::string returned = "";
  };
  // With ox "1" and x "2" the result's hash is "2" and the warning names "1". With ox equal to the
  // local hash, x "2" brings no warning, as a re-encoded file is bound to differ. With x "2"
  // alone, "2" is both the result and the warned hash. The first row has neither tag, which gives
  // an empty hash and no warning. A trailing ["url"] without a value does not wipe the earlier
  // URL.
  const Case kCases[] = {
      {"202 success", 202, tagsAnswer("success", json::array({json::array({"url", "https://m/a"})})).dump(),
       "https://m/a", "", ""},
      {"x is the served hash, a differing ox warns", 200,
       tagsAnswer("success", json::parse(R"([["ox","1"],["url","https://m/b"],["x","2"],["url"]])")).dump(),
       "https://m/b", "2", "", "1"},
      {"re-encoded: ox is ours, x differs, no warning", 200,
       tagsAnswer("success", json::parse(R"([["url","https://m/c.webp"],["x","2"],["ox",")" + hash + R"("]])")).dump(),
       "https://m/c.webp", "2", ""},
      {"only x, differing, warns", 200,
       tagsAnswer("success", json::parse(R"([["url","https://m/d"],["x","2"]])")).dump(), "https://m/d", "2", "", "2"},
      {"upper-case hash counts as different", 201,
       tagsAnswer("success", json::array({json::array({"url", "u"}), json::array({"x", upper})})).dump(), "u", upper,
       "", upper},
      {"201 error", 201, tagsAnswer("error", json::array(), "quota exceeded").dump(), "", "",
       "upload failed: quota exceeded"},
      {"processing without a URL", 200, R"({"status":"processing","message":"later"})", "", "", "upload failed: later"},
      {"no url tag", 200, tagsAnswer("success", json::array({json::array({"x", hash})})).dump(), "", "",
       "missing URL in response"},
      {"413 with a body", 413, "File too large", "", "", "server returned non-success status: 413, body: File too large"},
      {"500 without a body", 500, "", "", "", "server returned non-success status: 500, body: "},
      {"not JSON", 200, "<html>", "", "", "failed to parse response: invalid JSON at byte 1"},
      {"status of the wrong type", 200, R"({"status":5})", "", "",
       "failed to parse response: json: cannot unmarshal number into field NIP96UploadResponse.status of type string"},
      {"tags of the wrong type", 200, R"({"status":"success","nip94_event":{"tags":[["url",1]]}})", "", "",
       "failed to parse response: json: cannot unmarshal number into field NIP94Event.tags of type string"},
      // Numbers no double holds make the JSON library throw rather than fail.
      {"a number out of range", 200, R"({"status":"success","nip94_event":{"tags":[["url","u"]]},"n":1e999})", "",
       "", "failed to parse response: invalid JSON: number out of range"},
      {"an integer of 400 digits in a tag", 200,
       R"({"status":"success","nip94_event":{"tags":[["url",)" + std::string(400, '9') + "]]}}", "", "",
       "failed to parse response: invalid JSON: number out of range"},
      {"a negative number out of range", 201, R"({"status":-1E400})", "", "",
       "failed to parse response: invalid JSON: number out of range"},
  };
  auto uploader = client(server_.URL("/upload"));
  std::string path = file("a.bin", content);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty log, so that the line count below belongs to this upload
    // alone.
    logs_.str("");
    server_.Enqueue({c.status, c.body});
    auto r = uploader->UploadFile(path, "", "", std::string(kPubkey));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
      // Failed uploads end here; what they log is not checked.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->url, c.url);
    EXPECT_EQ(r->hash, c.hash);
    auto lines = JSONLines(logs_.str());
    // Has to be an assertion, because lines[0] is read right after it whenever a warning is
    // expected.
    ASSERT_EQ(lines.size(), c.returned.empty() ? 0u : 1u);
    if (!c.returned.empty()) {
      EXPECT_EQ(lines[0]["level"], "warn");
      EXPECT_EQ(lines[0]["msg"], "Server returned different hash than calculated");
      EXPECT_EQ(lines[0]["calculated"], hash);
      EXPECT_EQ(lines[0]["returned"], c.returned);
    }
  }
}

// Compares field by field so that a failure names the field. The fields a test leaves out of
// `want` keep their defaults and are checked as well.
void expectResult(const UploadResult& got, const UploadResult& want) {
  EXPECT_EQ(got.url, want.url);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.hash, want.hash);
  EXPECT_EQ(got.originalHash, want.originalHash);
  EXPECT_EQ(got.dim, want.dim);
  EXPECT_EQ(got.blurhash, want.blurhash);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.thumb, want.thumb);
}

// The NIP-94 tags of the upload answer and of a finished processing poll
// give the same result.
TEST_F(NIP96Upload, TagsGiveWhatTheServerStored) {
  struct Case {
    const char* name;
    json tags;
    UploadResult want;
  };
  // Designated initializers have to follow the declaration order of UploadResult, so new fields go
  // in at their place there. The size rows accept plain digits only: "12kb", "-1", " 12" and the
  // empty string are dropped, as is 18446744073709551616, which is 2^64 and one more than 64 bits
  // can hold. A dropped size does not reset an earlier one, so "7" followed by "x" stays 7.
  const Case kCases[] = {
      {"the full set of a re-encoding server",
       json::parse(R"([["url","https://m/s.webp"],["m","image/webp"],["x","55"],["ox","aa"],["dim","800x600"],
                       ["blurhash","LKO2?U%2Tw=w"],["size","48213"],["thumb","https://m/t.webp","66"],
                       ["alt","ignored"],["service","nip96"]])"),
       {.url = "https://m/s.webp", .hash = "55", .originalHash = "aa", .type = "image/webp", .dim = "800x600",
        .blurhash = "LKO2?U%2Tw=w", .size = 48213, .thumb = "https://m/t.webp"}},
      {"only a url", json::parse(R"([["url","https://m/a"]])"), {.url = "https://m/a"}},
      {"image stands in for thumb", json::parse(R"([["url","u"],["image","https://m/i"]])"),
       {.url = "u", .thumb = "https://m/i"}},
      {"thumb wins over an image before it", json::parse(R"([["url","u"],["image","i"],["thumb","t"]])"),
       {.url = "u", .thumb = "t"}},
      {"thumb wins over an image after it", json::parse(R"([["url","u"],["thumb","t"],["image","i"]])"),
       {.url = "u", .thumb = "t"}},
      {"the later of a repeated tag wins", json::parse(R"([["url","u"],["m","image/jpeg"],["m","image/webp"]])"),
       {.url = "u", .type = "image/webp"}},
      {"size zero", json::parse(R"([["url","u"],["size","0"]])"), {.url = "u", .size = 0}},
      {"size with a unit is dropped", json::parse(R"([["url","u"],["size","12kb"]])"), {.url = "u"}},
      {"negative size is dropped", json::parse(R"([["url","u"],["size","-1"]])"), {.url = "u"}},
      {"empty size is dropped", json::parse(R"([["url","u"],["size",""]])"), {.url = "u"}},
      {"size with a space is dropped", json::parse(R"([["url","u"],["size"," 12"]])"), {.url = "u"}},
      {"size past 64 bits is dropped", json::parse(R"([["url","u"],["size","18446744073709551616"]])"),
       {.url = "u"}},
      {"a bad size leaves an earlier good one", json::parse(R"([["url","u"],["size","7"],["size","x"]])"),
       {.url = "u", .size = 7}},
      {"tags without a value are skipped", json::parse(R"([["url","u"],["m"],["x"],["dim"],["size"]])"),
       {.url = "u"}},
  };
  auto uploader = client(server_.URL("/upload"));
  std::string path = file("a.jpg", "bytes");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("upload answer");
      // The direct route: the tags arrive in the answer to the upload itself.
      server_.Enqueue({200, tagsAnswer("success", c.tags).dump()});
      auto r = uploader->UploadFile(path, "", "", std::string(kPubkey));
      ASSERT_TRUE(r.has_value()) << r.error().text();
      expectResult(*r, c.want);
    }
    {
      SCOPED_TRACE("finished processing");
      // The indirect route: this answer carries no tags and only sends the client to the status
      // URL, so the result has to come from the poll that follows.
      server_.Enqueue({200, json{{"status", "processing"}, {"processing_url", server_.URL("/status/1")}}.dump()});
      // Status 201 on the first poll ends the processing, and both routes must then give the same
      // result.
      server_.Enqueue({201, tagsAnswer("success", c.tags).dump()});
      auto r = uploader->UploadFile(path, "", "", std::string(kPubkey));
      ASSERT_TRUE(r.has_value()) << r.error().text();
      expectResult(*r, c.want);
    }
  }
}

// A server that re-encodes, checks the NIP-98 payload against the file it
// received and reports the stored file in full.
TEST_F(NIP96Upload, AReencodingServerThatChecksThePayload) {
  TestMediaServer strict{orvanta::testing::NIP96Handler({.reencode = true})};
  const std::string png = orvanta::testing::EncodePNG(4, 3);
  // Computes the same bytes the server will store, so the served hash and size can be predicted
  // before they are compared.
  const std::string served = orvanta::testing::NIP96Reencoded(png);
  auto r = client(strict.URL("/api/v2/media"))->UploadFile(file("p.png", png), "cap", "", std::string(kPubkey));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const std::string x = Sha256Hex(served);
  // The expected dimensions differ from the 4x3 image that was sent, so they can come only from
  // the server's answer and not from a look at the local file.
  expectResult(*r, {.url = strict.URL("/media/" + x + ".webp"), .hash = x, .originalHash = Sha256Hex(png),
                    .type = "image/webp", .dim = "1024x768", .blurhash = "LEHV6nWB2yk8pyo0adR*.7kCMdnj",
                    .size = served.size()});
  // Makes the empty log meaningful: the two hashes really differ, so silence means that ox was the
  // one compared.
  EXPECT_NE(x, Sha256Hex(png));
  EXPECT_EQ(logs_.str(), "") << "ox matches the file sent: no warning";

  // What the server refuses, and how the client reports it.
  struct Case {
    const char* name;
    // The uploader takes its signing function at construction, which is why each row gets an
    // uploader of its own. A null function sends no header.
    GetAuthHeaderFunc auth;
    std::string error;
  };
  const std::string url = strict.URL("/api/v2/media");
  const Case kCases[] = {
      {"a payload over the whole form",
       [](const std::string& u, const std::string& m, const std::string&, const std::string&) {
         // The signature is valid and the URL matches, but the payload is the hash of unrelated
         // text. The server answers 403 here, unlike the 401 it gives when the authorization
         // itself does not fit.
         return CreateNIP98AuthHeaderForHash(u, m, Sha256Hex("not the file"), std::string(kPrivkey));
       },
       R"(server returned non-success status: 403, body: {"status":"error","message":"payload does not match the file's hash"})"},
      {"no payload",
       [](const std::string& u, const std::string& m, const std::string&, const std::string&) {
         return CreateNIP98AuthHeaderForHash(u, m, "", std::string(kPrivkey));
       },
       R"(server returned non-success status: 403, body: {"status":"error","message":"payload does not match the file's hash"})"},
      {"signed for another URL",
       [](const std::string&, const std::string& m, const std::string& hash, const std::string&) {
         // Signs correctly but for a different address, so the server must compare the u tag with
         // its own URL and not merely verify the signature.
         return CreateNIP98AuthHeaderForHash("https://elsewhere.example/upload", m, hash, std::string(kPrivkey));
       },
       R"(server returned non-success status: 401, body: {"message":"invalid NIP-98 authorization"})"},
      {"no header", nullptr,
       R"(server returned non-success status: 401, body: {"message":"NIP-98 authorization required"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The pubkey is empty because none of these signing functions looks at it.
    auto refused = NewUploader(url, logger_, c.auth, options())->UploadFile(file("p.png", png), "", "", "");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), c.error);
  }
}

// Follows one upload through four polls: a 404 with "{}", a 202 at 40 percent and an unreadable
// 500 each lead to another attempt, and the 201 ends it.
TEST_F(NIP96Upload, PollsUntilProcessingCompletes) {
  server_.Enqueue({200, json{{"status", "processing"}, {"processing_url", server_.URL("/status/7")}}.dump()});
  server_.Enqueue({404, "{}"});
  server_.Enqueue({202, R"({"status":"processing","message":"","percentage":40})"});
  server_.Enqueue({500, "not json"});
  // The status text here is neither "success" nor "processing", so completion has to be recognised
  // by the HTTP code 201 alone.
  server_.Enqueue({201, tagsAnswer("whatever", json::parse(R"([["url","https://m/done"],["ox","abc"]])")).dump()});
  auto r = client(server_.URL("/upload"))->UploadFile(file("v.mp4", "video"), "", "", std::string(kPubkey));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->url, "https://m/done");
  EXPECT_EQ(r->originalHash, "abc") << "hashes are not compared after processing";
  // Attempt n is followed by a wait of n + 1 seconds: 2 after the first, 3 after the second, 4
  // after the third. There is no wait before the first poll or after the last.
  EXPECT_EQ(sleeps_, (std::vector<int>{2, 3, 4}));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  // Starts at 1 because request 0 is the upload. Polls go out without an Authorization header
  // although the client has a signing function.
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "GET");
    EXPECT_EQ(reqs[i].target, "/status/7");
    EXPECT_EQ(reqs[i].HeaderCount("Authorization"), 0);
  }
  auto lines = JSONLines(logs_.str());
  // Three lines for four polls: the one that completes logs nothing. The "{}" answer has no
  // percentage and is logged as 0.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["msg"], "File processing in progress");
  EXPECT_EQ(lines[0]["percentage"], 0);
  EXPECT_EQ(lines[0]["attempt"], 1);
  EXPECT_EQ(lines[0]["url"], server_.URL("/status/7"));
  EXPECT_EQ(lines[1]["percentage"], 40);
  EXPECT_EQ(lines[1]["attempt"], 2);
  EXPECT_EQ(lines[2]["level"], "warn");
  EXPECT_EQ(lines[2]["msg"], "Failed to parse processing status response");
  EXPECT_EQ(lines[2]["body"], "not json");
  EXPECT_EQ(lines[2]["attempt"], 3);
}

// Checks the ways processing can end without a result, together with the number of waits each one
// takes.
TEST_F(NIP96Upload, ProcessingFailures) {
  struct Case {
    const char* name;
    std::string processingURL;
    std::vector<ScriptedResponse> polls;
    std::string error;
    // Waits lie between attempts, so this is one less than the number of polls made.
    size_t sleeps;
  };
  // One answer for each attempt the client makes before it gives up.
  std::vector<ScriptedResponse> tenEmpty(10, ScriptedResponse{404, "{}"});
  // Ten polls with nine waits show that no wait follows the last attempt. A 201 that cannot be
  // used ends the upload at once, with zero waits, while an unreadable answer with another code is
  // retried: the last row fails on its second poll after one wait.
  const Case kCases[] = {
      {"ten answers of 404 {}", server_.URL("/s"), tenEmpty, "processing timed out", 9},
      {"completion without url", server_.URL("/s"), {{201, tagsAnswer("success", json::array()).dump()}},
       "missing URL in processing completion response", 0},
      {"completion not JSON", server_.URL("/s"), {{201, "oops"}},
       "failed to parse processing completion response: invalid JSON at byte 1", 0},
      {"status error", server_.URL("/s"), {{200, "{}"}, {200, R"({"status":"error","message":"bad codec"})"}},
       "processing failed: bad codec", 1},
      {"completion with a number out of range", server_.URL("/s"),
       {{201, R"({"nip94_event":{"tags":[["url","u"]]},"n":1e999})"}},
       "failed to parse processing completion response: invalid JSON: number out of range", 0},
      // An unreadable status answer is one more attempt, as one that is not JSON.
      {"status with a number out of range", server_.URL("/s"),
       {{202, R"({"status":"processing","percentage":1e999})"}, {200, R"({"status":"error","message":"gone"})"}},
       "processing failed: gone", 1},
  };
  auto uploader = client(server_.URL("/upload"));
  std::string path = file("v.mp4", "video");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sleeps_.clear();
    server_.Enqueue({200, json{{"status", "processing"}, {"processing_url", c.processingURL}}.dump()});
    // Each row has to use up exactly what it queues, as a leftover answer would be served to the
    // upload of the next row.
    for (const auto& p : c.polls) server_.Enqueue(p);
    auto r = uploader->UploadFile(path, "", "", std::string(kPubkey));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(sleeps_.size(), c.sleeps);
  }
  // Holds the count of the last row, since the loop clears the record for each case.
  EXPECT_EQ(sleeps_.size(), 1u);

  // A processing URL that refuses connections costs each attempt a warning.
  logs_.str("");
  sleeps_.clear();
  std::string closedURL;
  {
    // Starting a server and destroying it again yields a local URL whose port has just been
    // closed. The null handler does no harm because no request is sent while it runs.
    TestMediaServer gone{nullptr};
    closedURL = gone.URL("/status");
  }
  server_.Enqueue({200, json{{"status", "processing"}, {"processing_url", closedURL}}.dump()});
  auto r = uploader->UploadFile(path, "", "", std::string(kPubkey));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "processing timed out");
  // The complete schedule of ten attempts: nine waits growing from 2 to 10 seconds, 54 seconds if
  // they were real.
  EXPECT_EQ(sleeps_, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10}));
  auto lines = JSONLines(logs_.str());
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[9]["msg"], "Failed to check processing status");
  EXPECT_EQ(lines[9]["attempt"], 10);
  EXPECT_EQ(lines[9]["url"], closedURL);
  // Checks the start of the message only, because the reason after it comes from the failed
  // connection and is not fixed by the test.
  EXPECT_TRUE(lines[9]["error"].get<std::string>().starts_with("GET " + closedURL + ": "));
}

// Uses the uploader's built-in sleep instead of the recorder, to show that cancelling wakes it
// early.
TEST_F(NIP96Upload, TheRealSleepEndsWithTheContext) {
  server_.Enqueue({200, json{{"status", "processing"}, {"processing_url", server_.URL("/s")}}.dump()});
  server_.Enqueue({404, "{}"});
  auto uploader = NewUploader(server_.URL("/upload"), logger_, nullptr);  // real sleeps: 2 s before attempt 2
  Context ctx = Context::Background().WithCancel();
  // Captures a copy of the context, and cancelling the copy has to reach the one passed to
  // UploadFile. The 100 ms must be long enough for the upload and the first poll, and stay below
  // the 2 s wait they lead into.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto r = uploader->UploadFile(file("v.mp4", "video"), "", "", std::string(kPubkey), ctx);
  // Joins before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kContextCanceled)) << r.error().text();
  // The upload and the first poll. A third request would mean that the wait ran to its end and
  // polling went on.
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(NIP96Upload, FailuresBeforeAndDuringTheRequest) {
  std::string path = file("a.jpg", "bytes");
  // A file that cannot be opened fails before anything is signed or sent.
  auto missing = client(server_.URL("/upload"))->UploadFile((dir_ / "gone.jpg").string(), "", "", std::string(kPubkey));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "failed to open file: open " + (dir_ / "gone.jpg").string() + ": no such file or directory");

  auto noKey = client(server_.URL("/upload"))->UploadFile(path, "", "", "ab");
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().text(), "failed to create auth header: key not found");
  // Covers both failures above, the missing file and the refused key.
  EXPECT_TRUE(server_.Requests().empty()) << "nothing is sent without a header";

  std::string closedURL;
  {
    TestMediaServer gone{nullptr};
    closedURL = gone.URL("/upload");
  }
  auto refused = client(closedURL)->UploadFile(path, "", "", std::string(kPubkey));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("failed to send request: POST " + closedURL + ": "))
      << refused.error().text();

  // The handler holds its answer for 700 ms against a limit of 200 ms, so the timeout strikes
  // while the client waits for the answer and not while it connects.
  TestMediaServer slow{[](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return ScriptedResponse{200, "{}"};
  }};
  Options quick = options();
  quick.uploadTimeout = std::chrono::milliseconds(200);
  // Without a signing function the upload goes straight to the request, so the timeout is the only
  // thing left to fail.
  auto timedOut = NewUploader(slow.URL("/upload"), logger_, nullptr, quick)->UploadFile(path, "", "", "");
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(timedOut.error().text().starts_with("failed to send request: POST ")) << timedOut.error().text();

  // URLs that are not HTTP have to fail as send errors. No recorder is needed here, since a
  // request that fails never gets as far as polling.
  for (const char* scheme : {"file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    auto r = NewUploader(scheme, logger_, nullptr)->UploadFile(path, "", "", "");
    ASSERT_FALSE(r.has_value()) << scheme;
    EXPECT_TRUE(r.error().text().starts_with("failed to send request: ")) << r.error().text();
  }
}

// A null signing function means no header at all, which is different from a function that returns
// an error: that one stops the upload.
TEST_F(NIP96Upload, WithoutAnAuthFunctionNoHeaderIsSent) {
  auto r = NewUploader(server_.URL("/upload"), logger_, nullptr)->UploadFile(file("a.gif", "GIF89a"), "", "", "");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(server_.Requests().back().HeaderCount("Authorization"), 0);
}

TEST_F(NIP96Upload, CustomURLAndDelete) {
  TestMediaServer other{orvanta::testing::NIP96Handler()};
  auto base = client(server_.URL("/upload"));
  // The new uploader keeps the signing function and changes the address, as the signed delete
  // further down shows.
  auto moved = base->WithCustomURL(other.URL("/api/v2/media"));
  ASSERT_TRUE(moved->UploadFile(file("a.jpg", "x"), "", "", std::string(kPubkey)).has_value());
  // The original server saw nothing, so the upload went to the new address alone.
  EXPECT_TRUE(server_.Requests().empty());
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].target, "/api/v2/media");

  other.Enqueue({200, R"({"status":"success","message":"deleted"})"});
  // The identifier is the last path segment without its extension: "abc123.jpg" becomes "abc123".
  // It is appended to the uploader's own address, and the host in the given URL plays no part.
  ASSERT_TRUE(moved->DeleteFile("https://cdn.example/abc123.jpg", std::string(kPubkey)).has_value());
  auto del = other.Requests().back();
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.target, "/api/v2/media/abc123");
  nostr::Event ev = DecodeAuthEvent(del.Header("Authorization"));
  // The u tag names the full address with the identifier, and there is no payload tag because a
  // delete sends no file.
  EXPECT_EQ(ev.tags, (nostr::Tags{{"u", other.URL("/api/v2/media/abc123")}, {"method", "DELETE"}}));

  other.Enqueue({404, "no such file"});
  // A bare identifier without a URL or extension is accepted too and leads to the same kind of
  // request.
  auto gone = moved->DeleteFile("abc123", std::string(kPubkey));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "server returned non-success status: 404, body: no such file");
}

TEST(CreateNIP98AuthHeader, SignsTheURLMethodAndPayload) {
  const std::string url = "https://files.example/api/v2/media";
  auto withBody = CreateNIP98AuthHeader(url, "POST", std::string_view("the body"), std::string(kPrivkey));
  ASSERT_TRUE(withBody.has_value());
  nostr::Event ev = DecodeAuthEvent(*withBody);
  EXPECT_EQ(ev.kind, 27235);
  EXPECT_EQ(ev.content, "");
  EXPECT_EQ(ev.pubkey, kPubkey);
  EXPECT_EQ(ev.tags, (nostr::Tags{{"u", url}, {"method", "POST"}, {"payload", Sha256Hex("the body")}}));
  // The timestamp is in seconds; two seconds of slack allow for the clock moving on between
  // signing and this check.
  EXPECT_LE(std::abs(ev.created_at - static_cast<int64_t>(std::time(nullptr))), 2);
  // The id is recomputed from the event's fields, so it cannot be a stale or made-up value that
  // merely looks right.
  EXPECT_EQ(ev.id, nostr::ComputeID(ev));
  EXPECT_EQ(*nostr::CheckSignature(ev), true);
  // Skips the six characters of the "Nostr " scheme name; the rest of the header value is the
  // Base64 of the event.
  auto json = *Base64Decode(withBody->substr(6));
  // Pins the order of the first keys in the serialized event, which a comparison of parsed JSON
  // would not notice.
  EXPECT_TRUE(json.starts_with("{\"kind\":27235,\"id\":\"" + ev.id + "\",\"pubkey\":\"" + std::string(kPubkey) +
                               "\",\"created_at\":"))
      << json;

  auto emptyBody = CreateNIP98AuthHeader(url, "POST", std::string_view(""), std::string(kPrivkey));
  EXPECT_EQ(DecodeAuthEvent(*emptyBody).tags.back(), (nostr::Tag{"payload", Sha256Hex("")})) << "an empty payload is a payload";
  // std::nullopt stands for a request without a body and leaves out the payload tag, whereas the
  // empty string above still gets one with the hash of zero bytes.
  auto noBody = CreateNIP98AuthHeader(url, "GET", std::nullopt, std::string(kPrivkey));
  EXPECT_EQ(DecodeAuthEvent(*noBody).tags, (nostr::Tags{{"u", url}, {"method", "GET"}}));
  auto byHash = CreateNIP98AuthHeaderForHash(url, "POST", Sha256Hex("the body"), std::string(kPrivkey));
  // Compares the tags alone, because the two events are signed at different moments and may differ
  // in time and id.
  EXPECT_EQ(DecodeAuthEvent(*byHash).tags, ev.tags);

  auto bad = CreateNIP98AuthHeader(url, "POST", std::nullopt, "zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("failed to get public key: ")) << bad.error().text();
  // The message must not repeat the private key it was given, since error texts can end up in
  // logs.
  EXPECT_EQ(bad.error().text().find("zz"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::media::upload::nip96
