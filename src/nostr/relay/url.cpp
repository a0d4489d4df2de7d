/*
 * Turns a relay URL into one spelling: Boost.URL parses and normalises it, then a default port,
 * the fragment and trailing slashes are dropped, while a query stays.
 */
#include "nostr/relay/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>


namespace orvanta::nostr::relay {

Result<std::string> NormalizeRelayURL(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return Fail("invalid relay URL " + std::string(url) + ": " + std::string(why));
  };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return bad(parsed.error().message());
  boost::urls::url u(*parsed);
  // Must come before the scheme check, which compares in lower case: "WSS" passes only because of
  // it.
  u.normalize();
  const std::string scheme(u.scheme());
  if (scheme != "ws" && scheme != "wss") return bad("scheme must be ws or wss");
  if (u.host_address().empty()) return bad("no host");
  if (u.has_port() && (u.port().empty() || (scheme == "ws" && u.port() == "80") ||
                       (scheme == "wss" && u.port() == "443"))) {
    u.remove_port();
  }
  u.remove_fragment();
  // "/", "" and "//" name the same resource on a relay; so do "/nostr" and "/nostr/".
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.set_encoded_path(path);
  return std::string(u.buffer());
}

}  // namespace orvanta::nostr::relay
