// Relay URLs in the one form under which the pool keys its connections and
// the bot store keeps them, so that one relay is one connection whichever
// way an owner wrote it. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace orvanta::nostr::relay {

// `url` as relays and clients compare relay URLs: scheme and host in lower
// case, percent-encodings and dot segments normalised, the scheme's default
// port (80 for ws, 443 for wss) dropped, no trailing "/" after the path and no
// fragment (it never reaches the relay). "WSS://Relay.Example:443/" is
// "wss://relay.example". Fails "invalid relay URL <url>: <reason>" for
// anything that is not a ws:// or wss:// URL with a host.
Result<std::string> NormalizeRelayURL(std::string_view url);

}  // namespace orvanta::nostr::relay
