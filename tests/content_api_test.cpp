// The content routes over real HTTP against an in-process server: listing,
// uploads (streamed into a temporary file that takes its name only when
// complete, bounded by the upload limit), deletion, ownership, and a table
// of hostile names that must touch nothing outside the bot's folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/content_files.h"
#include "support/api_server.h"
#include "support/process.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Two different keys, so the tokens made from them belong to different owners. The fixture's bot
// belongs to the first; the second serves as the stranger in OwnershipAndIDs.
constexpr const char* kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
constexpr const char* kOtherKey = "c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c7";
// Must not occur inside test data after a line break and two dashes, or the part would end early.
constexpr std::string_view kBoundary = "XyZzYboundary";

// A multipart/form-data body with one part.
std::string multipart(std::string_view disposition, std::string_view data) {
  // The disposition goes in unescaped, so the tables below can send quotes, raw bytes and encoded
  // paths exactly as written. The blank line ends the part's headers.
  std::string body = "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; " + std::string(disposition) +
                     "\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += data;
  // The line break before the closing delimiter belongs to the delimiter, not to the data, so a
  // stored file must equal `data` exactly.
  body += "\r\n--" + std::string(kBoundary) + "--\r\n";
  return body;
}
// The name is put between the quotes as it is; a quote inside it would end the name early.
std::string filePart(std::string_view filename, std::string_view data) {
  return multipart("name=\"file\"; filename=\"" + std::string(filename) + "\"", data);
}
// Built from kBoundary so that header and bodies agree. Cases that need a wrong or absent content
// type pass their own list instead.
const testing::HeaderList kMultipart = {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}};

// Every file and folder under `root` with its size, except those under `skip`.
std::map<std::string, uintmax_t> snapshot(const fs::path& root, const fs::path& skip) {
  // An ordered map, so two snapshots compare equal whatever order the file system lists its
  // entries in.
  std::map<std::string, uintmax_t> out;
  // An explicit iterator, because keeping the walk out of `skip` is a call on the iterator itself.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    // Paths compare by their text, so `skip` must be spelled the way the walk from `root` spells
    // it.
    if (p == skip) {
      it.disable_recursion_pending();
      continue;
    }
    std::string name = p.filename().string();
    // The server's own files may change while requests run. The prefix also covers the -wal and
    // -shm files SQLite keeps beside the database.
    if (name == "server.log" || name.starts_with("orvanta.db") || name == "keys.json") continue;
    // Folders count with size 0, so even a stray empty folder shows up as an additional key.
    out[p.string()] = it->is_regular_file() ? it->file_size() : 0;
  }
  return out;
}

// Runs one in-process server per test with one bot owned by token_. Tests act through HTTP with
// upload() and server_->Request, then check the disk directly through dir_ and entries().
class ContentAPI : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  // May be called again to swap in a server with other options. Token, bot and folder are fetched
  // anew in this order, since the bot needs the token and the folder needs the bot's ID; values
  // from an earlier server must not be kept.
  void start(testing::ApiServerOptions opts) {
    server_ = std::make_unique<testing::ApiServer>(opts);
    token_ = server_->Token(kOwnerKey);
    id_ = server_->CreateBot(token_);
    // A failure here returns from start() only, before dir_ is set.
    ASSERT_GT(id_, 0);
    dir_ = server_->ContentDir(id_);
  }
  std::string base() const { return "/api/content/" + std::to_string(id_); }
  // Sends as the bot's owner. The headers are a parameter so that a case can break the content
  // type while keeping the body.
  testing::HttpResponse upload(std::string_view body, testing::HeaderList headers = kMultipart) {
    return server_->Request("POST", base() + "/upload", token_, body, headers);
  }
  // The folder as it is on disk, including the temporary files that the listing route hides. Names
  // are sorted because directory iteration has no fixed order.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // Iterating a missing folder would throw; for the tests a missing folder and an empty one are
    // the same.
    if (!fs::exists(dir_)) return names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<testing::ApiServer> server_;
  std::string token_;
  int64_t id_ = 0;
  // The path alone; the folder need not exist until an upload or a test creates it.
  fs::path dir_;
};

// Takes one folder through its states: absent, present without files, filled, and unreadable.
TEST_F(ContentAPI, List) {
  auto res = server_->Request("GET", base(), token_);
  EXPECT_EQ(res.status, 200);
  // A missing folder answers "[]", while a folder that exists but holds nothing to list answers
  // "null" below. Both texts are part of the contract.
  EXPECT_EQ(res.body, "[]");
  EXPECT_FALSE(fs::exists(dir_));  // listing creates nothing

  fs::create_directories(dir_ / "sub");
  res = server_->Request("GET", base(), token_);
  EXPECT_EQ(res.body, "null");

  // The names are chosen for byte order: '.' sorts before 'B', 'B' before '_', and '_' before 'a'.
  for (const char* name : {"a.jpg", "B.jpg", ".hidden", "notes.txt", "_x.png"}) testing::WriteFile(dir_ / name, "x");
  // A link to a file is listed like a file; its target is relative to the folder.
  fs::create_symlink("a.jpg", dir_ / "link.jpg");
  testing::WriteFile(dir_ / ".orvanta-upload-0123.part", "partial");  // an upload in progress
  res = server_->Request("GET", base(), token_);
  EXPECT_EQ(res.status, 200);
  // The subfolder and the unfinished upload are left out, but .hidden is not: a leading dot alone
  // hides nothing.
  EXPECT_EQ(res.body, R"([".hidden","B.jpg","_x.png","a.jpg","link.jpg","notes.txt"])");

  // A folder that cannot be read.
  fs::remove_all(dir_);
  // A plain file at the folder's path makes the read fail for any user, whereas removed
  // permissions would not stop root.
  testing::WriteFile(dir_, "a file where the folder should be");
  res = server_->Request("GET", base(), token_);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"Failed to read content folder"})");
  EXPECT_THAT(server_->Log(), HasSubstr(R"("msg":"Failed to read content folder")"));
}

TEST_F(ContentAPI, Upload) {
  auto res = upload(filePart("cat.jpg", "first bytes"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"filename":"cat.jpg","message":"File uploaded successfully"})");
  // Checks the exact bytes: neither the part's headers nor the line break before the delimiter may
  // end up in the file.
  EXPECT_EQ(testing::ReadFile(dir_ / "cat.jpg"), "first bytes");

  // The second upload under a name replaces the whole file.
  res = upload(filePart("cat.jpg", "2nd"));
  EXPECT_EQ(res.status, 200);
  // The second body is shorter on purpose. Writing over the old file in place would leave "2ndst
  // bytes".
  EXPECT_EQ(testing::ReadFile(dir_ / "cat.jpg"), "2nd");

  // Other parts pass by; the first file part of "file" counts.
  std::string two = "--" + std::string(kBoundary) +
                    "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" + std::string(kBoundary) +
                    "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dog.png\"\r\n\r\nDOG\r\n--" +
                    std::string(kBoundary) + "--\r\n";
  res = upload(two);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(testing::ReadFile(dir_ / "dog.png"), "DOG");

  // Requests that lack a usable file part, each for another reason; all get the same 400. The cut
  // body keeps 80 bytes, which end right after the Content-Disposition line, so the part's headers
  // never finish.
  struct Case {
    std::string_view name;
    std::string body;
    testing::HeaderList headers;
  } const kNoFile[] = {
      {"not multipart", "file=x", {{"Content-Type", "application/x-www-form-urlencoded"}}},
      {"no content type", filePart("x.jpg", "x"), {}},
      {"no boundary", filePart("x.jpg", "x"), {{"Content-Type", "multipart/form-data"}}},
      {"other field", multipart("name=\"upload\"; filename=\"x.jpg\"", "x"), kMultipart},
      {"file field without file name", multipart("name=\"file\"", "x"), kMultipart},
      {"body cut before the part ends", filePart("x.jpg", "x").substr(0, 80), kMultipart},
  };
  for (const auto& c : kNoFile) {
    SCOPED_TRACE(c.name);
    res = upload(c.body, c.headers);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"error":"No file in request"})");
  }
  // None of the refused requests may have added an entry, be it x.jpg or a temporary file.
  EXPECT_EQ(entries(), (std::vector<std::string>{"cat.jpg", "dog.png"}));
}

TEST_F(ContentAPI, HostileNamesStayInTheBotsFolder) {
  // Something to protect outside the bot's folder.
  const int64_t other = server_->CreateBot(token_, "other");
  // The names to protect are both x.jpg, as several hostile names below end in x.jpg. Their
  // contents are 16 and 9 bytes long, so being overwritten with the 7 bytes of "payload" would
  // change the sizes in the snapshot.
  fs::create_directories(server_->ContentDir(other));
  testing::WriteFile(server_->ContentDir(other) / "x.jpg", "other bot's file");
  testing::WriteFile(server_->Dir() / "content" / "x.jpg", "root file");
  fs::create_directories(dir_);
  // Taken once everything outside is in place. dir_ is skipped, so the loops may empty and refill
  // it without upsetting the comparison.
  const auto before = snapshot(server_->Dir(), dir_);

  struct Case {
    std::string name, disposition;
    int status;
    std::string stored;  // the entry expected in the bot's folder; "" none
  };
  // Above the 255 bytes the server accepts for a name; used for uploads and for a deletion.
  const std::string longName(300, 'n');
  std::string euros86;  // 86 characters, 258 bytes
  // 86 characters of 3 bytes each make 258 bytes: few enough characters, too many bytes. This
  // proves that the limit counts bytes.
  for (int i = 0; i < 86; ++i) euros86 += "\xe2\x82\xac";
  // Three outcomes: 200 stores under the last path component, 400 refuses names that are too long
  // or not UTF-8, and 500 covers names that cannot serve as a file here. A plain filename is not
  // percent-decoded, so its %2F stays text, while filename* is decoded first and then loses its
  // path.
  const Case kUploads[] = {
      {"parent path", R"(name="file"; filename="../../x.jpg")", 200, "x.jpg"},
      {"absolute path", R"(name="file"; filename="/etc/passwd")", 200, "passwd"},
      {"other bot's folder", R"(name="file"; filename="../bot_2/x.jpg")", 200, "x.jpg"},
      {"encoded slashes stay text", R"(name="file"; filename="..%2F..%2Fy.jpg")", 200, "..%2F..%2Fy.jpg"},
      {"backslashes stay text", R"(name="file"; filename="..\\z.jpg")", 200, "..\\z.jpg"},
      {"unicode", "name=\"file\"; filename=\"caf\xc3\xa9 \xf0\x9f\x90\x88.jpg\"", 200, "caf\xc3\xa9 \xf0\x9f\x90\x88.jpg"},
      {"rfc 2231 path", R"(name="file"; filename*=utf-8''..%2F..%2Fw.jpg)", 200, "w.jpg"},
      {"dot", R"(name="file"; filename=".")", 500, ""},
      {"dot dot", R"(name="file"; filename="..")", 500, ""},
      {"dot dot after a path", R"(name="file"; filename="a/..")", 500, ""},
      {"slashes only", R"(name="file"; filename="///")", 500, ""},
      {"empty", R"(name="file"; filename="")", 500, ""},
      {"NUL", R"(name="file"; filename*=utf-8''a%00b.jpg)", 500, ""},
      {"very long", R"(name="file"; filename=")" + longName + "\"", 400, ""},
      {"longest name", R"(name="file"; filename=")" + std::string(255, 'n') + "\"", 200, std::string(255, 'n')},
      {"one byte too long", R"(name="file"; filename=")" + std::string(256, 'n') + "\"", 400, ""},
      {"too long in UTF-8 bytes", "name=\"file\"; filename=\"" + euros86 + "\"", 400, ""},
      {"raw bytes that are not UTF-8", "name=\"file\"; filename=\"\xff\xfe.jpg\"", 400, ""},
      {"rfc 2231 bytes that are not UTF-8", R"(name="file"; filename*=utf-8''%ff%fe.jpg)", 400, ""},
      {"overlong form after a path", "name=\"file\"; filename=\"a/\xc0\xaf.jpg\"", 400, ""},
      {"temporary name", R"(name="file"; filename=".orvanta-upload-1.part")", 500, ""},
  };
  for (const auto& c : kUploads) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so entries() shows what this one upload did.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto res = upload(multipart(c.disposition, "payload"));
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 200) {
      // The answer reports the stored name, not the one sent. It is parsed because JSON may escape
      // characters of the name.
      EXPECT_EQ(nlohmann::json::parse(res.body)["filename"], c.stored);
      EXPECT_EQ(entries(), std::vector<std::string>{c.stored});
      EXPECT_EQ(testing::ReadFile(dir_ / c.stored), "payload");
    } else {
      EXPECT_EQ(res.body, c.status == 400 ? R"({"error":"Invalid file name"})" : R"({"error":"Failed to save file"})");
      EXPECT_THAT(entries(), IsEmpty());  // no temporary file left behind
    }
    // Checked after each case, so a failure names the upload that reached outside.
    EXPECT_EQ(snapshot(server_->Dir(), dir_), before);
  }
  EXPECT_THAT(server_->Log(), HasSubstr(R"("msg":"Failed to save uploaded file")"));

  fs::remove_all(dir_);
  fs::create_directories(dir_);
  testing::WriteFile(dir_ / "keep.jpg", "keep");
  // A status of 0 means that the answer is not checked, only that nothing on disk changed.
  struct Delete {
    std::string name, target;  // target below base()
    int status;
  };
  // In the NUL case, code that stopped at the zero byte would see keep.jpg and delete it; the file
  // must survive.
  const Delete kDeletes[] = {
      {"dot dot", "/..", 404},
      {"encoded dot dot", "/%2E%2E", 404},
      {"encoded parent path", "/..%2Fbot_2%2Fx.jpg", 0},  // several segments: no content route
      {"NUL", "/keep.jpg%00", 404},
      {"very long", "/" + longName, 404},
      {"unicode", "/caf%C3%A9.jpg", 404},
      {"temporary name", "/.orvanta-upload-1.part", 404},
      {"missing", "/missing.jpg", 404},
  };
  // The temporary file really exists, so its 404 comes from the name being refused and not from a
  // missing file.
  testing::WriteFile(dir_ / ".orvanta-upload-1.part", "in progress");
  for (const auto& d : kDeletes) {
    SCOPED_TRACE(d.name);
    auto res = server_->Request("DELETE", base() + d.target, token_);
    if (d.status != 0) {
      EXPECT_EQ(res.status, d.status);
      EXPECT_EQ(res.body, R"({"error":"File not found"})");
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{".orvanta-upload-1.part", "keep.jpg"}));
    EXPECT_EQ(snapshot(server_->Dir(), dir_), before);
  }
}

// A name that is not UTF-8 could be neither listed nor deleted as it is
// stored, and would reach posts: it is refused before any byte is kept, as
// a client's mistake (nothing logged).
TEST_F(ContentAPI, NameThatIsNotUTF8IsRefused) {
  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text.
  auto res = upload(filePart("\xff\xfe.jpg", "payload"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":"Invalid file name"})");
  EXPECT_THAT(entries(), IsEmpty());
  EXPECT_THAT(server_->Log(), Not(HasSubstr(R"("level":"error")")));
}

// Deletion takes one entry and is not recursive: a file or an empty folder goes, a folder with
// contents stays.
TEST_F(ContentAPI, Delete) {
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "full");
  testing::WriteFile(dir_ / "full" / "f", "x");
  testing::WriteFile(dir_ / "a.jpg", "x");
  auto res = server_->Request("DELETE", base() + "/a.jpg", token_);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  // Deleting the same name twice is not silently accepted; the second request finds nothing.
  res = server_->Request("DELETE", base() + "/a.jpg", token_);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"error":"File not found"})");
  EXPECT_EQ(server_->Request("DELETE", base() + "/empty", token_).status, 200);
  res = server_->Request("DELETE", base() + "/full", token_);
  // The entry exists but cannot be removed, so this is a logged server error rather than a 404.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"Failed to delete file"})");
  EXPECT_THAT(server_->Log(), HasSubstr(R"("msg":"Failed to delete file")"));
  EXPECT_EQ(entries(), std::vector<std::string>{"full"});
}

// Each route is tried with a stranger's token, with unknown IDs and with IDs that are no number.
TEST_F(ContentAPI, OwnershipAndIDs) {
  fs::create_directories(dir_);
  testing::WriteFile(dir_ / "a.jpg", "mine");
  const std::string other = server_->Token(kOtherKey);
  struct Route {
    std::string method, suffix, body;
    testing::HeaderList headers;
  } const kRoutes[] = {
      {"GET", "", "", {}},
      {"POST", "/upload", filePart("a.jpg", "theirs"), kMultipart},
      {"DELETE", "/a.jpg", "", {}},
  };
  for (const auto& r : kRoutes) {
    // A stranger asking for an existing bot gets the same answer as the owner asking for a missing
    // one, so the answer does not reveal which IDs exist. The last ID is spelled int64_t because
    // all pairs in the list must have one type.
    for (auto [who, id] : {std::pair{other, id_}, std::pair{token_, id_ + 100}, std::pair{token_, int64_t{-3}}}) {
      SCOPED_TRACE(r.method + r.suffix + " bot " + std::to_string(id));
      auto res = server_->Request(r.method, "/api/content/" + std::to_string(id) + r.suffix, who, r.body, r.headers);
      EXPECT_EQ(res.status, 404);
      EXPECT_EQ(res.body, R"({"error":"Bot not found"})");
    }
    // Not parseable as an ID, hence 400 and not 404. The last one decodes to "++1".
    for (std::string_view bad : {"abc", "1.5", "%2B%2B1"}) {
      SCOPED_TRACE(r.method + r.suffix + " bot " + std::string(bad));
      auto res = server_->Request(r.method, "/api/content/" + std::string(bad) + r.suffix, token_, r.body, r.headers);
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, R"({"error":"Invalid bot ID"})");
    }
  }
  // Neither the refused upload, which used the same name, nor the refused deletions touched the
  // file.
  EXPECT_EQ(testing::ReadFile(dir_ / "a.jpg"), "mine");
  EXPECT_EQ(entries(), std::vector<std::string>{"a.jpg"});
}

TEST_F(ContentAPI, UploadLimitAndAbortedUploads) {
  testing::ApiServerOptions opts;
  opts.maxUploadBytes = 1000;
  // Replaces the server from SetUp, and with it the token, the bot and the folder.
  start(opts);
  fs::create_directories(dir_);
  // Both failing uploads below aim at this name; the old content has to outlive them.
  testing::WriteFile(dir_ / "good.jpg", "the good file");

  // Exactly 1000 bytes of data pass although the whole body is longer, so the limit applies to the
  // file's data and not to the multipart framing around it.
  EXPECT_EQ(upload(filePart("full.jpg", std::string(1000, 'a'))).status, 200);
  auto res = upload(filePart("good.jpg", std::string(1001, 'b')));
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, R"({"error":"File too large"})");
  // Refused from its declared length alone, before any byte is read.
  res = server_->Request("POST", base() + "/upload", token_, "",
                         {kMultipart[0], {"Content-Length", "99999999999"}});
  EXPECT_EQ(res.status, 413);

  // A client that goes away in the middle of the part.
  {
    // A raw connection, since the request must stop halfway. The client lives just in this block,
    // and the checks after it rely on the connection ending here.
    testing::HttpClient client(server_->Port());
    std::string body = filePart("good.jpg", std::string(900, 'c'));
    std::string head = "POST " + base() + "/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                       "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // Of these 500 body bytes, 125 are the delimiter and the part's headers, so 375 of the 900
    // data bytes arrive.
    ASSERT_TRUE(client.SendRaw(head + body.substr(0, 500)));
    // The part has begun: its temporary file is there, hidden from the listing.
    for (int i = 0; i < 250 && entries().size() != 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Two finished files and the temporary one. The loop above waits at most 250 times 20 ms,
    // about 5 seconds.
    ASSERT_EQ(entries().size(), 3u);
    EXPECT_EQ(server_->Request("GET", base(), token_).body, R"(["full.jpg","good.jpg"])");
  }
  // The handler notices the broken body and removes its temporary file.
  for (int i = 0; i < 250 && entries().size() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(entries(), (std::vector<std::string>{"full.jpg", "good.jpg"}));
  EXPECT_EQ(testing::ReadFile(dir_ / "good.jpg"), "the good file");
}


// At start-up the temporaries of uploads cut short by a stop go: only upload
// temporary names, only in the bots' folders directly under the content root,
// never through a link.
TEST(UploadLeftovers, OnlyUploadTemporariesInTheBotsFolders) {
  // Calls the clean-up function directly on a hand-made tree; no server is involved.
  testing::TempDir tmp;
  const fs::path root = tmp / "content";
  const fs::path outside = tmp / "outside";
  for (const fs::path& p : {root / "bot_1", root / "bot_2", outside}) fs::create_directories(p);
  const std::vector<fs::path> gone = {root / "bot_1/.orvanta-upload-0a1b.part", root / "bot_2/.orvanta-upload-ff.part"};
  // Each of these misses one condition: an ordinary name, the wrong ending, a place directly in
  // the root, and a folder reached only through a link.
  const std::vector<fs::path> kept = {root / "bot_1/keep.png", root / "bot_1/.orvanta-upload-0a1b.png",
                                      root / ".orvanta-upload-top.part", outside / ".orvanta-upload-x.part"};
  for (const auto& p : gone) testing::WriteFile(p, "partial");
  for (const auto& p : kept) testing::WriteFile(p, "kept");
  // Looks like a bot's folder but leads outside. Following it would remove the temporary file kept
  // there.
  fs::create_directory_symlink(outside, root / "bot_3");

  EXPECT_EQ(api::RemoveUploadLeftovers(root.string()), gone.size());
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  // A content root that does not exist yet counts as nothing to remove, not as an error.
  EXPECT_EQ(api::RemoveUploadLeftovers((tmp / "missing").string()), 0u);
}

}  // namespace
}  // namespace orvanta
