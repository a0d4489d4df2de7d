// RequestMetrics: the HTTP engine's observer that counts every answered
// request into the process's metrics, by its route's pattern (never the
// path asked for, so the label sets stay bounded; "unmatched" for the rest),
// method and status, and its latency. Owned by the API, which indexes its
// route table once registered, before serving; from then on thread-safe,
// and a request takes no lock once its route has seen its status.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/mutex.h"
#include "http/router.h"
#include "http/server.h"
#include "metrics/metrics.h"

namespace orvanta::api {

// The route label of requests that matched no route.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

class RequestMetrics : public http::RequestObserver {
 public:
  RequestMetrics();
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  // Makes the cells of every route of `router`; once, before serving.
  void Index(const http::Router& router);

  void Observe(const http::Route* route, std::string_view method, int status,
               std::chrono::nanoseconds latency) override;

 private:
  // The counters of one route and method, one per status, each looked up
  // in the family once and then kept in a slot.
  class Cells {
   public:
    Cells(std::string route, std::string method) : route_(std::move(route)), method_(std::move(method)) {}
    metrics::Counter& ForStatus(int status) EXCLUDES(mu_);

   private:
    struct Slot {
      std::atomic<int> status{0};  // 0: free; set after `cell`
      std::atomic<metrics::Counter*> cell{nullptr};
    };
    const std::string route_, method_;
    std::array<Slot, 8> slots_;  // a route answers with a few statuses; more go to the family each time
    Mutex mu_;                   // taken to fill a slot
  };

  // The methods the engine routes; unmatched requests of any other share
  // one label.
  static constexpr std::array<std::string_view, 9> kMethods = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                               "PATCH",   "OPTIONS", "CONNECT", "TRACE"};

  // Constant after Index.
  std::unordered_map<const http::Route*, std::unique_ptr<Cells>> routes_;
  std::array<std::unique_ptr<Cells>, kMethods.size() + 1> unmatched_;  // by kMethods, then "other"
  metrics::Histogram& latency_;
};

}  // namespace orvanta::api
