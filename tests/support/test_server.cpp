/*
 * Runs an HTTP server for tests with its logs in files, and reads the process's memory use. The
 * constructor opens the logs, registers routes, then listens and starts.
 */
#include "support/test_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace orvanta::testing {

uint64_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) {
      std::istringstream fields(line.substr(6));
      uint64_t kib = 0;
      fields >> kib;
      // The kernel reports this value in units of 1024 bytes.
      return kib * 1024;
    }
  }
  return 0;
}

TestServer::TestServer(const std::function<void(http::Router&)>& setup, http::ServerOptions opts) {
  log_fd_ = ::open((dir_ / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  err_fd_ = ::open((dir_ / "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  opts.log_fd = log_fd_;
  opts.error_fd = err_fd_;
  server_ = std::make_unique<http::Server>(opts);
  setup(server_->Routes());
  auto port = server_->Listen("127.0.0.1:0");
  if (!port) {
    // Returns without starting, so port_ stays 0.
    listen_error_ = port.error().text();
    return;
  }
  port_ = *port;
  server_->Start();
}

TestServer::~TestServer() {
  // The server goes first, since it was given both descriptors closed below.
  server_.reset();
  if (log_fd_ >= 0) ::close(log_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

std::string TestServer::Log() const { return ReadFile(dir_ / "out.log"); }
std::string TestServer::Errors() const { return ReadFile(dir_ / "err.log"); }

bool TestServer::WaitForLog(const std::string& needle, size_t n) const {
  return WaitFor([&] {
    std::string log = Log();
    size_t count = 0;
    // Counts matches that do not overlap, so two on one line count twice.
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++count;
    return count >= n;
  });
}

}  // namespace orvanta::testing
