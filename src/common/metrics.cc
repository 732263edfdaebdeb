/*
 * Keeps named families of counters, gauges and histograms and writes them out as Prometheus text.
 * Each Get or Add call locks the registry, finds or makes a child through child(), and fills in
 * the member that its kind uses; callers then update the metric through the returned pointer
 * without that lock. Render walks the same maps under the lock and picks what to print by which
 * member of a child is set. A child's map key is its label text, already escaped and joined, and
 * the same text is printed between the braces.
 */
#include "common/metrics.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>

namespace zelkfs {

namespace {

// memcpy because reading a double through an integer pointer would break the aliasing rules. All
// bits zero is 0.0, so a sum_bits of 0 starts the sum at zero.
double from_bits(uint64_t bits) {
  double d;
  memcpy(&d, &bits, sizeof(d));
  return d;
}

uint64_t to_bits(double d) {
  uint64_t bits;
  memcpy(&bits, &d, sizeof(bits));
  return bits;
}

// The exposition format's escapes: \ and newline everywhere, and " too in
// a label value (HELP text keeps its quotes).
std::string escape(const std::string& text, bool quotes) {
  std::string out;
  // One pass over the input, so a backslash added here is not escaped a second time.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// The order of the pairs counts: {a, b} and {b, a} give different texts and so different children.
std::string render_labels(const MetricLabels& labels) {
  std::string out;
  for (const auto& label : labels) {
    if (!out.empty()) out += ',';
    out += label.first + "=\"" + EscapeLabelValue(label.second) + "\"";
  }
  return out;
}

// `name{labels,extra} value` with the braces only when there are labels.
void append_line(std::string* out, const std::string& name, const std::string& labels,
                 const std::string& extra, const std::string& value) {
  *out += name;
  if (!labels.empty() || !extra.empty()) {
    *out += '{';
    *out += labels;
    if (!labels.empty() && !extra.empty()) *out += ',';
    *out += extra;
    *out += '}';
  }
  *out += ' ';
  *out += value;
  *out += '\n';
}

}  // namespace

const char MetricsRegistry::kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

std::vector<double> LatencyBuckets() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
          0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
}

std::string FormatMetricValue(double value) {
  // NaN equals nothing, itself included, so the read-back test below would never hold for it.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Room for either form: a whole number below 1e15 takes at most 16 characters with its sign, 17
  // digits with sign, point and exponent 24.
  char text[64];
  // Whole numbers in full ("10", not "1e+01"), as far as a double holds them
  // exactly.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    snprintf(text, sizeof(text), "%.0f", value);
    return text;
  }
  // Otherwise the fewest digits that read back exactly: "0.1", not
  // 0.10000000000000001.
  for (int precision = 1; precision <= 17; precision++) {
    // 0.00025 fails at one digit, reads back equal at two and stops there. 17 digits identify any
    // finite double, so the last pass always holds.
    snprintf(text, sizeof(text), "%.*g", precision, value);
    if (strtod(text, nullptr) == value) break;
  }
  return text;
}

std::string EscapeLabelValue(const std::string& value) { return escape(value, true); }

// The array is sized from `this->bounds`, since the parameter of the same name has been moved
// from. This needs `bounds` declared before `counts` in the class.
Histogram::Histogram(std::vector<double> bounds)
    : bounds(std::move(bounds)), counts(new std::atomic<uint64_t>[this->bounds.size() + 1]) {
  for (size_t i = 0; i <= this->bounds.size(); i++) counts[i].store(0);
}

// Takes the first bucket whose bound is not below the value: with bounds {1, 5}, 5 goes to slot 1,
// and 6 passes both and goes to slot 2, the +Inf one.
void Histogram::Observe(double value) {
  size_t i = 0;
  while (i < bounds.size() && value > bounds[i]) i++;
  counts[i].fetch_add(1, std::memory_order_relaxed);
  uint64_t old_bits = sum_bits.load(std::memory_order_relaxed);
  // A double kept as bits cannot use an integer fetch_add. When another thread got in between, the
  // failed exchange reloads old_bits, and the addition is done again from the newer sum.
  while (!sum_bits.compare_exchange_weak(old_bits, to_bits(from_bits(old_bits) + value),
                                         std::memory_order_relaxed)) {
  }
}

void Histogram::Read(std::vector<uint64_t>* out, double* sum) const {
  out->resize(bounds.size() + 1);
  for (size_t i = 0; i <= bounds.size(); i++) (*out)[i] = counts[i].load(std::memory_order_relaxed);
  *sum = from_bits(sum_bits.load(std::memory_order_relaxed));
}

MetricsRegistry::Child* MetricsRegistry::child(const std::string& name, Type type,
                                               const std::string& help,
                                               const MetricLabels& labels) {
  auto found = families.find(name);
  if (found == families.end()) {
    // Type and help are taken from the first call; a later call's help is ignored.
    found = families.emplace(name, Family{type, help, {}, {}}).first;
  }
  Family& family = found->second;
  assert(family.type == type);
  const std::string text = render_labels(labels);
  Child& c = family.children[text];
  c.labels = text;
  // The pointer outlasts later insertions, because std::map does not move its elements.
  return &c;
}

Counter* MetricsRegistry::GetCounter(const std::string& name, const std::string& help,
                                     const MetricLabels& labels) {
  std::lock_guard<std::mutex> lock(mutex);
  Child* c = child(name, Type::kCounter, help, labels);
  if (!c->counter) c->counter.reset(new Counter);
  return c->counter.get();
}

Gauge* MetricsRegistry::GetGauge(const std::string& name, const std::string& help,
                                 const MetricLabels& labels) {
  std::lock_guard<std::mutex> lock(mutex);
  Child* c = child(name, Type::kGauge, help, labels);
  if (!c->gauge) c->gauge.reset(new Gauge);
  return c->gauge.get();
}

Histogram* MetricsRegistry::GetHistogram(const std::string& name, const std::string& help,
                                         const std::vector<double>& bounds,
                                         const MetricLabels& labels) {
  std::lock_guard<std::mutex> lock(mutex);
  // Made here rather than in child(), which would leave the bounds empty. emplace does not touch
  // an existing family, so the first call's bounds stay.
  Family& family = families.emplace(name, Family{Type::kHistogram, help, bounds, {}}).first->second;
  Child* c = child(name, Type::kHistogram, help, labels);
  if (!c->histogram) c->histogram.reset(new Histogram(family.bounds));
  return c->histogram.get();
}

void MetricsRegistry::AddCounterFunction(const std::string& name, const std::string& help,
                                         const MetricLabels& labels,
                                         std::function<uint64_t()> read) {
  std::lock_guard<std::mutex> lock(mutex);
  Child* c = child(name, Type::kCounter, help, labels);
  c->counter.reset();
  // Both kinds of function child share one `read` that returns a double, so a count is exact up to
  // 2^53.
  c->read = [read] { return static_cast<double>(read()); };
}

void MetricsRegistry::AddGaugeFunction(const std::string& name, const std::string& help,
                                       const MetricLabels& labels, std::function<double()> read) {
  std::lock_guard<std::mutex> lock(mutex);
  Child* c = child(name, Type::kGauge, help, labels);
  c->gauge.reset();
  c->read = std::move(read);
}

std::string MetricsRegistry::Render() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::string out;
  std::vector<uint64_t> counts;
  for (const auto& named : families) {
    const std::string& name = named.first;
    const Family& family = named.second;
    // Indexed by Type, so the names must stay in the order of its enumerators.
    static const char* const kTypeNames[] = {"counter", "gauge", "histogram"};
    out += "# HELP " + name + " " + escape(family.help, false) + "\n";
    out += "# TYPE " + name + " " + kTypeNames[static_cast<int>(family.type)] + "\n";
    for (const auto& entry : family.children) {
      const Child& c = entry.second;
      if (c.read) {
        append_line(&out, name, c.labels, "", FormatMetricValue(c.read()));
      } else if (c.counter) {
        append_line(&out, name, c.labels, "", std::to_string(c.counter->Value()));
      } else if (c.gauge) {
        append_line(&out, name, c.labels, "", std::to_string(c.gauge->Value()));
      } else if (c.histogram) {
        double sum = 0;
        c.histogram->Read(&counts, &sum);
        const std::vector<double>& bounds = c.histogram->Bounds();
        uint64_t cumulative = 0;
        for (size_t i = 0; i < counts.size(); i++) {
          // Slots {1, 2, 0, 1} are printed as 1, 3, 3, 4.
          cumulative += counts[i];
          const std::string le = i < bounds.size() ? FormatMetricValue(bounds[i]) : "+Inf";
          append_line(&out, name + "_bucket", c.labels, "le=\"" + le + "\"",
                      std::to_string(cumulative));
        }
        append_line(&out, name + "_sum", c.labels, "", FormatMetricValue(sum));
        // Taken from the slots just read, so it equals the +Inf bucket even while other threads
        // observe.
        append_line(&out, name + "_count", c.labels, "", std::to_string(cumulative));
      }
    }
  }
  return out;
}

}  // namespace zelkfs
