// Bearer tokens. The first input byte picks the form of the rest:
//   even   the token text as a client sends it;
//   odd    four lines (pubkey, issued_at, expires_at, nonce) made into a token
//          with a correct MAC under the service's secret, so that the checks
//          behind the MAC (the expiry time) see fuzzed values.
// A token that verifies must name the key it was made for.
#include <sodium.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "common/encoding.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace orvanta;

constexpr std::string_view kSecret = "fuzz token secret";

auth::Service& service() {
  static auto s = [] {
    auth::LoginOptions options;
    options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
    return auth::Service::NewService(nullptr, fuzz::QuietLogger(), kSecret, std::chrono::hours(1), "",
                                     std::move(options));
  }();
  return *s;
}

std::string mac(std::string_view payload) {
  unsigned char out[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(kSecret.data()), kSecret.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  crypto_auth_hmacsha256_final(&state, out);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

// A token as the service writes one: the compact JSON of the four members,
// then the MAC over them, in base64.
std::string makeToken(const std::vector<std::string>& f) {
  nlohmann::ordered_json j;
  j["pubkey"] = f[0];
  j["issued_at"] = f[1];
  j["expires_at"] = f[2];
  j["nonce"] = f[3];
  std::string payload = j.dump();
  j["mac"] = mac(payload);
  return Base64Encode(j.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto rest = fuzz::Text(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    (void)service().VerifyToken(rest);
    return 0;
  }
  std::vector<std::string> fields;
  size_t start = 0;
  while (fields.size() < 3) {
    size_t nl = rest.find('\n', start);
    if (nl == std::string_view::npos) return 0;
    fields.emplace_back(rest.substr(start, nl - start));
    start = nl + 1;
  }
  fields.emplace_back(rest.substr(start));
  std::string token;
  try {
    token = makeToken(fields);
  } catch (const nlohmann::json::exception&) {
    return 0;  // fields that are not UTF-8, which no parsed token holds
  }
  auto owner = service().VerifyToken(token);
  if (owner) {
    FUZZ_CHECK(*owner == fields[0]);
  } else {
    FUZZ_CHECK(owner.error().is(auth::kInvalidToken) || owner.error().is(auth::kTokenExpired));
  }
  FUZZ_CHECK(service().VerifyToken("Bearer " + token).has_value() == owner.has_value());
  return 0;
}
