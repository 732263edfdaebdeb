// Counters, gauges and histograms of a program, and their rendering in the
// Prometheus text format (version 0.0.4) for a scrape.
//
// A MetricsRegistry holds families of metrics by name; each family has one
// type and help text, and one child per set of label values. The code that
// counts asks the registry once for its child (GetCounter, GetGauge,
// GetHistogram: the same labels give the same child every time) and keeps
// the pointer, so that counting on a hot path is one relaxed atomic
// operation and takes no lock. Counts kept by a library that does not know
// the registry are shown through functions read at each rendering
// (AddCounterFunction, AddGaugeFunction).
//
//   Counter* served = registry.GetCounter("zelkfs_server_requests_total",
//                                         "Requests served.", {{"method", "Lookup"}});
//   served->Add();
//   std::string page = registry.Render();
//
// Thread-safe: the registry's tables are guarded by its mutex, taken to find
// or make a child and to render; the metrics themselves are atomic. The
// registry owns the metrics it hands out, which stay valid as long as it
// does.
#ifndef ZELKFS_COMMON_METRICS_H_
#define ZELKFS_COMMON_METRICS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zelkfs {

// A count that only goes up.
class Counter {
 public:
  void Add(uint64_t n = 1) { value.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(int64_t v) { value.store(v, std::memory_order_relaxed); }
  void Add(int64_t d) { value.fetch_add(d, std::memory_order_relaxed); }
  int64_t Value() const { return value.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value{0};
};

// Observations counted into buckets by upper bound, with their sum.
// Observe takes no lock; a rendering that runs meanwhile may see the sum and
// the buckets one observation apart, which a scraper tolerates.
class Histogram {
 public:
  // `bounds`: the buckets' upper bounds, increasing; the +Inf bucket is
  // implied.
  explicit Histogram(std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value);

  const std::vector<double>& Bounds() const { return bounds; }
  // The count of each bucket (not cumulative; the last one is +Inf), and the
  // sum of all observations.
  void Read(std::vector<uint64_t>* counts, double* sum) const;

 private:
  const std::vector<double> bounds;
  std::unique_ptr<std::atomic<uint64_t>[]> counts;  // bounds.size() + 1
  std::atomic<uint64_t> sum_bits{0};                // the double sum's bits
};

// Label names and values, in the order they are rendered.
using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// The upper bounds of a latency histogram in seconds, 100 µs to 10 s.
std::vector<double> LatencyBuckets();

class MetricsRegistry {
 public:
  MetricsRegistry() = default;
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // The child of family `name` with `labels`, made (with the family, which
  // takes `help`) when missing. REQUIRES: `name` is not a family of another
  // type; the labels of one family have the same names.
  Counter* GetCounter(const std::string& name, const std::string& help,
                      const MetricLabels& labels = {});
  Gauge* GetGauge(const std::string& name, const std::string& help,
                  const MetricLabels& labels = {});
  // `bounds` as Histogram's; those of the family's first child hold for all.
  Histogram* GetHistogram(const std::string& name, const std::string& help,
                          const std::vector<double>& bounds, const MetricLabels& labels = {});

  // A child whose value is `read()` at each rendering, called under the
  // registry's mutex (it must not call the registry). Replaces the child of
  // the same labels.
  void AddCounterFunction(const std::string& name, const std::string& help,
                          const MetricLabels& labels, std::function<uint64_t()> read);
  void AddGaugeFunction(const std::string& name, const std::string& help,
                        const MetricLabels& labels, std::function<double()> read);

  // Every family, by name, in the text exposition format 0.0.4: "# HELP"
  // and "# TYPE" lines, then one line per child (histograms: their
  // cumulative _bucket lines with "le", _sum and _count), children in the
  // order of their label text.
  std::string Render() const;

  // The Content-Type of what Render gives.
  static const char kContentType[];

 private:
  enum class Type { kCounter, kGauge, kHistogram };
  struct Child {
    std::string labels;  // rendered: `a="x",b="y"`, or empty
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
    std::function<double()> read;  // a function child, of either type
  };
  struct Family {
    Type type;
    std::string help;
    std::vector<double> bounds;             // histograms
    std::map<std::string, Child> children;  // by rendered labels
  };

  // The child of `name` with `labels`, its family made when missing.
  // REQUIRES: mutex held.
  Child* child(const std::string& name, Type type, const std::string& help,
               const MetricLabels& labels);

  mutable std::mutex mutex;
  std::map<std::string, Family> families;  // guarded by mutex
};

// How a value is written in the exposition: the shortest decimal text that
// reads back as the same double ("0.00025", "10", "1e-07"), "+Inf", "-Inf"
// or "NaN".
std::string FormatMetricValue(double value);

// A label value as the exposition quotes it: \ " and newline escaped.
std::string EscapeLabelValue(const std::string& value);

}  // namespace zelkfs

#endif  // ZELKFS_COMMON_METRICS_H_
