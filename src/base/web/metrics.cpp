/*
 * Counts answers per route in relaxed atomics and prints them as Prometheus text. Record puts each
 * duration into a single bucket, and AtMost adds the buckets up when the page is built, which
 * keeps recording cheap. Since the counters are read one by one while requests go on, a page is no
 * exact snapshot, and Histogram evens out the difference where the format needs it. A caller
 * writes Family first, then the samples of that name.
 */
#include "base/web/metrics.h"

#include <fmt/format.h>

namespace web {

std::size_t RouteStats::SlotOf(int status) {
  // Keeps the index inside answers_: 404 gives slot 304, while 700 is taken as 500 and gives slot
  // 400.
  if (status < kMinStatus || status > kMaxStatus) status = 500;
  return static_cast<std::size_t>(status - kMinStatus);
}

void RouteStats::Count(int status) {
  answers_[SlotOf(status)].fetch_add(1, std::memory_order_relaxed);
}

void RouteStats::Record(int status, std::chrono::nanoseconds took) {
  Count(status);
  const double seconds = std::chrono::duration<double>(took).count();
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    // The first bound that fits takes the answer: 0.03 s goes to the 0.05 bucket alone. One above
    // 10 s enters no bucket and shows only in timed_, hence in +Inf.
    if (seconds <= kBuckets[i]) {
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  // A negative duration adds 0, as the cast to unsigned would turn it into a huge sum.
  sumNanos_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)),
                      std::memory_order_relaxed);
  timed_.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t RouteStats::Answers(int status) const {
  // Checked before SlotOf, which would otherwise return the count of status 500.
  if (status < kMinStatus || status > kMaxStatus) return 0;
  return answers_[SlotOf(status)].load(std::memory_order_relaxed);
}

std::uint64_t RouteStats::AtMost(std::size_t bucket) const {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i <= bucket && i < kBuckets.size(); ++i) {
    n += buckets_[i].load(std::memory_order_relaxed);
  }
  return n;
}

double RouteStats::SumSeconds() const {
  return static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

void PromText::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Writes a sample up to its value, such as name{route="/a",le="0.05"} or the bare name, with a
// closing space. Only label values are escaped, so names, keys and le must already be valid.
void PromText::begin(std::string_view name, Labels labels, std::string_view le) {
  out_ += name;
  if (labels.size() == 0 && le.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) out_ += ',';
    first = false;
    out_ += key;
    out_ += "=\"";
    out_ += EscapeLabelValue(value);
    out_ += '"';
  }
  if (!le.empty()) {
    if (!first) out_ += ',';
    out_ += "le=\"";
    out_ += le;
    out_ += '"';
  }
  out_ += "} ";
}

void PromText::Sample(std::string_view name, Labels labels, std::uint64_t value) {
  begin(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void PromText::Sample(std::string_view name, Labels labels, std::int64_t value) {
  begin(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void PromText::Sample(std::string_view name, Labels labels, double value) {
  begin(name, labels);
  // Prints the shortest text that reads back as the same double, where std::to_string would cut it
  // to six decimals.
  out_ += fmt::format("{}", value);
  out_ += '\n';
}

void PromText::Histogram(std::string_view name, Labels labels, const RouteStats& stats) {
  const std::string bucket = std::string(name) + "_bucket";
  // Read the total first: buckets read later never exceed it by much, and +Inf is
  // taken as at least the last bucket, so the series stays monotonic.
  const std::uint64_t total = stats.Timed();
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < RouteStats::kBuckets.size(); ++i) {
    last = stats.AtMost(i);
    begin(bucket, labels, fmt::format("{}", RouteStats::kBuckets[i]));
    out_ += std::to_string(last);
    out_ += '\n';
  }
  // If total was read as 7 and another answer came in before the buckets were read, last may be 8;
  // +Inf and _count then both print 8, as they must agree.
  const std::uint64_t count = std::max(total, last);
  begin(bucket, labels, "+Inf");
  out_ += std::to_string(count);
  out_ += '\n';
  Sample(std::string(name) + "_sum", labels, stats.SumSeconds());
  Sample(std::string(name) + "_count", labels, count);
}

}  // namespace web
