/*
 * Signs a login event with the owner's key, posts it to the login route and takes the token from
 * the JSON answer.
 */
#include "support/sign_in.h"

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "nostr/event.h"
#include "support/http_client.h"

namespace orvanta::testing {

std::string SignIn(uint16_t port, std::string_view ownerPrivkey) {
  using namespace std::chrono;
  static std::atomic<int> logins{0};
  nostr::Event ev;
  ev.kind = 27235;
  ev.created_at = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  ev.tags = {{"u", "http://127.0.0.1/api/auth/login"}, {"method", "POST"}};
  // created_at counts whole seconds, so the number keeps two logins in one second from being the
  // same event.
  ev.content = "login " + std::to_string(++logins);
  if (!nostr::Sign(ev, ownerPrivkey)) return "";
  std::string body = nlohmann::json{{"pubkey", ev.pubkey}, {"signature", ev.sig}, {"event", nostr::ToJSON(ev)}}.dump();
  auto res = HttpRequest(port, "POST", "/api/auth/login", {}, body);
  // A body that is not JSON gives a discarded value, so the result is "".
  auto j = nlohmann::json::parse(res.body, nullptr, false);
  return j.is_object() ? j.value("token", "") : "";
}

}  // namespace orvanta::testing
