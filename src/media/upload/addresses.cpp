#include "media/upload/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace orvanta::media::upload {
namespace {

struct Block4 {
  uint32_t prefix;
  int bits;
};

// IPv4 blocks that are not public unicast (RFC 6890 and its updates).
constexpr Block4 kNotPublic4[] = {
    {0x00000000, 8},   // "this network", 0.0.0.0 among it
    {0x0A000000, 8},   // private
    {0x64400000, 10},  // shared address space (carrier NAT)
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link-local
    {0xAC100000, 12},  // private
    {0xC0000000, 24},  // protocol assignments
    {0xC0A80000, 16},  // private
    {0xC6120000, 15},  // benchmarking
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved, the broadcast address among it
};

bool isPublic4(uint32_t host) {
  for (const auto& b : kNotPublic4) {
    const uint32_t mask = ~uint32_t{0} << (32 - b.bits);
    if ((host & mask) == b.prefix) return false;
  }
  return true;
}

uint32_t v4At(const unsigned char* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
}

bool isPublic6(const in6_addr& addr) {
  const unsigned char* b = addr.s6_addr;
  static constexpr unsigned char kZero[16] = {0};
  // v4-compatible (::a.b.c.d; the unspecified :: and loopback ::1 fall in
  // 0.0.0.0/8 that way) and v4-mapped (::ffff:a.b.c.d).
  if (std::memcmp(b, kZero, 10) == 0 && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xff && b[11] == 0xff))) {
    return isPublic4(v4At(b + 12));
  }
  static constexpr unsigned char kNAT64[12] = {0x00, 0x64, 0xff, 0x9b};
  if (std::memcmp(b, kNAT64, 12) == 0) return isPublic4(v4At(b + 12));
  if (b[0] == 0x20 && b[1] == 0x02) return isPublic4(v4At(b + 2));  // 6to4
  if ((b[0] & 0xfe) == 0xfc) return false;                        // unique local
  if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return false;         // link-local and site-local
  if (b[0] == 0xff) return false;                                  // multicast
  return true;
}

}  // namespace

bool IsPublicAddress(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &address, sizeof in);
    return isPublic4(ntohl(in.sin_addr.s_addr));
  }
  if (address.sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address, sizeof in6);
    return isPublic6(in6.sin6_addr);
  }
  return false;
}

std::string AddressText(const sockaddr& address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &address, sizeof in);
    if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) != nullptr) return text;
  } else if (address.sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address, sizeof in6);
    if (::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) != nullptr) return text;
  }
  return "";
}

}  // namespace orvanta::media::upload
