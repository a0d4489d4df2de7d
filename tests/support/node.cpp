/*
 * Runs node through RunProcess and returns its stdout, turning a missing program, missing packages
 * or a failed run into a test failure.
 */
#include "support/node.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace orvanta::testing {

namespace fs = std::filesystem;

std::string NodeBinary() { return ORVANTA_NODE; }

std::optional<std::string> RunIntegrationNode(const std::vector<std::string>& args) {
  const std::string node = NodeBinary();
  if (node.empty()) {
    ADD_FAILURE() << "node is not installed";
    return std::nullopt;
  }
  ProcessOptions opts;
  // Code given with -e resolves its packages from the working directory.
  opts.cwd = fs::path(ORVANTA_SOURCE_DIR) / "tests/integration";
  if (!fs::exists(opts.cwd / "node_modules" / "nostr-tools")) {
    ADD_FAILURE() << "nostr-tools is not installed in " << (opts.cwd / "node_modules").string()
                  << ": run ./scripts/deps";
    return std::nullopt;
  }
  std::vector<std::string> argv{node};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProcess(argv, opts);
  // A child ended by a signal, the timeout's SIGKILL included, has exit_code -1 and fails here
  // too.
  if (r.exit_code != 0) {
    ADD_FAILURE() << "node failed: " << r.err;
    return std::nullopt;
  }
  return r.out;
}

}  // namespace orvanta::testing
