/*
 * Keeps named metric families and renders them as Prometheus text. Registry checks a name and its
 * labels, stores an Entry and hands back a family; With() finds or makes the cell for a set of
 * label values, and callers then count on that cell with relaxed atomics. Expose() walks the
 * entries by name and has each write its cells. Locks nest one way, the registry's mutex first and
 * then a family's or a gauge function's, so code running under the latter must not call back into
 * the registry.
 */
#include "metrics/metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace orvanta::metrics {
namespace {

// A registration that breaks the naming rules is a mistake in our own code,
// found the first time it runs.
[[noreturn]] void misuse(std::string_view what) {
  // A string_view need not end in a zero byte, so the precision passes its length.
  std::fprintf(stderr, "metrics: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Uses plain ASCII ranges, so the locale has no say. A digit is refused in first place, and ':'
// passes only where the caller allows it: "a1" is valid, "1a" is not.
bool nameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (c == ':') return colon;
  return !first && c >= '0' && c <= '9';
}

bool validName(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!nameChar(name[i], i == 0, colon)) return false;
  }
  return true;
}

// Goes through the text once, byte by byte, so a backslash added here is not escaped again.
// `quotes` is true for label values, which stand between quotes, and false for help texts, which
// don't.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quotes) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

// `{a="x",b="y"` and, with `extra`, `,le="0.5"`, then `}`; nothing at all
// for no labels.
void appendLabels(std::string& out, const std::vector<std::string>& names, const std::vector<std::string>& values,
                  std::string_view extraName = {}, std::string_view extraValue = {}) {
  if (names.empty() && extraName.empty()) return;
  out += '{';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
    out += "=\"";
    // Names and values run in parallel; With() has checked that their counts match before a cell
    // could exist.
    appendEscaped(out, values[i], true);
    out += '"';
  }
  if (!extraName.empty()) {
    if (!names.empty()) out += ',';
    out += extraName;
    out += "=\"";
    // Goes out unescaped: the callers pass a formatted bound or "+Inf", which hold nothing to
    // escape.
    out += extraValue;
    out += '"';
  }
  out += '}';
}

void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<std::string>& names, const std::vector<std::string>& values, std::string_view value,
                  std::string_view extraName = {}, std::string_view extraValue = {}) {
  out += name;
  out += suffix;
  appendLabels(out, names, values, extraName, extraValue);
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

// The extra slot is the "+Inf" bucket. bounds_ is declared before buckets_ and so is initialised
// first, which lets the array size be read from it after the move.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // Finds the first bound not below v, so a value equal to a bound belongs to that bucket, as "le"
  // demands. With DurationBuckets(), 0.01 goes to index 2, 0.03 to index 4 and 75 past the last
  // bound to index 14, "+Inf".
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  // Turns per-bucket counts into running totals: 2, 0, 3 become 2, 2, 5. The count is the last
  // total rather than a counter of its own, so the two can't disagree while other threads observe.
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::vector<double> DurationBuckets() {
  return {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

GaugeFunc::Source& GaugeFunc::Source::operator=(Source&& other) noexcept {
  if (this != &other) {
    // Drops the source held so far before taking over the other's. The other's owner is then
    // cleared, so that its destructor doesn't erase the same list node a second time.
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    it_ = other.it_;
  }
  return *this;
}

void GaugeFunc::Source::reset() {
  if (owner_ == nullptr) return;
  // Value() holds this mutex while it calls the sources, so erasing waits for a running read.
  // After reset() returns, what the callback refers to may go away.
  MutexLock lock(owner_->mu_);
  owner_->sources_.erase(it_);
  owner_ = nullptr;
}

GaugeFunc::Source GaugeFunc::Add(std::function<double()> read) {
  MutexLock lock(mu_);
  sources_.push_back(std::move(read));
  // A list iterator stays valid while other sources come and go, so the handle can keep it for its
  // later erase.
  return Source(this, std::prev(sources_.end()));
}

double GaugeFunc::Value() const {
  MutexLock lock(mu_);
  double sum = 0;
  for (const auto& read : sources_) sum += read();
  return sum;
}

template <class M>
M& Family<M>::With(std::initializer_list<std::string_view> values) {
  if (values.size() != labels_) misuse(fmt::format("{} label values for {} label names", values.size(), labels_));
  std::vector<std::string> key(values.begin(), values.end());
  MutexLock lock(mu_);
  // Lookup and insertion share one lock, so two threads asking for the same labels get the same
  // cell. Cells are held by pointer and not erased, which keeps returned references good as the
  // map grows.
  auto it = cells_.find(key);
  if (it == cells_.end()) it = cells_.emplace(std::move(key), make_()).first;
  return *it->second;
}

// With() is defined in this source file, so other units link against these instantiations; a
// further cell type needs its own line here.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

struct Registry::Entry {
  std::string name, help, type;
  std::vector<std::string> labels;
  // Exactly one is set, by type.
  std::unique_ptr<Family<Counter>> counters;
  std::unique_ptr<Family<Gauge>> gauges;
  std::unique_ptr<Family<Histogram>> histograms;
  std::unique_ptr<GaugeFunc> func;

  void write(std::string& out) const {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += EscapeHelp(help);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
    if (counters) {
      counters->forEach([&](const std::vector<std::string>& values, const Counter& c) {
        appendSample(out, name, "", labels, values, fmt::format("{}", c.Value()));
      });
    } else if (gauges) {
      gauges->forEach([&](const std::vector<std::string>& values, const Gauge& g) {
        appendSample(out, name, "", labels, values, fmt::format("{}", g.Value()));
      });
    } else if (histograms) {
      histograms->forEach([&](const std::vector<std::string>& values, const Histogram& h) {
        // One snapshot feeds all the lines of this cell, so "_count" equals the "+Inf" bucket even
        // while observations go on.
        const Histogram::Snapshot s = h.Read();
        const auto& bounds = h.Bounds();
        for (size_t i = 0; i < bounds.size(); ++i) {
          appendSample(out, name, "_bucket", labels, values, fmt::format("{}", s.cumulative[i]), "le",
                       FormatValue(bounds[i]));
        }
        appendSample(out, name, "_bucket", labels, values, fmt::format("{}", s.count), "le", "+Inf");
        appendSample(out, name, "_sum", labels, values, FormatValue(s.sum));
        appendSample(out, name, "_count", labels, values, fmt::format("{}", s.count));
      });
    } else {
      appendSample(out, name, "", {}, {}, FormatValue(func->Value()));
    }
  }
};

// Defined here because the map's unique_ptr needs Entry to be a complete type.
Registry::Registry() = default;
Registry::~Registry() = default;

Registry::Entry& Registry::add(std::string name, std::string help, std::string_view type,
                               std::vector<std::string> labels) {
  if (!ValidMetricName(name)) misuse("invalid metric name \"" + name + "\"");
  for (const auto& l : labels) {
    if (!ValidLabelName(l) || (type == "histogram" && l == "le")) {
      misuse("invalid label name \"" + l + "\" of " + name);
    }
  }
  if (entries_.contains(name)) misuse(name + " registered twice");
  auto e = std::make_unique<Entry>();
  // Copied, not moved, since the name is still needed as the map key below. The entry lives on the
  // heap, so the reference returned stays valid.
  e->name = name;
  e->help = std::move(help);
  e->type = std::string(type);
  e->labels = std::move(labels);
  return *entries_.emplace(std::move(name), std::move(e)).first->second;
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> labels) {
  MutexLock lock(mu_);
  Entry& e = add(std::move(name), std::move(help), "counter", std::move(labels));
  // The labels have moved into the entry, so their number is read from there. Family's constructor
  // is private to Registry, which rules out make_unique.
  e.counters.reset(new Family<Counter>(e.labels.size()));
  if (e.labels.empty()) e.counters->With({});
  return *e.counters;
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> labels) {
  MutexLock lock(mu_);
  Entry& e = add(std::move(name), std::move(help), "gauge", std::move(labels));
  e.gauges.reset(new Family<Gauge>(e.labels.size()));
  if (e.labels.empty()) e.gauges->With({});
  return *e.gauges;
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, std::vector<double> bounds,
                                          std::vector<std::string> labels) {
  // Observe() stops at the first bound that fits, which is right only for ascending bounds. An
  // equal pair is refused too, and an empty list is accepted, leaving just "+Inf".
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      misuse("histogram " + name + ": bounds must be finite and ascending");
    }
  }
  MutexLock lock(mu_);
  Entry& e = add(std::move(name), std::move(help), "histogram", std::move(labels));
  e.histograms.reset(new Family<Histogram>(e.labels.size(), std::move(bounds)));
  if (e.labels.empty()) e.histograms->With({});
  return *e.histograms;
}

GaugeFunc& Registry::AddGaugeFunc(std::string name, std::string help) {
  MutexLock lock(mu_);
  Entry& e = add(std::move(name), std::move(help), "gauge", {});
  e.func = std::make_unique<GaugeFunc>();
  return *e.func;
}

std::string Registry::Expose() const {
  std::string out;
  MutexLock lock(mu_);
  for (const auto& [name, e] : entries_) e->write(out);
  return out;
}

Registry& Default() {
  // Never destroyed: components that count may outlive any static order.
  static Registry* registry = new Registry;
  return *registry;
}

bool ValidMetricName(std::string_view name) { return validName(name, true); }

bool ValidLabelName(std::string_view name) { return validName(name, false) && !name.starts_with("__"); }

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  appendEscaped(out, value, true);
  return out;
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  appendEscaped(out, help, false);
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The limit keeps the cast within int64_t: 30.0 prints as "30" and 0.25 goes on to the line
  // below.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

}  // namespace orvanta::metrics
