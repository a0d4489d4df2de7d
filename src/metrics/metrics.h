// Metrics: counters, gauges and histograms kept in a registry, and their
// exposition in the Prometheus text format (version 0.0.4) for an
// operator's scraper. Counting is lock-free: a cell is an atomic, and a
// family's label set is looked up once (under the family's mutex) and its
// cell kept by the caller. Cells live as long as their registry and are
// never removed. Everything here is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"

namespace orvanta::metrics {

// A count that only goes up.
class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Observations counted into buckets by their upper bounds (ascending,
// finite; the "+Inf" bucket is implied), with their sum and count.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then "+Inf" (== count)
    double sum = 0;
    uint64_t count = 0;
  };
  // The counts as one scrape sees them: the cumulative counts and the count
  // agree with each other; the sum may lag an observation behind.
  Snapshot Read() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  // Constant after construction.
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // per bucket, not cumulative; the last is "+Inf"
  std::atomic<double> sum_{0};
};

// Bucket bounds for durations in seconds, from a millisecond to a minute.
std::vector<double> DurationBuckets();

// A gauge whose value is read when scraped: the sum of what its sources
// return. A source stays until the handle Add returned is destroyed, which
// waits for a scrape that is reading it; a source must not touch the
// metrics itself.
class GaugeFunc {
 public:
  class Source {
   public:
    Source() = default;
    Source(Source&& other) noexcept : owner_(other.owner_), it_(other.it_) { other.owner_ = nullptr; }
    Source& operator=(Source&& other) noexcept;
    ~Source() { reset(); }

   private:
    friend class GaugeFunc;
    using Iterator = std::list<std::function<double()>>::iterator;
    Source(GaugeFunc* owner, Iterator it) : owner_(owner), it_(it) {}
    void reset();
    GaugeFunc* owner_ = nullptr;
    Iterator it_;
  };

  [[nodiscard]] Source Add(std::function<double()> read) EXCLUDES(mu_);
  double Value() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::list<std::function<double()>> sources_ GUARDED_BY(mu_);
};

class Registry;

// The cells of one metric name, one per label set.
template <class M>
class Family {
 public:
  // The cell of these label values (as many as the family has label names,
  // in their order), made at the first ask. Takes the family's mutex: ask
  // once, keep the reference.
  M& With(std::initializer_list<std::string_view> values) EXCLUDES(mu_);

 private:
  friend class Registry;
  template <class... Args>
  explicit Family(size_t labels, Args... args) : labels_(labels), make_([args...] { return std::make_unique<M>(args...); }) {}

  // Calls `each(values, cell)` for every cell in label order, under the mutex.
  template <class F>
  void forEach(F&& each) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (const auto& [values, cell] : cells_) each(values, *cell);
  }

  const size_t labels_;
  const std::function<std::unique_ptr<M>()> make_;
  mutable Mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>, std::less<>> cells_ GUARDED_BY(mu_);
};

// A set of named metric families and their exposition. Names follow
// Prometheus's rules ([a-zA-Z_:][a-zA-Z0-9_:]*; label names without ':' and
// not starting with "__"; no label "le" on a histogram), each registered
// once: breaking either is a programming error that ends the process with
// its reason on stderr. Families without labels have their one cell from
// the start, so they show 0 before anything is counted.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Family<Counter>& AddCounter(std::string name, std::string help, std::vector<std::string> labels = {})
      EXCLUDES(mu_);
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {}) EXCLUDES(mu_);
  Family<Histogram>& AddHistogram(std::string name, std::string help, std::vector<double> bounds,
                                  std::vector<std::string> labels = {}) EXCLUDES(mu_);
  GaugeFunc& AddGaugeFunc(std::string name, std::string help) EXCLUDES(mu_);

  // Every family in the text format 0.0.4, sorted by name: "# HELP" and
  // "# TYPE" lines, then one sample line per cell in label order (a
  // histogram's cumulative "_bucket" lines with "le", ending with "+Inf",
  // then "_sum" and "_count").
  std::string Expose() const EXCLUDES(mu_);

 private:
  struct Entry;
  Entry& add(std::string name, std::string help, std::string_view type, std::vector<std::string> labels)
      REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_ GUARDED_BY(mu_);
};

// The process's own registry, which GET /metrics exposes.
Registry& Default();

// A metric or label name by Prometheus's rules.
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);
// A label value with '\', '"' and newline escaped; a help text with '\' and
// newline escaped.
std::string EscapeLabelValue(std::string_view value);
std::string EscapeHelp(std::string_view help);
// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN", and
// otherwise the shortest text that reads back as the same double.
std::string FormatValue(double v);

}  // namespace orvanta::metrics
