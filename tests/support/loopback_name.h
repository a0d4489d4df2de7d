// This machine's own host name, for tests and benchmarks that need a host
// reached by a real name lookup without leaving the machine. Stateless.
#pragma once

#include <optional>
#include <string>

namespace orvanta::testing {

// The machine's name when the system resolver gives it the loopback
// addresses alone (127.0.0.1, ::1); nullopt otherwise.
std::optional<std::string> LoopbackHostName();

}  // namespace orvanta::testing
