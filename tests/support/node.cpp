#include "support/node.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/process.h"

namespace orvanta::testing {

namespace fs = std::filesystem;

std::string NodeBinary() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

std::optional<std::string> RunIntegrationNode(const std::vector<std::string>& args) {
  const std::string node = NodeBinary();
  if (node.empty()) {
    ADD_FAILURE() << "node is not installed";
    return std::nullopt;
  }
  ProcessOptions opts;
  opts.cwd = fs::path(ORVANTA_SOURCE_DIR) / "tests/integration";
  if (!fs::exists(opts.cwd / "node_modules" / "nostr-tools")) {
    ADD_FAILURE() << "nostr-tools is not installed in " << (opts.cwd / "node_modules").string()
                  << ": run ./scripts/deps";
    return std::nullopt;
  }
  std::vector<std::string> argv{node};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProcess(argv, opts);
  if (r.exit_code != 0) {
    ADD_FAILURE() << "node failed: " << r.err;
    return std::nullopt;
  }
  return r.out;
}

}  // namespace orvanta::testing
