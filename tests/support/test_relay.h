// A Nostr relay for tests, on 127.0.0.1: it records every event it receives
// and answers each one as its mode says (accept, refuse with a message, never
// answer, close the connection mid-publish, or send garbage before a real
// answer). Plain ws://, or wss:// with a certificate made by
// MakeTestCertificates. Stop and Start again on the same port to play a relay
// restart. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "nostr/event.h"

namespace orvanta::testing {

enum class RelayMode {
  kAccept,   // ["OK", id, true, message]
  kRefuse,   // ["OK", id, false, message]
  kSilent,   // never answers
  kClose,    // drops the TCP connection without a close frame, never answers
  kGarbage,  // malformed frames, a NOTICE, an OK for another id, then ["OK", id, true, ""]
};

struct TestRelayOptions {
  RelayMode mode = RelayMode::kAccept;
  std::string message;
  uint16_t port = 0;  // 0: any free port
  // Waits this long before each answer, as a distant relay would.
  std::chrono::milliseconds answerDelay{0};
  // Both set: TLS with this certificate chain and key (URL wss://localhost:port).
  std::string certFile;
  std::string keyFile;
};

class TestRelay {
 public:
  explicit TestRelay(TestRelayOptions opts = {});
  explicit TestRelay(RelayMode mode, std::string message = "");
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::string URL() const;
  uint16_t port() const;

  void SetMode(RelayMode mode, std::string message = "");

  // An event the relay serves to queries (REQ, matched by kinds and
  // authors) beside those it received; it does not count among Events().
  void Hold(const nostr::Event& ev);
  // Queries answered so far.
  size_t Queries() const;

  // Every event received, in arrival order (also those it did not answer).
  std::vector<nostr::Event> Events() const;
  bool WaitForEvents(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // WebSocket handshakes completed, pings received, close frames received.
  size_t Connections() const;
  size_t Pings() const;
  size_t CloseFrames() const;
  bool WaitForCloseFrames(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Closes the listener and every connection at once (no close frames).
  void Stop();
  // Listens again on the same port.
  void Start();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

struct TestCertificates {
  std::string caFile;    // the test authority's certificate (PEM)
  std::string certFile;  // server certificate for the name localhost only, signed by it
  std::string keyFile;
  std::string otherCAFile;  // an authority that signed nothing here
};

// Makes a fresh test authority and server certificate in `dir` with openssl.
TestCertificates MakeTestCertificates(const std::filesystem::path& dir);

}  // namespace orvanta::testing
