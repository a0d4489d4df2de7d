#include "media/upload/transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  EXPECT_TRUE(text.starts_with("GET " + req.url + ": Failed to connect to 127.0.0.1 port ")) << text;
  EXPECT_TRUE(text.ends_with("Timeout was reached")) << text;
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace orvanta::media::upload
