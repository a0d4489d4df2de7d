// What one owner may take of the server: the admission of requests that wait
// on remote peers (OutboundLimiter, and the routes it guards), the bound on
// an owner's content bytes (ContentQuota, and uploads) and on an owner's
// bots, and, through the real binary, one owner's flood at a media server
// that never answers while another owner reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/owner_limits.h"
#include "nostr/event.h"
#include "support/api_server.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/sign_in.h"
#include "support/test_media_server.h"
#include "support/wait.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::ContentQuota;
using api::OutboundLimiter;

constexpr const char* kOwnerA = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kOwnerB = "2222222222222222222222222222222222222222222222222222222222222222";
constexpr const char* kOwnerC = "3333333333333333333333333333333333333333333333333333333333333333";
constexpr const char* kTooMany = R"({"error":"Too many requests in progress"})";

// ---- OutboundLimiter

TEST(OutboundLimiter, BoundsEachOwnerAndEveryoneAndGivesPlacesBack) {
  OutboundLimiter limiter(2, 3);
  std::list<OutboundLimiter::Slot> held;
  struct Step {
    std::string_view name, owner;
    bool admitted;
  };
  const Step kSteps[] = {
      {"b's first", "b", true},          {"b's second", "b", true}, {"b past its own bound", "b", false},
      {"c within everyone's", "c", true}, {"c past everyone's", "c", false}, {"a past everyone's", "a", false},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    auto slot = limiter.TryAcquire(s.owner);
    EXPECT_EQ(slot.has_value(), s.admitted);
    if (slot) held.push_back(std::move(*slot));
  }
  EXPECT_EQ(limiter.InProgress("b"), 2u);
  EXPECT_EQ(limiter.InProgress(), 3u);

  held.erase(held.begin());  // one of b's ends
  EXPECT_EQ(limiter.InProgress("b"), 1u);
  auto a = limiter.TryAcquire("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(limiter.TryAcquire("b").has_value());  // everyone's bound again
  held.clear();
  EXPECT_EQ(limiter.InProgress("b"), 0u);
  EXPECT_EQ(limiter.InProgress(), 1u);
  {
    OutboundLimiter::Slot moved = std::move(*a);  // a moved slot gives its place back once
    a.reset();
    EXPECT_EQ(limiter.InProgress(), 1u);
  }
  EXPECT_EQ(limiter.InProgress(), 0u);
}

// ---- ContentQuota

Result<uint64_t> measured(uint64_t n) { return n; }

// An upload begun, as an optional that a test can end.
std::optional<ContentQuota::Upload> begin(ContentQuota& quota, const std::string& owner, uint64_t inFolders) {
  auto upload = quota.Begin(owner, [&] { return measured(inFolders); });
  EXPECT_TRUE(upload.has_value());
  if (!upload) return std::nullopt;
  return std::move(*upload);
}

TEST(ContentQuota, ReservationsCountTheFoldersAndTheOwnersOtherUploads) {
  ContentQuota quota(1000);
  auto first = begin(quota, "a", 300);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Reserve(400).has_value());
  // A second upload of the owner sees the folders and the first's bytes.
  auto second = begin(quota, "a", 300);
  ASSERT_TRUE(second.has_value());
  auto over = second->Reserve(301);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().is(api::kQuotaExceeded));
  EXPECT_TRUE(second->Reserve(300).has_value());  // exactly the limit
  EXPECT_FALSE(second->Reserve(1).has_value());
  // Another owner has a limit of its own.
  auto other = begin(quota, "b", 0);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->Reserve(1000).has_value());

  // The first is stored: its bytes stay counted for the second, which began
  // before they reached the folders.
  first->Stored();
  first.reset();
  EXPECT_FALSE(second->Reserve(1).has_value());
  second.reset();  // ended unstored: its 300 bytes are given back

  // A new upload measures the folders afresh.
  auto third = begin(quota, "a", 700);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->Reserve(300).has_value());
  EXPECT_FALSE(third->Reserve(1).has_value());
}

TEST(ContentQuota, NoLimitMeasuresNothingAndAMeasureErrorIsPassedOn) {
  ContentQuota none(0);
  bool called = false;
  auto upload = none.Begin("a", [&] {
    called = true;
    return measured(0);
  });
  ASSERT_TRUE(upload.has_value());
  EXPECT_TRUE(upload->Reserve(uint64_t{1} << 62).has_value());
  EXPECT_FALSE(called);

  ContentQuota quota(10);
  auto failed = quota.Begin("a", []() -> Result<uint64_t> { return Fail("cannot read folder"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "cannot read folder");
  // The failed begin left nothing behind.
  auto next = quota.Begin("a", [] { return measured(0); });
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->Reserve(10).has_value());
}

// ---- Through the API

// Run-now blocks in the bot's job until the test lets it go.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void Wait() {
    ++entered;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(OwnerLimitsAPI, EveryRouteThatWaitsOnAPeerTakesAPlaceOfTheOwners) {
  Latch latch;
  testing::ApiServerOptions opts;
  std::atomic<int64_t> heldBot{0};
  opts.run = [&](const scheduler::BotJob& job) {
    if (job.bot.ID == heldBot) latch.Wait();
  };
  opts.limits.OutboundPerOwner = 1;
  testing::ApiServer server(opts);
  const std::string a = server.Token(kOwnerA), b = server.Token(kOwnerB);
  const int64_t botA = server.CreateBot(a), botB = server.CreateBot(b);
  ASSERT_GT(botA, 0);
  ASSERT_GT(botB, 0);
  heldBot = botA;
  // The relays of the bots are nowhere: what a publish does after admission
  // does not matter here, only that it is admitted.
  for (auto [tok, bot] : {std::pair{a, botA}, std::pair{b, botB}}) {
    ASSERT_EQ(server.Request("PUT", fmt::format("/api/bots/{}/relays", bot), tok, "[]").status, 200);
  }

  auto held = std::async(std::launch::async, [&] { return server.Request("POST", fmt::format("/api/bots/{}/run", botA), a); });
  ASSERT_TRUE(testing::WaitFor([&] { return latch.entered == 1; }));

  struct Route {
    std::string_view name, method, path, body;
  };
  const Route kOutbound[] = {
      {"run now", "POST", "/api/bots/{}/run", ""},
      {"manual post", "POST", "/api/bots/{}/post", R"({"kind":1,"content":"hello"})"},
      {"profile", "POST", "/api/bots/{}/profile/publish", ""},
      {"media server", "POST", "/api/content/{}/uploadToMediaServer", R"({"filename":"x.png","service":"blossom"})"},
  };
  for (const auto& r : kOutbound) {
    SCOPED_TRACE(r.name);
    auto res = server.Request(r.method, fmt::vformat(r.path, fmt::make_format_args(botA)), a, r.body);
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body, kTooMany);
    // Another owner's place is its own.
    EXPECT_NE(server.Request(r.method, fmt::vformat(r.path, fmt::make_format_args(botB)), b, r.body).status, 429);
  }
  // The owner's other requests go on.
  EXPECT_EQ(server.Request("GET", "/api/bots", a).status, 200);
  EXPECT_EQ(server.Request("GET", fmt::format("/api/bots/{}/posts", botA), a).status, 200);

  latch.Open();
  EXPECT_EQ(held.get().status, 200);
  // The place is given back once the held request has ended.
  auto again = server.Request("POST", fmt::format("/api/bots/{}/post", botA), a, R"({"kind":1,"content":"hello"})");
  EXPECT_NE(again.status, 429) << again.body;
}

TEST(OwnerLimitsAPI, BotsPerOwner) {
  testing::ApiServerOptions opts;
  opts.limits.BotsPerOwner = 2;
  testing::ApiServer server(opts);
  const std::string a = server.Token(kOwnerA), b = server.Token(kOwnerB);
  const int64_t first = server.CreateBot(a, "one");
  ASSERT_GT(first, 0);
  ASSERT_GT(server.CreateBot(a, "two"), 0);
  const std::string keysBefore = testing::ReadFile(server.Dir() / "keys.json");

  auto refused = server.Request("POST", "/api/bots", a, R"({"name":"three"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"Bot limit reached: an owner may have at most 2 bots"})");
  // Refused before any key was made: the key file is as it was, the bots too.
  EXPECT_EQ(testing::ReadFile(server.Dir() / "keys.json"), keysBefore);
  EXPECT_EQ(nlohmann::json::parse(server.Request("GET", "/api/bots", a).body).size(), 2u);
  // The limit is each owner's, and counts the bots there are now.
  EXPECT_GT(server.CreateBot(b), 0);
  ASSERT_EQ(server.Request("DELETE", fmt::format("/api/bots/{}", first), a).status, 204);
  EXPECT_GT(server.CreateBot(a, "three"), 0);
}

constexpr std::string_view kBoundary = "limitsboundary";

std::string filePart(std::string_view name, std::string_view content) {
  return fmt::format("--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{1}\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n{2}\r\n--{0}--\r\n",
                     kBoundary, name, content);
}

// The names and sizes of a folder's entries, upload temporaries included.
std::vector<std::pair<std::string, uint64_t>> entries(const fs::path& dir) {
  std::vector<std::pair<std::string, uint64_t>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.emplace_back(e.path().filename().string(), e.file_size());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OwnerLimitsAPI, ContentBytesPerOwner) {
  testing::ApiServerOptions opts;
  opts.limits.ContentBytesPerOwner = 1000;
  testing::ApiServer server(opts);
  const std::string a = server.Token(kOwnerA), b = server.Token(kOwnerB);
  const int64_t one = server.CreateBot(a, "one"), two = server.CreateBot(a, "two"), other = server.CreateBot(b);
  auto upload = [&](const std::string& tok, int64_t bot, std::string_view name, size_t bytes, char fill) {
    return server.Request("POST", fmt::format("/api/content/{}/upload", bot), tok, filePart(name, std::string(bytes, fill)),
                          {{"Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary)}});
  };
  const std::string refusedText = R"({"error":"Storage limit reached: an owner's content files may hold at most 1000 bytes"})";

  ASSERT_EQ(upload(a, one, "a.jpg", 600, 'a').status, 200);
  struct Case {
    std::string_view name;
    int64_t bot;
    std::string_view file;
    size_t bytes;
    int status;
  };
  const Case kCases[] = {
      {"past the limit", one, "b.jpg", 401, 403},
      {"the owner's other bot counts too", two, "b.jpg", 401, 403},
      {"a file of the same name is not lost", one, "a.jpg", 500, 403},
      {"up to the limit", two, "b.jpg", 400, 200},
      {"at the limit, one byte more", one, "c.jpg", 1, 403},
      {"an empty file passes nothing", one, "d.jpg", 0, 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto res = upload(a, c.bot, c.file, c.bytes, 'x');
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 403) {
      EXPECT_EQ(res.body, refusedText);
    }
  }
  EXPECT_EQ(entries(server.ContentDir(one)), (std::vector<std::pair<std::string, uint64_t>>{{"a.jpg", 600}, {"d.jpg", 0}}));
  EXPECT_EQ(testing::ReadFile(server.ContentDir(one) / "a.jpg"), std::string(600, 'a'));
  EXPECT_EQ(entries(server.ContentDir(two)), (std::vector<std::pair<std::string, uint64_t>>{{"b.jpg", 400}}));
  // Another owner's folders are counted apart.
  EXPECT_EQ(upload(b, other, "big.jpg", 1000, 'b').status, 200);
  // Room made by a removal is seen by the next upload.
  ASSERT_EQ(server.Request("DELETE", fmt::format("/api/content/{}/a.jpg", one), a).status, 200);
  EXPECT_EQ(upload(a, one, "e.jpg", 600, 'e').status, 200);
}

TEST(OwnerLimitsAPI, AnUploadInProgressCountsForTheOwnersNextOne) {
  testing::ApiServerOptions opts;
  opts.limits.ContentBytesPerOwner = 1000;
  testing::ApiServer server(opts);
  const std::string a = server.Token(kOwnerA);
  const int64_t bot = server.CreateBot(a);
  const std::string contentType = fmt::format("multipart/form-data; boundary={}", kBoundary);

  testing::HttpClient slow(server.Port());
  const std::string body = filePart("slow.jpg", std::string(600, 's'));
  const size_t split = body.find(std::string(600, 's')) + 500;
  ASSERT_TRUE(slow.SendRaw(fmt::format("POST /api/content/{}/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Authorization: Bearer {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                                       bot, a, contentType, body.size()) +
                           body.substr(0, split)));
  // Most of its first 500 bytes are in its temporary file (the parser holds
  // back what could begin a boundary).
  ASSERT_TRUE(testing::WaitFor([&] {
    auto e = entries(server.ContentDir(bot));
    return e.size() == 1 && e[0].second > 450;
  }));
  // The folder holds nothing yet; 550 bytes pass the limit only with the
  // upload in progress counted.
  auto refused = server.Request("POST", fmt::format("/api/content/{}/upload", bot), a,
                                filePart("quick.jpg", std::string(550, 'q')), {{"Content-Type", contentType}});
  EXPECT_EQ(refused.status, 403);
  ASSERT_TRUE(slow.SendRaw(body.substr(split)));
  EXPECT_EQ(slow.ReadResponse().status, 200);
  EXPECT_EQ(entries(server.ContentDir(bot)), (std::vector<std::pair<std::string, uint64_t>>{{"slow.jpg", 600}}));
}

// ---- Through the binary

constexpr const char* kPassword = "owner limits password";

std::string login(uint16_t port, std::string_view privkey) { return testing::SignIn(port, privkey); }

// Requests written at once on connections of their own; their answers are
// collected as they come.
class Flood {
 public:
  Flood(uint16_t port, const std::string& request, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ADD_FAILURE() << "flood request " << i << " not sent";
      }
      conns_.push_back({fd, {}});
    }
  }
  ~Flood() {
    for (auto& c : conns_) ::close(c.fd);
  }

  // Reads what has arrived, waiting up to `wait` for the first bytes.
  void Poll(std::chrono::milliseconds wait) {
    std::vector<pollfd> fds;
    for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      ssize_t n = ::recv(conns_[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) conns_[i].in.append(buf, static_cast<size_t>(n));
    }
  }
  // The complete answers so far (status line to the end of its body), by status.
  std::map<int, size_t> Answered() const {
    std::map<int, size_t> out;
    for (const auto& c : conns_) {
      if (auto s = status(c.in)) ++out[*s];
    }
    return out;
  }
  size_t Unanswered() const {
    size_t n = 0;
    for (const auto& c : conns_) n += status(c.in) ? 0 : 1;
    return n;
  }
  // The bodies of the complete answers with this status.
  std::vector<std::string> Bodies(int wanted) const {
    std::vector<std::string> out;
    for (const auto& c : conns_) {
      if (status(c.in) == wanted) out.push_back(c.in.substr(c.in.find("\r\n\r\n") + 4));
    }
    return out;
  }

 private:
  struct Conn {
    int fd;
    std::string in;
  };
  static std::optional<int> status(const std::string& in) {
    auto head = in.find("\r\n\r\n");
    auto length = in.find("Content-Length: ");
    if (head == std::string::npos || length == std::string::npos || length > head) return std::nullopt;
    if (in.size() - head - 4 < std::stoul(in.substr(length + 16))) return std::nullopt;
    return std::atoi(in.c_str() + 9);
  }
  std::vector<Conn> conns_;
};

// B floods a media server that takes requests and never answers with more
// uploads than the server has workers, C adds a few: each is held to its
// own bound (8) and all of them to everyone's (12, from the settings file),
// every request past them is answered 429 at once, and A's reads answer
// while all those uploads are still held.
TEST(OwnerLimitsBinary, AFloodAtAStalledMediaServerLeavesOtherOwnersReadsAnswering) {
  testing::TestMediaServer stalled(testing::BlossomHandler());
  stalled.HangNext(100000);
  testing::TempDir dir;
  const int port = testing::FreePort();
  testing::WriteFile(dir / "config.yaml", fmt::format("server_port: {}\n"
                                                      "bot:\n"
                                                      "  keys_file: {}\n"
                                                      "  content_dir: {}\n"
                                                      "  archive_dir: {}\n"
                                                      "db:\n"
                                                      "  path: {}\n"
                                                      "media:\n"
                                                      "  allow_private_addresses: true\n"
                                                      "limits:\n"
                                                      "  outbound_total: 12\n"
                                                      "relays: []\n",
                                                      port, (dir / "keys.json").string(), (dir / "content").string(),
                                                      (dir / "archive").string(), (dir / "orvanta.db").string()));
  testing::ProcessOptions popts;
  popts.cwd = dir.path();
  popts.env = {{"ORVANTA_PASSWORD", kPassword}, {"HOME", dir.path().string()}};
  popts.unset_env = {"ORVANTA_SERVER_PORT", "ORVANTA_DB.PATH"};
  testing::ChildProcess child({testing::ServerBinary(), "-config", (dir / "config.yaml").string()}, popts);
  ASSERT_TRUE(child.WaitForOutput("\"msg\":\"Starting server\"", 30s)) << child.Stderr();
  const auto p = static_cast<uint16_t>(port);
  ASSERT_TRUE(testing::WaitFor([&] { return testing::HttpGet(p, "/health").status == 200; }, 10s));

  std::map<std::string, std::pair<std::string, int64_t>> owners;  // token and bot of each
  for (auto [name, key] : {std::pair{"A", kOwnerA}, std::pair{"B", kOwnerB}, std::pair{"C", kOwnerC}}) {
    std::string tok = login(p, key);
    auto created = testing::HttpRequest(p, "POST", "/api/bots", {{"Authorization", "Bearer " + tok}}, R"({"name":"bot"})");
    ASSERT_EQ(created.status, 201) << created.body;
    int64_t bot = nlohmann::json::parse(created.body).value("id", int64_t{0});
    fs::create_directories(dir / fmt::format("content/bot_{}", bot));
    testing::WriteFile(dir / fmt::format("content/bot_{}/photo.png", bot), "not really a picture");
    owners[name] = {tok, bot};
  }
  auto uploadRequest = [&](const std::string& owner) {
    const std::string body = nlohmann::json{{"filename", "photo.png"}, {"service", "blossom"}, {"serverURL", stalled.URL()}}.dump();
    return fmt::format("POST /api/content/{}/uploadToMediaServer HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Authorization: Bearer {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       owners[owner].second, owners[owner].first, body.size(), body);
  };

  // Until the media server holds `held` uploads in all and `unanswered` of
  // the flood's wait for an answer.
  auto settles = [&](Flood& flood, size_t held, size_t unanswered) {
    return testing::WaitFor([&] {
      flood.Poll(100ms);
      return stalled.HungRequests().size() == held && flood.Unanswered() == unanswered;
    }, 60s);
  };
  // More than the server's 256 workers.
  Flood b(p, uploadRequest("B"), 260);
  ASSERT_TRUE(settles(b, 8, 8)) << "held " << stalled.HungRequests().size() << ", unanswered " << b.Unanswered();
  EXPECT_EQ(b.Answered(), (std::map<int, size_t>{{429, 252}}));
  for (const auto& body : b.Bodies(429)) EXPECT_EQ(body, kTooMany);

  Flood c(p, uploadRequest("C"), 6);
  ASSERT_TRUE(settles(c, 12, 4)) << "held " << stalled.HungRequests().size() << ", unanswered " << c.Unanswered();
  EXPECT_EQ(c.Answered(), (std::map<int, size_t>{{429, 2}}));

  // A's reads, on the I/O thread and on the workers, answer now.
  const auto& [tokA, botA] = owners["A"];
  const testing::HeaderList authA = {{"Authorization", "Bearer " + tokA}};
  for (std::string target : {fmt::format("/api/bots/{}", botA), std::string("/api/bots"),
                             fmt::format("/api/bots/{}/posts", botA), fmt::format("/api/content/{}", botA),
                             std::string("/api/stats")}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(testing::HttpGet(p, target, authA).status, 200);
  }
  // Everyone's bound holds for A's own uploads too.
  auto refused = testing::HttpRequest(p, "POST", fmt::format("/api/content/{}/uploadToMediaServer", botA), authA,
                                      R"({"filename":"photo.png","service":"blossom","serverURL":")" + stalled.URL() + "\"}");
  EXPECT_EQ(refused.status, 429);

  // Every held upload was still held while A read.
  b.Poll(0ms);
  c.Poll(0ms);
  EXPECT_EQ(stalled.HungRequests().size(), 12u);
  EXPECT_EQ(b.Unanswered() + c.Unanswered(), 12u);

  // Once the media server lets them go, they end and their places come back.
  stalled.HangNext(0);
  stalled.ReleaseHung();
  ASSERT_TRUE(testing::WaitFor([&] {
    b.Poll(100ms);
    c.Poll(100ms);
    return b.Unanswered() + c.Unanswered() == 0;
  }, 60s));
  auto again = testing::HttpRequest(p, "POST", fmt::format("/api/content/{}/uploadToMediaServer", owners["B"].second),
                                    {{"Authorization", "Bearer " + owners["B"].first}},
                                    R"({"filename":"photo.png","service":"blossom","serverURL":")" + stalled.URL() + "\"}");
  EXPECT_EQ(again.status, 200) << again.body;
}

}  // namespace
}  // namespace orvanta
