// Which network addresses a media-server URL chosen by a bot's owner may
// reach: public unicast ones only, so that an owner cannot make the server
// talk to itself or to its private network. Stateless; safe from any thread.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>

namespace orvanta::media::upload {

// Whether an exchange may connect to an address (port included); called for
// every connection it opens, redirects included.
using AddressFilter = std::function<bool(const sockaddr& address)>;

// False for the addresses no owner-chosen server may have: unspecified,
// loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), shared
// (100.64/10), link-local (169.254/16, fe80::/10, fec0::/10), the protocol,
// benchmarking, multicast and reserved blocks of IPv4 and multicast IPv6;
// an IPv6 address that carries an IPv4 one (v4-mapped, v4-compatible,
// NAT64 64:ff9b::/96, 6to4 2002::/16) is judged by that IPv4 address.
// Families other than IPv4 and IPv6 are not public either.
bool IsPublicAddress(const sockaddr& address);

// The address without its port ("127.0.0.1", "::1"); "" for other families.
std::string AddressText(const sockaddr& address);

}  // namespace orvanta::media::upload
