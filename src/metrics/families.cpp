/*
 * Hands out process-wide metric cells, so that counting code can go straight to an atomic instead
 * of looking up a name and labels. Each accessor registers its family with Default() inside a
 * function-local static, which C++ initialises once even when threads race to the first call; this
 * matters because registering a name twice aborts the process. Families labelled by an enum keep
 * their cells in an array indexed from the enum's value. RegisterFamilies makes those first calls
 * at a moment of the caller's choosing.
 */
#include "metrics/families.h"

#include <array>

namespace orvanta::metrics {

Family<Counter>& HTTPRequests() {
  static Family<Counter>& family =
      Default().AddCounter("orvanta_http_requests_total", "HTTP requests answered, by route pattern, method and status.",
                           {"route", "method", "status"});
  return family;
}

Histogram& HTTPRequestDuration() {
  static Histogram& cell = Default()
                               .AddHistogram("orvanta_http_request_duration_seconds",
                                             "Time from a request's head being read to its answer being ready, in seconds.",
                                             DurationBuckets())
                               .With({});
  return cell;
}

Counter& Runs(RunOutcome outcome) {
  static const std::array<Counter*, 3> cells = [] {
    auto& f = Default().AddCounter("orvanta_runs_total", "Posting runs ended, by outcome.", {"outcome"});
    // The order must follow RunOutcome's enumerators, since the return below uses the value as the
    // index: kNoFile is 2 and picks "no_file".
    return std::array<Counter*, 3>{&f.With({"published"}), &f.With({"failed"}), &f.With({"no_file"})};
  }();
  return *cells[static_cast<size_t>(outcome)];
}

Counter& Uploads(UploadService service, bool stored) {
  static const std::array<Counter*, 4> cells = [] {
    auto& f = Default().AddCounter("orvanta_uploads_total", "File uploads to media servers, by service and outcome.",
                                   {"service", "outcome"});
    return std::array<Counter*, 4>{&f.With({"nip96", "stored"}), &f.With({"nip96", "failed"}),
                                   &f.With({"blossom", "stored"}), &f.With({"blossom", "failed"})};
  }();
  // Two cells per service, stored first: kBlossom (1) with stored false gives 1 * 2 + 1 = 3, the
  // blossom "failed" cell.
  return *cells[static_cast<size_t>(service) * 2 + (stored ? 0 : 1)];
}

Counter& RelayPublishes(PublishOutcome outcome) {
  static const std::array<Counter*, 3> cells = [] {
    auto& f = Default().AddCounter("orvanta_relay_publishes_total",
                                   "Relay receipts of published events, by outcome.", {"outcome"});
    return std::array<Counter*, 3>{&f.With({"accepted"}), &f.With({"refused"}), &f.With({"error"})};
  }();
  return *cells[static_cast<size_t>(outcome)];
}

GaugeFunc& RelayConnections() {
  static GaugeFunc& gauge = Default().AddGaugeFunc("orvanta_relay_connections", "Relay connections open now.");
  return gauge;
}

Counter& FiringsClaimed() {
  static Counter& cell =
      Default().AddCounter("orvanta_firings_claimed_total", "Due firings this server claimed to run.").With({});
  return cell;
}

Counter& FiringsSkipped() {
  static Counter& cell =
      Default().AddCounter("orvanta_firings_skipped_total", "Due firings this server did not run.").With({});
  return cell;
}

Histogram& DBPoolWaits() {
  static Histogram& cell = Default()
                               .AddHistogram("orvanta_db_pool_wait_seconds",
                                             "Waits for a database connection, in seconds.", DurationBuckets())
                               .With({});
  return cell;
}

void RegisterFamilies() {
  // The results are dropped because only the registration counts here. One outcome per labelled
  // accessor is enough: its static array makes the cells of all outcomes together.
  HTTPRequests();
  HTTPRequestDuration();
  Runs(RunOutcome::kPublished);
  Uploads(UploadService::kNIP96, true);
  RelayPublishes(PublishOutcome::kAccepted);
  RelayConnections();
  FiringsClaimed();
  FiringsSkipped();
  DBPoolWaits();
}

}  // namespace orvanta::metrics
