// The metrics registry and its text exposition: the exact lines of each kind
// of family (labels, escaping, cumulative histogram buckets), the value and
// name rules, sources of read-on-scrape gauges coming and going, and counts
// made from many threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/families.h"
#include "metrics/metrics.h"

namespace orvanta::metrics {
namespace {

// Each case fills a registry of its own and compares the whole exposition, so a stray line, a
// missing newline or a changed order fails it as much as a wrong value.
TEST(MetricsExposition, EachKindOfFamily) {
  struct Case {
    std::string_view name;
    // A plain function pointer: the lambdas capture nothing and can touch only the registry they
    // are given.
    void (*fill)(Registry&);
    std::string_view text;
  };
  const Case kCases[] = {
      {"counter without labels shows 0 at once",
       [](Registry& r) { r.AddCounter("orvanta_a_total", "Things done."); },
       "# HELP orvanta_a_total Things done.\n# TYPE orvanta_a_total counter\norvanta_a_total 0\n"},
      {"counter with labels, cells in label order",
       [](Registry& r) {
         // Label values are given in the order of the label names. Asking twice for the same
         // values reaches the same cell, so z/200 ends at 2 + 1 = 3, and it is written after a/500
         // although it was made first.
         auto& f = r.AddCounter("orvanta_b_total", "By kind.", {"kind", "code"});
         f.With({"z", "200"}).Inc(2);
         f.With({"a", "500"}).Inc();
         f.With({"z", "200"}).Inc();
       },
       "# HELP orvanta_b_total By kind.\n# TYPE orvanta_b_total counter\n"
       "orvanta_b_total{kind=\"a\",code=\"500\"} 1\norvanta_b_total{kind=\"z\",code=\"200\"} 3\n"},
      {"labelled family with no cell yet has only its comments",
       [](Registry& r) { r.AddCounter("orvanta_c_total", "None yet.", {"kind"}); },
       "# HELP orvanta_c_total None yet.\n# TYPE orvanta_c_total counter\n"},
      {"label values escape backslash, quote and newline; other bytes stay",
       [](Registry& r) { r.AddCounter("orvanta_d_total", "Escapes.", {"v"}).With({"a\\b\"c\nd\té"}).Inc(); },
       "# HELP orvanta_d_total Escapes.\n# TYPE orvanta_d_total counter\n"
       "orvanta_d_total{v=\"a\\\\b\\\"c\\nd\té\"} 1\n"},
      {"help escapes backslash and newline but not quotes",
       [](Registry& r) { r.AddCounter("orvanta_e_total", "a \"b\" c\\d\ne"); },
       "# HELP orvanta_e_total a \"b\" c\\\\d\\ne\n# TYPE orvanta_e_total counter\norvanta_e_total 0\n"},
      {"gauge goes down",
       [](Registry& r) {
         // A family without labels has one cell, reached with an empty list of values. Set gives
         // 5, then Add(-7) leaves -2.
         auto& g = r.AddGauge("orvanta_f", "Level.").With({});
         g.Set(5);
         g.Add(-7);
       },
       "# HELP orvanta_f Level.\n# TYPE orvanta_f gauge\norvanta_f -2\n"},
      {"histogram: cumulative buckets, a value on a bound counts in it, +Inf is the count",
       [](Registry& r) {
         // 0.25 and 0.5 fall within the first bound (2), 1.0 brings the second to 3, nothing lies
         // between 1 and 2.5 so the third stays at 3, and 3.0 shows only in +Inf (4). The sum is
         // 0.25 + 0.5 + 1 + 3 = 4.75.
         auto& h = r.AddHistogram("orvanta_g_seconds", "Waits.", {0.5, 1, 2.5}).With({});
         for (double v : {0.25, 0.5, 1.0, 3.0}) h.Observe(v);
       },
       "# HELP orvanta_g_seconds Waits.\n# TYPE orvanta_g_seconds histogram\n"
       "orvanta_g_seconds_bucket{le=\"0.5\"} 2\n"
       "orvanta_g_seconds_bucket{le=\"1\"} 3\n"
       "orvanta_g_seconds_bucket{le=\"2.5\"} 3\n"
       "orvanta_g_seconds_bucket{le=\"+Inf\"} 4\n"
       "orvanta_g_seconds_sum 4.75\n"
       "orvanta_g_seconds_count 4\n"},
      {"histogram with labels puts le last",
       [](Registry& r) { r.AddHistogram("orvanta_h_seconds", "By route.", {1}, {"route"}).With({"/x"}).Observe(2); },
       "# HELP orvanta_h_seconds By route.\n# TYPE orvanta_h_seconds histogram\n"
       "orvanta_h_seconds_bucket{route=\"/x\",le=\"1\"} 0\n"
       "orvanta_h_seconds_bucket{route=\"/x\",le=\"+Inf\"} 1\n"
       "orvanta_h_seconds_sum{route=\"/x\"} 2\n"
       "orvanta_h_seconds_count{route=\"/x\"} 1\n"},
      {"families sorted by name, whatever the order they came in",
       [](Registry& r) {
         r.AddCounter("orvanta_z_total", "Z.");
         r.AddCounter("orvanta_m_total", "M.");
       },
       "# HELP orvanta_m_total M.\n# TYPE orvanta_m_total counter\norvanta_m_total 0\n"
       "# HELP orvanta_z_total Z.\n# TYPE orvanta_z_total counter\norvanta_z_total 0\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Registry r;
    c.fill(r);
    EXPECT_EQ(r.Expose(), c.text);
  }
}

// The gauge holds no number of its own: each Expose calls the live sources and adds up what they
// return, and with none left it shows 0.
TEST(MetricsExposition, GaugeFuncSumsItsSourcesWhileTheyLive) {
  Registry r;
  GaugeFunc& g = r.AddGaugeFunc("orvanta_open", "Open now.");
  const std::string head = "# HELP orvanta_open Open now.\n# TYPE orvanta_open gauge\n";
  EXPECT_EQ(r.Expose(), head + "orvanta_open 0\n");
  double a = 2;
  // The source reads a by reference at each scrape, so a change to a shows without any call to the
  // gauge. That is why a is declared before the source and outlives it.
  GaugeFunc::Source first = g.Add([&] { return a; });
  {
    GaugeFunc::Source second = g.Add([] { return 3.0; });
    EXPECT_EQ(r.Expose(), head + "orvanta_open 5\n");
    a = 4;
    EXPECT_EQ(r.Expose(), head + "orvanta_open 7\n");
  }
  // The second source left the sum when its scope ended, so only a, now 4, is counted.
  EXPECT_EQ(r.Expose(), head + "orvanta_open 4\n");
  GaugeFunc::Source moved = std::move(first);
  EXPECT_EQ(r.Expose(), head + "orvanta_open 4\n");  // moving keeps the one source
  // Assigning an empty source drops the one held before, which takes it out of the gauge.
  moved = GaugeFunc::Source();
  EXPECT_EQ(r.Expose(), head + "orvanta_open 0\n");
}

TEST(MetricsExposition, ValuesAndNames) {
  struct ValueCase {
    std::string_view name;
    double v;
    std::string_view text;
  };
  // Whole numbers carry no decimal point, and a fraction gets the fewest digits that read back as
  // the same double, which is why 0.1 + 0.2 shows its rounding error. Infinities and NaN use the
  // spellings of the Prometheus text format.
  const ValueCase kValues[] = {
      {"zero", 0, "0"},
      {"whole", 42, "42"},
      {"negative whole", -3, "-3"},
      {"fraction", 0.005, "0.005"},
      {"shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
      {"large whole keeps its exponent form", 1e20, "1e+20"},
      {"infinity", std::numeric_limits<double>::infinity(), "+Inf"},
      {"minus infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"not a number", std::nan(""), "NaN"},
  };
  for (const auto& c : kValues) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatValue(c.v), c.text);
  }

  struct NameCase {
    std::string_view name;
    bool metric, label;
  };
  // Label names are held to stricter rules than metric names: a colon or a leading double
  // underscore is fine in a metric but not in a label, while a single leading underscore is fine
  // in both.
  const NameCase kNames[] = {
      {"orvanta_http_requests_total", true, true},
      {"_leading_underscore", true, true},
      {"with:colon", true, false},
      {"__reserved", true, false},
      {"9starts_with_digit", false, false},
      {"has-dash", false, false},
      {"has space", false, false},
      {"", false, false},
  };
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidMetricName(c.name), c.metric);
    EXPECT_EQ(ValidLabelName(c.name), c.label);
  }
}

// EXPECT_DEATH runs its statement in a child process and matches the pattern against what that
// process wrote to stderr, so the test itself carries on after each one.
TEST(MetricsRegistry, MisuseEndsTheProcess) {
  EXPECT_DEATH(Registry().AddCounter("bad-name", "x"), "invalid metric name");
  // A histogram writes le itself for its bucket bounds, so a caller's label of that name would
  // clash with it.
  EXPECT_DEATH(Registry().AddHistogram("orvanta_x", "x", {1}, {"le"}), "invalid label name");
  EXPECT_DEATH(Registry().AddHistogram("orvanta_x", "x", {2, 1}), "ascending");
  // A name may be taken once per registry, even when the second family is of another kind.
  EXPECT_DEATH(
      {
        Registry r;
        r.AddCounter("orvanta_x_total", "x");
        r.AddGauge("orvanta_x_total", "x");
      },
      "registered twice");
  // The number of values must match the number of label names the family was made with; here two
  // are given for the one label.
  EXPECT_DEATH(Registry().AddCounter("orvanta_x_total", "x", {"a"}).With({"1", "2"}), "2 label values for 1");
}

// All threads add to one shared cell and one histogram, and each also adds to a cell of its own,
// so lost updates would show as totals that fall short.
TEST(MetricsRegistry, CountsFromManyThreadsAddUp) {
  Registry r;
  auto& family = r.AddCounter("orvanta_n_total", "n", {"t"});
  Histogram& h = r.AddHistogram("orvanta_w_seconds", "w", {1}).With({});
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The threads look up the shared cell at about the same moment, so creating it is contended
      // too. The references are then kept for the whole loop, while other threads still add cells
      // to the family.
      Counter& shared = family.With({"shared"});
      Counter& own = family.With({std::to_string(t)});
      for (int i = 0; i < kEach; ++i) {
        shared.Inc();
        own.Inc();
        // Even rounds observe 0.5, which lands in the bucket up to 1; odd rounds observe 2.0,
        // which lands only in +Inf.
        h.Observe(i % 2 == 0 ? 0.5 : 2.0);
      }
    });
  }
  // Scrapes while counting: the buckets never disagree with the count.
  for (int i = 0; i < 50; ++i) {
    // Each Read must be consistent in itself although observations go on: the last cumulative
    // bucket is +Inf, which by definition holds every value counted.
    auto s = h.Read();
    EXPECT_EQ(s.cumulative.back(), s.count);
    EXPECT_LE(s.cumulative.front(), s.count);
  }
  for (auto& t : threads) t.join();
  // 8 threads of 20000 rounds make 160000 in the shared cell, and 20000 in each thread's own.
  EXPECT_EQ(family.With({"shared"}).Value(), uint64_t{kThreads * kEach});
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(family.With({std::to_string(t)}).Value(), uint64_t{kEach});
  auto s = h.Read();
  EXPECT_EQ(s.count, uint64_t{kThreads * kEach});
  EXPECT_EQ(s.cumulative.front(), uint64_t{kThreads * kEach / 2});
  // Half the observations, 80000, lie in the first bucket. Each pair of rounds adds 0.5 + 2.0 =
  // 2.5, so the sum is 80000 * 2.5 = 200000.
  EXPECT_DOUBLE_EQ(s.sum, kThreads * kEach / 2 * 2.5);
}

TEST(MetricsFamilies, TheServersFamiliesAreRegisteredOnceEach) {
  RegisterFamilies();
  // Registering a name twice in one registry ends the process, so this second call passes only if
  // it adds nothing anew.
  RegisterFamilies();  // a second server in the process: the same families
  const std::string text = Default().Expose();
  // The last three lines carry labels and still show 0: the cells of these outcomes exist from
  // registration on, before anything is counted. They also need nothing else in this process to
  // have moved those counts.
  for (std::string_view line :
       {"# TYPE orvanta_http_requests_total counter\n", "# TYPE orvanta_http_request_duration_seconds histogram\n",
        "# TYPE orvanta_runs_total counter\n", "# TYPE orvanta_uploads_total counter\n",
        "# TYPE orvanta_relay_publishes_total counter\n", "# TYPE orvanta_relay_connections gauge\n",
        "# TYPE orvanta_firings_claimed_total counter\n", "# TYPE orvanta_firings_skipped_total counter\n",
        "# TYPE orvanta_db_pool_wait_seconds histogram\n", "orvanta_runs_total{outcome=\"no_file\"} 0\n",
        "orvanta_uploads_total{service=\"blossom\",outcome=\"failed\"} 0\n",
        "orvanta_relay_publishes_total{outcome=\"refused\"} 0\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
  // Each accessor hands out the one cell of its label set.
  EXPECT_EQ(&Uploads(UploadService::kBlossom, false), &Uploads(UploadService::kBlossom, false));
  // Another service or another outcome must be another cell, or their counts would run together.
  EXPECT_NE(&Uploads(UploadService::kBlossom, false), &Uploads(UploadService::kNIP96, false));
  EXPECT_NE(&Runs(RunOutcome::kPublished), &Runs(RunOutcome::kFailed));
}

}  // namespace
}  // namespace orvanta::metrics
