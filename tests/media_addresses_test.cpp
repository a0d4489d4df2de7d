// The addresses an owner-chosen media server may have: public unicast IPv4
// and IPv6 only, an IPv6 address carrying an IPv4 one judged by it.
#include "media/upload/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <string>

namespace orvanta::media::upload {
namespace {

// The address `text` (IPv4 or IPv6) with port 443; the test fails when it
// does not parse.
sockaddr_storage addressOf(const std::string& text) {
  // Zeroed, so the family stays AF_UNSPEC when the text does not parse. Both pointers view this
  // one storage, which is large and aligned enough for either type.
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(443);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(443);
  } else {
    // An ASSERT macro cannot be used here, since it returns without a value; the failure is
    // recorded and the caller goes on.
    ADD_FAILURE() << "not an address: " << text;
  }
  return storage;
}

TEST(IsPublicAddress, Table) {
  struct Case {
    const char* name;
    std::string address;
    bool isPublic;
  } const kCases[] = {
      {"public v4", "93.184.216.34", true},
      {"public v4 next to 10/8", "11.0.0.1", true},
      {"public v4 next to 172.16/12", "172.32.0.1", true},
      {"public v4 below 172.16/12", "172.15.255.255", true},
      {"public v4 next to 192.168/16", "192.169.0.1", true},
      {"public v4 next to 100.64/10", "100.128.0.1", true},
      {"public v4 below 169.254/16", "169.253.255.255", true},
      {"unspecified v4", "0.0.0.0", false},
      {"this network", "0.1.2.3", false},
      {"loopback", "127.0.0.1", false},
      {"loopback, whole block", "127.255.0.9", false},
      {"private 10/8", "10.1.2.3", false},
      {"private 172.16/12 low", "172.16.0.1", false},
      {"private 172.16/12 high", "172.31.255.254", false},
      {"private 192.168/16", "192.168.1.1", false},
      {"shared 100.64/10", "100.64.0.1", false},
      {"shared 100.64/10 high", "100.127.255.255", false},
      {"link-local v4 (cloud metadata)", "169.254.169.254", false},
      {"protocol assignments", "192.0.0.8", false},
      {"benchmarking", "198.19.0.1", false},
      {"multicast v4", "224.0.0.1", false},
      {"reserved", "240.0.0.1", false},
      {"broadcast", "255.255.255.255", false},
      {"public v6", "2606:2800:220:1:248:1893:25c8:1946", true},
      {"unspecified v6", "::", false},
      {"loopback v6", "::1", false},
      {"link-local v6", "fe80::1", false},
      {"link-local v6, upper end", "febf::1", false},
      {"site-local v6", "fec0::1", false},
      {"unique local fc00::/7", "fc00::1", false},
      {"unique local fd", "fd12:3456::1", false},
      {"multicast v6", "ff02::1", false},
      {"v4-mapped loopback", "::ffff:127.0.0.1", false},
      {"v4-mapped private", "::ffff:10.0.0.1", false},
      {"v4-mapped unspecified", "::ffff:0.0.0.0", false},
      {"v4-mapped public", "::ffff:93.184.216.34", true},
      {"v4-compatible loopback", "::127.0.0.1", false},
      {"NAT64 of loopback", "64:ff9b::7f00:1", false},
      {"NAT64 of a public address", "64:ff9b::5db8:d822", true},
      {"6to4 of a private address", "2002:c0a8:101::1", false},
      {"6to4 of a public address", "2002:5db8:d822::1", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sockaddr_storage storage = addressOf(c.address);
    EXPECT_EQ(IsPublicAddress(*reinterpret_cast<const sockaddr*>(&storage)), c.isPublic);
    // Refused addresses need a text too, because the refusal message names them.
    EXPECT_FALSE(AddressText(*reinterpret_cast<const sockaddr*>(&storage)).empty());
  }
}

TEST(IsPublicAddress, OtherFamiliesAreNotPublic) {
  // A Unix socket address holds no IP address, so an unknown family must mean "not public" and an
  // empty text, never a default of allowed.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_FALSE(IsPublicAddress(*reinterpret_cast<const sockaddr*>(&local)));
  EXPECT_EQ(AddressText(*reinterpret_cast<const sockaddr*>(&local)), "");
}

TEST(AddressText, WithoutThePort) {
  // addressOf sets port 443, which must not show up in the text. The mapped address keeps its
  // "::ffff:" prefix and is not shortened to 10.0.0.1.
  for (const std::string text : {"127.0.0.1", "::1", "::ffff:10.0.0.1", "fe80::1"}) {
    SCOPED_TRACE(text);
    sockaddr_storage storage = addressOf(text);
    EXPECT_EQ(AddressText(*reinterpret_cast<const sockaddr*>(&storage)), text);
  }
}

}  // namespace
}  // namespace orvanta::media::upload
