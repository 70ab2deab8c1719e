#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace web {

/// The answers of one route pattern: counts by status and a latency histogram. Lock-
/// free; recorded by every request of the route, read by the metrics page.
class RouteStats {
 public:
  /// Upper bounds in seconds of the histogram's buckets (Prometheus' usual ones).
  static constexpr std::array<double, 11> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10};
  static constexpr int kMinStatus = 100;
  static constexpr int kMaxStatus = 599;

  /// One answer with its status (one outside 100-599 counts as 500) and duration.
  void Record(int status, std::chrono::nanoseconds took);
  /// The same without a duration (an answer whose time is not a request's: a
  /// terminal's life).
  void Count(int status);

  /// Answers of a status so far.
  std::uint64_t Answers(int status) const;
  /// Timed answers so far, and of them those of at most kBuckets[i] seconds.
  std::uint64_t Timed() const { return timed_.load(std::memory_order_relaxed); }
  std::uint64_t AtMost(std::size_t bucket) const;
  double SumSeconds() const;

 private:
  static std::size_t SlotOf(int status);
  std::array<std::atomic<std::uint64_t>, kMaxStatus - kMinStatus + 1> answers_{};
  std::array<std::atomic<std::uint64_t>, kBuckets.size()> buckets_{};  // not cumulative
  std::atomic<std::uint64_t> timed_{0};
  std::atomic<std::uint64_t> sumNanos_{0};
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

/// Builds a page in the Prometheus text format (version 0.0.4).
class PromText {
 public:
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  /// Starts a family: its HELP and TYPE lines.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, std::uint64_t value);
  void Sample(std::string_view name, Labels labels, std::int64_t value);
  void Sample(std::string_view name, Labels labels, double value);
  /// The histogram samples of stats under `name` (_bucket, _sum, _count), with `labels`
  /// before each bucket's "le".
  void Histogram(std::string_view name, Labels labels, const RouteStats& stats);
  const std::string& Text() const { return out_; }

 private:
  void begin(std::string_view name, Labels labels, std::string_view le = {});
  std::string out_;
};

/// A label value as the text format wants it: backslash, double quote and line feed
/// escaped.
std::string EscapeLabelValue(std::string_view value);

/// Connections the HTTP servers of this process serve now.
std::int64_t OpenConnections();

}  // namespace web
