// The server's own metrics, all in the process's registry (Default()) and
// named "orvanta_...": each accessor registers its family at its first call
// and returns cells that stay valid for the process. The label sets are
// fixed and small (no URL, path, bot or owner ever becomes a label), so
// what a scrape returns stays bounded however long the server runs.
// Thread-safe; after the first call of each, counting is an atomic add.
//
// Where each is counted:
//   HTTPRequests / HTTPRequestDuration  every answered request (api's RequestMetrics)
//   Runs                                 each posting run, when it ends (the posting job)
//   Uploads                              each file upload to a media server (the NIP-96 and Blossom clients)
//   RelayPublishes                       each relay's receipt of a publish (the publisher)
//   RelayConnections                     read from the relay pool when scraped
//   FiringsClaimed                       a due firing this server claimed to run
//   FiringsSkipped                       a due firing this server did not run (its bot's previous run
//                                        still going, or another server holds its claim)
//   DBPoolWaits                          a database connection asked for that had to wait, with the
//                                        seconds waited
#pragma once

#include <string_view>

#include "metrics/metrics.h"

namespace orvanta::metrics {

// orvanta_http_requests_total{route, method, status}: route is the matched
// pattern ("/api/bots/:id"), "unmatched" otherwise.
Family<Counter>& HTTPRequests();
// orvanta_http_request_duration_seconds: from a request's head being read
// to its answer being ready (the request log's latency).
Histogram& HTTPRequestDuration();

enum class RunOutcome { kPublished, kFailed, kNoFile };
// orvanta_runs_total{outcome}: "published", "failed" (a step failed after a
// file was chosen) or "no_file" (nothing waiting to post).
Counter& Runs(RunOutcome outcome);

enum class UploadService { kNIP96, kBlossom };
// orvanta_uploads_total{service, outcome}: service "nip96" or "blossom",
// outcome "stored" or "failed".
Counter& Uploads(UploadService service, bool stored);

enum class PublishOutcome { kAccepted, kRefused, kError };
// orvanta_relay_publishes_total{outcome}: one per relay a publish went to:
// "accepted", "refused" (the relay answered OK false) or "error" (no
// connection, no answer in time, closed).
Counter& RelayPublishes(PublishOutcome outcome);

// orvanta_relay_connections: relay connections open now; each pool adds a
// source (GaugeFunc::Add) for its life.
GaugeFunc& RelayConnections();

// orvanta_firings_claimed_total and orvanta_firings_skipped_total.
Counter& FiringsClaimed();
Counter& FiringsSkipped();

// orvanta_db_pool_wait_seconds: observe once per database connection asked
// for that was not at hand at once, with the seconds it took.
Histogram& DBPoolWaits();

// Registers every family above, so that a scrape shows each (at 0) before
// anything was counted.
void RegisterFamilies();

}  // namespace orvanta::metrics
