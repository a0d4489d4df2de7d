/*
 * Asks the resolver for every address of the machine's own name and accepts the name only if all
 * are loopback.
 */
#include "support/loopback_name.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace orvanta::testing {

std::optional<std::string> LoopbackHostName() {
  char name[256] = {0};
  // The last byte stays zero, since a truncated name may come back unterminated.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
  bool loopback = found != nullptr;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      loopback &= reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    } else {
      loopback &= a->ai_family == AF_INET6 &&
                  IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    }
  }
  freeaddrinfo(found);
  if (!loopback) return std::nullopt;
  return std::string(name);
}

}  // namespace orvanta::testing
