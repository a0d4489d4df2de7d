/*
 * Starts from the hardware's CPU count, replaces it with the affinity mask's, then lowers it to
 * the smallest quota found from the process's own cgroup up to the root. A source that cannot be
 * read leaves the figure as it was. The result never drops below 1.
 */
#include "http/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace orvanta::http {
namespace {

// The digits must fill the whole text: from_chars stops at the first other character, so comparing
// `end` rejects "12x"; "max" and an empty text fail outright.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The cgroup v2 path of this process ("0::/path" in /proc/self/cgroup).
std::optional<std::string> cgroupPath() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> CPUQuota(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
  size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = number(cpu_max.substr(0, space));
  auto period = number(cpu_max.substr(space + 1));
  if (!quota || !period || *period == 0) return std::nullopt;
  // Adding period - 1 rounds up: 249999 / 100000 = 2 for "150000 100000". A quota of 0 is raised
  // to 1.
  return std::max<size_t>(1, static_cast<size_t>((*quota + *period - 1) / *period));
}

size_t UsableCPUs() {
  size_t n = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = std::max(1, CPU_COUNT(&set));
  if (auto path = cgroupPath()) {
    // Every level of the hierarchy can hold a quota; the smallest one binds.
    std::string dir = *path;
    while (true) {
      std::ifstream in("/sys/fs/cgroup" + dir + "/cpu.max");
      std::stringstream text;
      text << in.rdbuf();
      if (auto quota = CPUQuota(text.str())) n = std::min(n, *quota);
      if (dir.empty() || dir == "/") break;
      // "/a/b" becomes "/a", then "", the root, which is read before the loop ends.
      dir = dir.substr(0, dir.find_last_of('/'));
    }
  }
  return n;
}

}  // namespace orvanta::http
