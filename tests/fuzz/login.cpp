// Sign-in with a NIP-98 login event. The first input byte picks the variant,
// the rest is the event JSON:
//   bit 0  the event is re-signed with a fixed key before it is offered, so
//          that the checks behind the signature (time window, kind, method,
//          "u" tag, single use) see fuzzed values;
//   bit 1  its created_at is set to the service's fixed "now";
//   bit 2  the service has a public_url, so the "u" tag is checked against it
//          rather than the Host header.
// A login that succeeds must be for a key spelled in 64 lower-case hex digits
// and give a token that verifies as that key.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/auth.h"
#include "fuzz/fuzz_support.h"
#include "nostr/event.h"

namespace {

using namespace orvanta;

constexpr int64_t kNow = 1700000000;
constexpr std::string_view kPrivateKey = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";
const std::string kAux(32, '\x01');

std::unique_ptr<auth::Service> newService(bool publicURL) {
  auth::LoginOptions options;
  if (publicURL) options.publicURLs = {"https://bots.example.org"};
  options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  return auth::Service::NewService(nullptr, fuzz::QuietLogger(), "fuzz token secret", std::chrono::hours(1), "",
                                   std::move(options));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::string event(fuzz::Text(data + 1, size - 1));
  // A fresh service per input: the set of used events must not carry over.
  auto service = newService(flags & 4);
  const auth::LoginTarget target{"localhost:8080", std::string(auth::kLoginPath)};

  std::string pubkey;
  if (auto ev = nostr::ParseEvent(event)) {
    if (flags & 1) {
      if (flags & 2) ev->created_at = kNow;
      if (!nostr::detail::SignWithAux(*ev, kPrivateKey, kAux)) return 0;
      event = nostr::ToJSON(*ev);
    }
    pubkey = ev->pubkey;
  }
  auto token = service->Login(pubkey, "", event, target);
  if (!token) return 0;
  FUZZ_CHECK(pubkey.size() == 64 && pubkey.find_first_not_of("0123456789abcdef") == std::string::npos);
  auto owner = service->VerifyToken(*token);
  FUZZ_CHECK(owner.has_value() && *owner == pubkey);
  // Each event signs in once.
  FUZZ_CHECK(!service->Login(pubkey, "", event, target).has_value());
  return 0;
}
