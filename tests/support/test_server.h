// Test helpers for the HTTP engine: a server on 127.0.0.1:0 whose request log
// and crash reports go to files in a folder of its own, and the process's
// resident memory. One thread drives a TestServer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/server.h"
#include "support/process.h"
#include "support/wait.h"  // WaitFor, which the engine's tests use with it

namespace orvanta::testing {

// This process's resident set size (VmRSS of /proc/self/status), in bytes.
uint64_t ResidentBytes();

class TestServer {
 public:
  // Registers the routes with `setup`, listens and serves; Port() is 0 when
  // listening failed (ListenError() says why).
  explicit TestServer(const std::function<void(http::Router&)>& setup, http::ServerOptions opts = {});
  ~TestServer();

  uint16_t Port() const { return port_; }
  const std::string& ListenError() const { return listen_error_; }
  http::Server& Server() { return *server_; }
  void Shutdown() { server_->Shutdown(); }

  std::string Log() const;
  std::string Errors() const;
  // Waits until the request log holds `n` lines that contain `needle`.
  bool WaitForLog(const std::string& needle, size_t n = 1) const;

 private:
  TempDir dir_;
  int log_fd_ = -1;
  int err_fd_ = -1;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  std::string listen_error_;
};

}  // namespace orvanta::testing
