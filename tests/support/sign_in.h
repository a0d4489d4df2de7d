// Signing in to a server under test the way the front end does: a NIP-98
// event for the login route, signed with the owner's key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::testing {

// The bearer token of the owner whose private key (hex) is `ownerPrivkey`,
// from the server on 127.0.0.1:`port`; empty when the login fails. Every
// call signs a new event, since each is accepted once.
std::string SignIn(uint16_t port, std::string_view ownerPrivkey);

}  // namespace orvanta::testing
