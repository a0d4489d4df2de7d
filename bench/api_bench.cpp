// The API under load, against the real server binary started in a temp
// folder, each figure next to a reference measured in the same run:
//  - a 1 GiB upload through POST /api/content/:botId/upload (the multipart
//    body generated on the fly, so the client reads no disk): the server's
//    peak RSS above its idle RSS (goal <= 32 MiB) and the throughput as a
//    ratio to dd writing the same bytes, synced, to the same folder (goal >= 0.7);
//  - GET /api/bots/:id with a valid token: req/s as a ratio to GET /health,
//    both with wrk -t2 -c64 in the same run, the server pinned to two CPUs
//    and wrk to two others (goal >= 0.4);
//  - owner A's reads (GET /api/bots/:id on the I/O thread, GET /api/bots on
//    a worker), one at a time: p99 latency while owner B sends 260 uploads
//    at once to a media server that accepts and never answers (more than the
//    server's workers), each sent again about RETRY_MS (1000) after its
//    answer, as a ratio to A's p99 alone (goal <= 2); and, for what B's
//    request rate costs by itself, while B's clients send token checks alike.
//   build/test/api_bench [path/to/orvanta]    UPLOAD_MIB=1024 DURATION=5s READS=2000 RETRY_MS=1000
//   SERVER_CPUS=0,1 WRK_CPUS=2,3 (default: the first four CPUs this process may use)
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "nostr/event.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using orvanta::nostr::Event;

constexpr const char* kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
constexpr const char* kFlooderKey = "2222222222222222222222222222222222222222222222222222222222222222";

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one answer (headers and a Content-Length body) and returns
// {status, body}.
std::pair<int, std::string> readAnswer(int fd) {
  std::string in;
  char buf[65536];
  size_t headEnd;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {0, ""};
    in.append(buf, static_cast<size_t>(n));
  }
  int status = std::atoi(in.c_str() + 9);
  size_t length = 0;
  if (auto p = in.find("Content-Length: "); p != std::string::npos && p < headEnd) {
    length = std::stoul(in.substr(p + 16));
  }
  std::string body = in.substr(headEnd + 4);
  while (body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  return {status, body};
}

std::pair<int, std::string> request(int port, const std::string& method, const std::string& target,
                                    const std::string& token, const std::string& body) {
  int fd = connectTo(port);
  if (fd < 0) return {0, ""};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  sendAll(fd, req);
  auto answer = readAnswer(fd);
  ::close(fd);
  return answer;
}

// Resident and peak resident set of a process, in KiB.
long statusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  }
  return -1;
}

double secondsOf(steady_clock::duration d) { return duration<double>(d).count(); }

// The CPUs of a list "0,1"; empty for none.
std::vector<int> cpuList(const char* text) {
  std::vector<int> out;
  if (text == nullptr) return out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  }
  return out;
}

cpu_set_t cpuSet(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

std::string joined(const std::vector<int>& cpus) {
  std::string out;
  for (int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// The CPUs wrk runs on ("taskset -c" list); empty: not pinned.
std::string gWrkCPUs;

// Requests/sec of one wrk run.
double wrk(const std::string& url, const std::string& token, const std::string& duration) {
  const char* conns = std::getenv("WRK_CONNECTIONS");
  std::string cmd = (gWrkCPUs.empty() ? "" : "taskset -c " + gWrkCPUs + " ") + "wrk -t2 -c" + std::string(conns != nullptr ? conns : "64") + " -d" + duration + " ";
  if (!token.empty()) cmd += "-H 'Authorization: Bearer " + token + "' ";
  cmd += url + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  auto at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "wrk: %s\n", out.c_str());
    return 0;
  }
  if (out.find("Non-2xx") != std::string::npos) std::fprintf(stderr, "warning: wrk saw non-2xx answers for %s\n", url.c_str());
  return std::atof(out.c_str() + at + 13);
}

// Signs in the owner of the private key; its token, "" on failure.
std::string signIn(int port, const char* privkey) {
  Event ev;
  ev.kind = 27235;
  ev.created_at = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  ev.tags = {{"u", "http://127.0.0.1/api/auth/login"}, {"method", "POST"}};
  (void)orvanta::nostr::Sign(ev, privkey);
  auto login = request(port, "POST", "/api/auth/login", "",
                       nlohmann::json{{"pubkey", ev.pubkey}, {"signature", ev.sig}, {"event", orvanta::nostr::ToJSON(ev)}}.dump());
  return nlohmann::json::parse(login.second, nullptr, false).value("token", "");
}

// A peer that takes connections and never reads or answers them.
class StalledPeer {
 public:
  StalledPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4096);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        held_.push_back(c);
      }
    });
  }
  ~StalledPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<int> held_;  // the acceptor's only
};

// The p99 of `n` GETs of `target`, one after another on one kept-alive
// connection, in microseconds; -1 when an answer is not 200.
double p99Micros(int port, const std::string& target, const std::string& token, int n) {
  int fd = connectTo(port);
  if (fd < 0) return -1;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = steady_clock::now();
    if (!sendAll(fd, req) || readAnswer(fd).first != 200) {
      ::close(fd);
      return -1;
    }
    micros.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  ::close(fd);
  std::sort(micros.begin(), micros.end());
  return micros[static_cast<size_t>(static_cast<double>(micros.size() - 1) * 0.99)];
}

// Keeps `n` copies of one request going on kept-alive connections of their
// own, each sent again about `retry` after its answer (clients that try
// again), until stopped.
class Flood {
 public:
  Flood(int port, std::string request, int n, milliseconds retry) : request_(std::move(request)), retry_(retry) {
    for (int i = 0; i < n; ++i) {
      int fd = connectTo(port);
      if (fd >= 0 && sendAll(fd, request_)) conns_.push_back({fd, {}, {}});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_) ::close(c.fd);
  }
  long answered() const { return answered_; }
  long refused() const { return refused_; }

 private:
  struct Conn {
    int fd;
    std::string in;
    std::optional<steady_clock::time_point> resend;  // set while waiting to send again
  };
  void run() {
    std::vector<pollfd> fds;
    for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
    char buf[16384];
    while (!stop_) {
      const auto now = steady_clock::now();
      for (auto& c : conns_) {
        if (c.resend && *c.resend <= now) {
          c.resend.reset();
          sendAll(c.fd, request_);
        }
      }
      if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        ssize_t n = ::recv(conns_[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
          fds[i].fd = -1;  // closed by the server: no longer part of the flood
          continue;
        }
        std::string& in = conns_[i].in;
        in.append(buf, static_cast<size_t>(n));
        // Every answer here is short and has a Content-Length.
        size_t head;
        while ((head = in.find("\r\n\r\n")) != std::string::npos) {
          size_t at = in.find("Content-Length: ");
          size_t length = at != std::string::npos && at < head ? std::stoul(in.substr(at + 16)) : 0;
          if (in.size() < head + 4 + length) break;
          ++answered_;
          if (in.compare(9, 3, "429") == 0) ++refused_;
          in.erase(0, head + 4 + length);
          // Independent clients: a pause drawn between half and one and a
          // half times `retry`, so that the tries do not come in lockstep.
          conns_[i].resend = steady_clock::now() + retry_ / 2 + milliseconds(random_() % (retry_.count() + 1));
        }
      }
    }
  }
  const std::string request_;
  const milliseconds retry_;
  std::minstd_rand random_{42};
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<long> answered_{0}, refused_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : (fs::canonical("/proc/self/exe").parent_path() / "orvanta").string();
  const uint64_t uploadMiB = std::getenv("UPLOAD_MIB") ? std::stoull(std::getenv("UPLOAD_MIB")) : 1024;
  const std::string duration = std::getenv("DURATION") ? std::getenv("DURATION") : "5s";

  fs::path dir = fs::temp_directory_path() / ("orvanta_api_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }

  // Two CPUs for the server and two others for wrk, so that neither takes
  // the other's time: the server inherits this process's mask at its start.
  std::vector<int> allowed;
  cpu_set_t original;
  CPU_ZERO(&original);
  if (::sched_getaffinity(0, sizeof original, &original) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &original)) allowed.push_back(c);
    }
  }
  std::vector<int> serverCPUs = cpuList(std::getenv("SERVER_CPUS"));
  std::vector<int> wrkCPUs = cpuList(std::getenv("WRK_CPUS"));
  if (serverCPUs.empty() && allowed.size() >= 4) serverCPUs = {allowed[0], allowed[1]};
  if (wrkCPUs.empty() && allowed.size() >= 4) wrkCPUs = {allowed[2], allowed[3]};
  gWrkCPUs = joined(wrkCPUs);
  if (!serverCPUs.empty()) {
    cpu_set_t pinned = cpuSet(serverCPUs);
    ::sched_setaffinity(0, sizeof pinned, &pinned);
  }

  // Owner-chosen loopback media servers are the flood's target below.
  ::setenv("ORVANTA_MEDIA.ALLOW_PRIVATE_ADDRESSES", "true", 1);
  // The server, with its output (request log included) thrown away.
  std::string portText = std::to_string(port);
  std::vector<std::string> args = {binary, "-password", "bench secret", "-port", portText};
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "server.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string cwd = dir.string();
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, cargs.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    return 1;
  }
  if (!serverCPUs.empty()) ::sched_setaffinity(0, sizeof original, &original);
  auto stop = [&] {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
  };
  for (int i = 0; i < 200; ++i) {
    if (int fd = connectTo(port); fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(milliseconds(25));
  }

  std::string token = signIn(port, kOwnerKey);
  auto created = request(port, "POST", "/api/bots", token, R"({"name":"bench"})");
  int64_t botID = nlohmann::json::parse(created.second, nullptr, false).value("id", int64_t{0});
  if (token.empty() || botID == 0) {
    std::fprintf(stderr, "sign-in or bot creation failed: %d %s\n", created.first, created.second.c_str());
    stop();
    return 1;
  }

  // ---- The upload.
  std::this_thread::sleep_for(milliseconds(200));
  const long idleKiB = statusKiB(pid, "VmRSS:");
  std::atomic<bool> sampling{true};
  std::atomic<long> peakKiB{idleKiB};
  std::thread sampler([&] {
    while (sampling) {
      long rss = statusKiB(pid, "VmRSS:");
      if (rss > peakKiB) peakKiB = rss;
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  const uint64_t size = uploadMiB << 20;
  const std::string boundary = "benchboundary7MA4YWxkTrZu0gW";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  int fd = connectTo(port);
  std::string req = "POST /api/content/" + std::to_string(botID) +
                    "/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " + token +
                    "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                    "\r\nContent-Length: " + std::to_string(head.size() + size + tail.size()) + "\r\n\r\n" + head;
  std::string chunk(1 << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto t0 = steady_clock::now();
  bool ok = sendAll(fd, req);
  for (uint64_t sent = 0; ok && sent < size; sent += chunk.size()) ok = sendAll(fd, chunk);
  ok = ok && sendAll(fd, tail);
  auto answer = readAnswer(fd);
  auto uploadTime = steady_clock::now() - t0;
  ::close(fd);
  sampling = false;
  sampler.join();
  const long hwmKiB = statusKiB(pid, "VmHWM:");
  fs::path stored = dir / "content" / ("bot_" + std::to_string(botID)) / "big.bin";
  if (answer.first != 200 || !fs::exists(stored) || fs::file_size(stored) != size) {
    std::fprintf(stderr, "upload failed: %d %s\n", answer.first, answer.second.c_str());
    stop();
    return 1;
  }
  fs::remove(stored);

  // The reference: the same bytes written and synced by dd into the same folder.
  std::string dd = "dd if=/dev/zero of=" + (stored.parent_path() / "dd.bin").string() + " bs=1M count=" +
                   std::to_string(uploadMiB) + " conv=fdatasync status=none";
  auto d0 = steady_clock::now();
  int ddStatus = std::system(dd.c_str());
  auto ddTime = steady_clock::now() - d0;
  fs::remove(stored.parent_path() / "dd.bin");

  const double mib = static_cast<double>(uploadMiB);
  std::printf("== upload of %llu MiB through POST /api/content/:botId/upload\n",
              static_cast<unsigned long long>(uploadMiB));
  std::printf("idle RSS %.1f MiB, peak RSS during the upload %.1f MiB (lifetime peak %.1f MiB)\n", idleKiB / 1024.0,
              peakKiB / 1024.0, hwmKiB / 1024.0);
  std::printf("peak above idle: %.1f MiB (goal <= 32 MiB)\n", (peakKiB - idleKiB) / 1024.0);
  std::printf("upload %.1f MiB/s, dd %.1f MiB/s%s\n", mib / secondsOf(uploadTime), mib / secondsOf(ddTime),
              ddStatus == 0 ? "" : " (dd failed)");
  std::printf("ratio upload/dd throughput: %.2f (goal >= 0.70)\n", secondsOf(ddTime) / secondsOf(uploadTime));

  // ---- Reads.
  const std::string base = "http://127.0.0.1:" + portText;
  double health = wrk(base + "/health", "", duration);
  double verify = wrk(base + "/api/auth/verify", token, duration);
  double bot = wrk(base + "/api/bots/" + std::to_string(botID), token, duration);
  std::printf("== wrk -t2 -c64 -d%s, server on CPUs %s, wrk on CPUs %s\n", duration.c_str(),
              serverCPUs.empty() ? "(not pinned)" : joined(serverCPUs).c_str(),
              gWrkCPUs.empty() ? "(not pinned)" : gWrkCPUs.c_str());
  std::printf("GET /health           %10.0f req/s\n", health);
  std::printf("GET /api/auth/verify  %10.0f req/s  (token check only, on the I/O thread)\n", verify);
  std::printf("GET /api/bots/:id     %10.0f req/s\n", bot);
  std::printf("ratio bot/health req/s: %.2f (goal >= 0.40)\n", health > 0 ? bot / health : 0.0);

  // ---- One owner's reads while another floods a stalled media server.
  const int reads = std::getenv("READS") ? std::atoi(std::getenv("READS")) : 2000;
  const milliseconds retry(std::getenv("RETRY_MS") ? std::atoi(std::getenv("RETRY_MS")) : 1000);
  // The readers and the flood run beside wrk's CPUs, not on the server's.
  if (!wrkCPUs.empty()) {
    cpu_set_t pinned = cpuSet(wrkCPUs);
    ::sched_setaffinity(0, sizeof pinned, &pinned);
  }
  std::string flooder = signIn(port, kFlooderKey);
  auto floodBot = request(port, "POST", "/api/bots", flooder, R"({"name":"flooder"})");
  int64_t floodBotID = nlohmann::json::parse(floodBot.second, nullptr, false).value("id", int64_t{0});
  fs::create_directories(dir / "content" / ("bot_" + std::to_string(floodBotID)));
  std::ofstream(dir / "content" / ("bot_" + std::to_string(floodBotID)) / "photo.png") << "not really a picture";
  const std::string one = "/api/bots/" + std::to_string(botID);
  struct P99 {
    double one = -1, list = -1;
  };
  auto measure = [&] { return P99{p99Micros(port, one, token, reads), p99Micros(port, "/api/bots", token, reads)}; };
  // A's reads during a flood of `request`; how many of the flood's requests
  // were answered meanwhile, and how many of those with 429.
  auto during = [&](const std::string& request, long* answered, long* refused) {
    Flood flood(port, request, 260, retry);
    std::this_thread::sleep_for(milliseconds(500));  // the flood reaches its steady state
    P99 p = measure();
    *answered = flood.answered();
    *refused = flood.refused();
    return p;
  };
  const P99 alone = measure();
  long answered = 0, refused = 0, checks = 0, unused = 0;
  P99 flooded, reference;
  {
    StalledPeer peer;
    const std::string body = nlohmann::json{{"filename", "photo.png"},
                                            {"service", "blossom"},
                                            {"serverURL", "http://127.0.0.1:" + std::to_string(peer.port())}}
                                 .dump();
    flooded = during("POST /api/content/" + std::to_string(floodBotID) +
                         "/uploadToMediaServer HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + flooder +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body,
                     &answered, &refused);
  }
  // The reference for what the flood's request rate alone costs: the same
  // 260 clients sending B's token checks, which never wait on anything.
  reference = during("GET /api/auth/verify HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + flooder + "\r\n\r\n",
                     &checks, &unused);
  std::printf("== owner A's reads, %d one after another: alone; while owner B sends 260 uploads at once to a media "
              "server that never answers, each again about %lld ms after its answer (%ld answered meanwhile, %ld of "
              "them 429); while B's 260 clients send token checks the same way (%ld answered)\n",
              reads, static_cast<long long>(retry.count()), answered, refused, checks);
  auto line = [](const char* what, double a, double f, double r) {
    std::printf("%s p99 alone %7.0f us, B's uploads %7.0f us (ratio %.2f, goal <= 2), B's token checks %7.0f us (ratio %.2f)\n",
                what, a, f, a > 0 && f > 0 ? f / a : 0.0, r, a > 0 && r > 0 ? r / a : 0.0);
  };
  line("GET /api/bots/:id", alone.one, flooded.one, reference.one);
  line("GET /api/bots    ", alone.list, flooded.list, reference.list);
  stop();
  return 0;
}
