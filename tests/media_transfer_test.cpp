#include "media/upload/transfer.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "support/loopback_name.h"
#include "support/process.h"
#include "support/test_media_server.h"

namespace orvanta::media::upload {
namespace {

// Many uploads hashing at once share the process's few helper threads; those
// that find none free hash on their own thread. Every digest stays exact,
// whichever thread made it, and each hasher keeps what it was fed before.
TEST(HashFileTest, ConcurrentHashesStayExact) {
  testing::TempDir dir;
  const std::string data = *RandomBytes((5 << 20) + 123);  // three chunks, the last a short one
  const auto path = dir / "photo.jpg";
  testing::WriteFile(path, data);
  const std::string fileHash = testing::Sha256Hex(data);
  const std::string bodyHash = testing::Sha256Hex("head" + data);

  constexpr int kUploads = 12;
  std::vector<std::string> fileHashes(kUploads), bodyHashes(kUploads);
  std::vector<std::thread> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.emplace_back([&, i] {
      auto file = SourceFile::Open(path.string());
      ASSERT_TRUE(file.has_value()) << file.error().text();
      Sha256Stream fileHasher, bodyHasher;
      bodyHasher.Update("head");
      auto st = HashFile(file->fd(), path.string(), file->size(), {&fileHasher, &bodyHasher});
      ASSERT_TRUE(st.has_value()) << st.error().text();
      fileHashes[i] = fileHasher.Hex();
      bodyHashes[i] = bodyHasher.Hex();
    });
  }
  for (auto& t : uploads) t.join();
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fileHashes[i], fileHash);
    EXPECT_EQ(bodyHashes[i], bodyHash);
  }
}

// A host given by name is looked up before the exchange and reached at the
// address found; the request still names the host as given.
TEST(PerformTest, ReachesAHostByName) {
  auto name = testing::LoopbackHostName();
  if (!name) GTEST_SKIP() << "this machine's name does not stand for 127.0.0.1";
  testing::TestMediaServer server([](const testing::RecordedRequest&) { return testing::ScriptedResponse{200, "{}"}; });
  const std::string authority = *name + ":" + std::to_string(server.port());
  HttpRequest req;
  req.method = "GET";
  req.url = "http://" + authority + "/media/x";
  auto resp = Perform(req, Context::Background());
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Host"), authority);
}

testing::ScriptedResponse okAnswer(const testing::RecordedRequest&) { return {200, "{}"}; }

// An exchange held to public addresses connects to no loopback address,
// however the host is written or looked up (by us before the exchange, or by
// curl itself), and sends nothing; without the filter the same URL is served.
TEST(PerformTest, APublicOnlyExchangeRefusesLoopbackWhateverTheName) {
  testing::TestMediaServer server(okAnswer);
  struct Case {
    std::string name, host;
  };
  std::vector<Case> cases = {{"address literal", "127.0.0.1"},
                             {"localhost, looked up by curl", "localhost"},
                             {"v4-mapped literal", "[::ffff:127.0.0.1]"}};
  if (auto name = testing::LoopbackHostName()) cases.push_back({"this machine's name, looked up first", *name});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = "GET";
    req.url = "http://" + c.host + ":" + std::to_string(server.port()) + "/media/x";
    req.allowAddress = [](const sockaddr& address) { return IsPublicAddress(address); };
    auto resp = Perform(req, Context::Background());
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().is(kAddressRefused));
    EXPECT_THAT(resp.error().text(), ::testing::StartsWith("GET " + req.url + ": refused to connect to "));
    EXPECT_THAT(resp.error().text(), ::testing::EndsWith(", a loopback, link-local or private address"));
  }
  EXPECT_TRUE(server.Requests().empty());

  HttpRequest open;
  open.method = "GET";
  open.url = server.URL("/media/x");
  auto resp = Perform(open, Context::Background());
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
}

// A redirect is checked like the first connection: a server the filter
// allows cannot send the exchange on to one it refuses.
TEST(PerformTest, TheFilterHoldsAcrossRedirects) {
  testing::TestMediaServer refused(okAnswer);
  testing::TestMediaServer allowed([&](const testing::RecordedRequest&) {
    return testing::ScriptedResponse{307, "", "", {{"Location", refused.URL("/inside")}}};
  });
  HttpRequest req;
  req.method = "GET";
  req.url = allowed.URL("/media/x");
  req.allowAddress = [port = allowed.port()](const sockaddr& address) {
    return address.sa_family == AF_INET && ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) == port;
  };
  auto resp = Perform(req, Context::Background());
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().is(kAddressRefused)) << resp.error().text();
  EXPECT_EQ(allowed.Requests().size(), 1u);
  EXPECT_TRUE(refused.Requests().empty());
}

// A filtered exchange connects by itself, never through a proxy the
// environment names, which would connect for it to wherever it was asked.
TEST(PerformTest, AFilteredExchangeIgnoresTheEnvironmentsProxy) {
  testing::TestMediaServer proxy(okAnswer), target(okAnswer);
  const char* saved = std::getenv("http_proxy");
  const std::string before = saved != nullptr ? saved : "";
  ::setenv("http_proxy", proxy.URL().c_str(), 1);
  HttpRequest req;
  req.method = "GET";
  req.url = target.URL("/media/x");
  auto unfiltered = Perform(req, Context::Background());
  req.allowAddress = [port = target.port()](const sockaddr& address) {
    return address.sa_family == AF_INET && ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) == port;
  };
  auto filtered = Perform(req, Context::Background());
  if (saved != nullptr) {
    ::setenv("http_proxy", before.c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
  ASSERT_TRUE(unfiltered.has_value()) << unfiltered.error().text();
  ASSERT_TRUE(filtered.has_value()) << filtered.error().text();
  ASSERT_EQ(proxy.Requests().size(), 1u);  // the unfiltered one
  EXPECT_EQ(proxy.Requests()[0].target, req.url);
  ASSERT_EQ(target.Requests().size(), 1u);  // the filtered one, direct
  EXPECT_EQ(target.Requests()[0].target, "/media/x");
}

// A server that never takes the connection (its accept queue is full, so
// the kernel drops the handshake) ends an exchange that has no time-out of
// its own at the connect time-out.
TEST(PerformTest, AServerThatNeverTakesTheConnectionCostsTheConnectTimeOut) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Connections the listener never accepts fill its queue.
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    queued.push_back(fd);
  }

  HttpRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/media/x";
  req.connect_timeout = std::chrono::milliseconds(300);
  auto done = std::async(std::launch::async, [&] { return Perform(req, Context::Background()); });
  // Without its own time-out the connect would wait for the system's (minutes).
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto resp = done.get();
  ASSERT_FALSE(resp.has_value());
  const std::string& text = resp.error().text();
  // libcurl words it as "Failed to connect to 127.0.0.1 port …: Timeout was
  // reached" or "Connection timeout after 300 ms", depending on where the
  // connect was when the time ran out.
  EXPECT_TRUE(text.starts_with("GET " + req.url + ": ")) << text;
  EXPECT_TRUE(text.ends_with("Timeout was reached") || text.ends_with("Connection timeout after 300 ms")) << text;
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace orvanta::media::upload
