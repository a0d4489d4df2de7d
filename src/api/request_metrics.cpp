/*
 * Turns each answered request into one counter increment and one latency sample. Observe picks the
 * Cells by route pointer, or by method without an indexed route, and ForStatus finds the counter.
 * Index must finish first, since Observe reads routes_ without a lock.
 */
#include "api/request_metrics.h"

#include <string>

#include "metrics/families.h"

namespace orvanta::api {

RequestMetrics::RequestMetrics() : latency_(metrics::HTTPRequestDuration()) {
  for (size_t i = 0; i < kMethods.size(); ++i) {
    unmatched_[i] = std::make_unique<Cells>(std::string(kUnmatchedRoute), std::string(kMethods[i]));
  }
  unmatched_[kMethods.size()] = std::make_unique<Cells>(std::string(kUnmatchedRoute), "other");
}

void RequestMetrics::Index(const http::Router& router) {
  for (const http::Route* r : router.Routes()) routes_[r] = std::make_unique<Cells>(r->path, r->method);
}

void RequestMetrics::Observe(const http::Route* route, std::string_view method, int status,
                             std::chrono::nanoseconds latency) {
  Cells* cells = nullptr;
  if (auto it = routes_.find(route); route != nullptr && it != routes_.end()) {
    cells = it->second.get();
  } else {
    // A method outside the nine names leaves i at 9, the "other" cell.
    size_t i = 0;
    while (i < kMethods.size() && kMethods[i] != method) ++i;
    cells = unmatched_[i].get();
  }
  cells->ForStatus(status).Inc();
  latency_.Observe(std::chrono::duration<double>(latency).count());
}

metrics::Counter& RequestMetrics::Cells::ForStatus(int status) {
  for (Slot& s : slots_) {
    const int seen = s.status.load(std::memory_order_acquire);
    if (seen == status) return *s.cell.load(std::memory_order_relaxed);
    // Slots fill in order and are never emptied, so a free one ends the search.
    if (seen == 0) break;
  }
  MutexLock lock(mu_);
  // Another thread may have filled this status before the lock was taken.
  for (Slot& s : slots_) {
    const int seen = s.status.load(std::memory_order_relaxed);
    if (seen == status) return *s.cell.load(std::memory_order_relaxed);
    if (seen != 0) continue;
    metrics::Counter& cell = metrics::HTTPRequests().With({route_, method_, std::to_string(status)});
    s.cell.store(&cell, std::memory_order_relaxed);
    // The release pairs with the acquire load above: a reader that sees the status also sees the
    // pointer.
    s.status.store(status, std::memory_order_release);
    return cell;
  }
  return metrics::HTTPRequests().With({route_, method_, std::to_string(status)});
}

}  // namespace orvanta::api
