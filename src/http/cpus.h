// How many CPUs this process may use: the smaller of its affinity mask and
// its cgroup v2 CPU quota (cpu.max of its cgroup and every parent). The
// engine sizes its I/O threads by it. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvanta::http {

// At least 1.
size_t UsableCPUs();

// The whole CPUs a cpu.max text allows ("150000 100000" -> 2, rounded up);
// none for "max ..." or a text that is not a quota.
std::optional<size_t> CPUQuota(std::string_view cpu_max);

}  // namespace orvanta::http
