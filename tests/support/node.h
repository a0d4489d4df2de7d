// Node for the cross-checks that C++ tests make against nostr-tools: the
// node program, and node run on a script of tests/integration, whose
// packages ./scripts/deps installs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvanta::testing {

// The node program that the build's node tests run under (cmake's NODE), or
// "" when cmake found none.
std::string NodeBinary();

// What node prints when run in tests/integration with `args` (a script or
// -e and its text, then its arguments); nullopt, and a test failure that
// says why, when node or the packages are missing or node fails.
std::optional<std::string> RunIntegrationNode(const std::vector<std::string>& args);

}  // namespace orvanta::testing
