/*
 * Checks request metrics from the counters of one route up to the Prometheus text format.
 * RouteStats counts answers by status and sorts durations into buckets, and PromText writes such
 * statistics as lines. The router does both: it records while serving and hands its figures to a
 * PromText in AppendMetrics. Durations vary from run to run there, so that test looks for single
 * lines instead of comparing the whole text.
 */
#include "base/web/metrics.h"

#include <gtest/gtest.h>

#include "base/web/router.h"

namespace web {
namespace {

using namespace std::chrono_literals;

TEST(EscapeLabelValue, EscapesWhatTheFormatWants) {
  // An unescaped quote would end the label value and a real line feed the sample line. The line
  // feed becomes two characters, a backslash and an n.
  const struct {
    std::string in, want;
  } cases[] = {
      {"/api/machines/:machineId/top", "/api/machines/:machineId/top"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\b)", R"(a\\b)"},
      {"a\nb", R"(a\nb)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.want) << c.in;
}

TEST(RouteStats, BucketsAreCumulativeAndBoundsInclusive) {
  RouteStats s;
  s.Record(200, 5ms);    // exactly the first bound
  s.Record(200, 6ms);    // the second bucket
  s.Record(404, 300ms);  // 0.5
  s.Record(200, 20s);    // beyond every bound: +Inf only
  EXPECT_EQ(s.Timed(), 4u);
  // AtMost(i) counts the durations up to and including bound i. 5 ms equals bound 0 and is counted
  // there, 6 ms joins at bound 1, and 300 ms lies between bounds 5 and 6, so the count rises from
  // 2 to 3 there.
  EXPECT_EQ(s.AtMost(0), 1u);
  EXPECT_EQ(s.AtMost(1), 2u);
  EXPECT_EQ(s.AtMost(5), 2u);  // 0.25
  EXPECT_EQ(s.AtMost(6), 3u);  // 0.5
  // The 20 s answer is above the last bound, hence 3 here against 4 timed.
  EXPECT_EQ(s.AtMost(RouteStats::kBuckets.size() - 1), 3u);
  EXPECT_EQ(s.Answers(200), 3u);
  EXPECT_EQ(s.Answers(404), 1u);
  // 0.005 + 0.006 + 0.3 + 20, compared with a tolerance because the sum is floating point.
  EXPECT_NEAR(s.SumSeconds(), 20.311, 1e-9);
}

TEST(RouteStats, OddStatusesCountAs500AndCountIsUntimed) {
  RouteStats s;
  // 0 and 1000 are no three-digit statuses and are both filed under 500, so asking for 0 finds
  // nothing. Count adds an answer without a duration, which leaves 2 timed out of 3.
  s.Record(0, 1ms);
  s.Record(1000, 1ms);
  s.Count(101);
  EXPECT_EQ(s.Answers(500), 2u);
  EXPECT_EQ(s.Answers(101), 1u);
  EXPECT_EQ(s.Answers(0), 0u);
  EXPECT_EQ(s.Timed(), 2u);
}

TEST(PromText, WritesFamiliesSamplesAndHistogram) {
  RouteStats s;
  s.Record(200, 2ms);
  s.Record(200, 2s);
  PromText out;
  out.Family("x_total", "counter", "Things.");
  out.Sample("x_total", {{"route", "/a"}, {"code", "200"}}, std::uint64_t{7});
  // Sample writes no HELP or TYPE line of its own, and with no labels it leaves out the braces.
  out.Sample("y", {}, std::int64_t{-1});
  // The 2 ms answer is in the buckets from the first on, the 2 s answer from 2.5 on, so eight
  // lines say 1 and the rest 2. The le label comes after the caller's labels, and +Inf equals the
  // count.
  out.Histogram("h_seconds", {{"route", "/a"}}, s);
  const std::string want =
      "# HELP x_total Things.\n"
      "# TYPE x_total counter\n"
      "x_total{route=\"/a\",code=\"200\"} 7\n"
      "y -1\n"
      "h_seconds_bucket{route=\"/a\",le=\"0.005\"} 1\n"
      "h_seconds_bucket{route=\"/a\",le=\"0.01\"} 1\n"
      "h_seconds_bucket{route=\"/a\",le=\"0.025\"} 1\n"
      "h_seconds_bucket{route=\"/a\",le=\"0.05\"} 1\n"
      "h_seconds_bucket{route=\"/a\",le=\"0.1\"} 1\n"
      "h_seconds_bucket{route=\"/a\",le=\"0.25\"} 1\n"
      "h_seconds_bucket{route=\"/a\",le=\"0.5\"} 1\n"
      "h_seconds_bucket{route=\"/a\",le=\"1\"} 1\n"
      "h_seconds_bucket{route=\"/a\",le=\"2.5\"} 2\n"
      "h_seconds_bucket{route=\"/a\",le=\"5\"} 2\n"
      "h_seconds_bucket{route=\"/a\",le=\"10\"} 2\n"
      "h_seconds_bucket{route=\"/a\",le=\"+Inf\"} 2\n"
      "h_seconds_sum{route=\"/a\"} 2.002\n"
      "h_seconds_count{route=\"/a\"} 2\n";
  EXPECT_EQ(out.Text(), want);
}

// One slot per declared pattern, shared by its methods; unmatched requests apart.
TEST(RouterMetrics, CountsByDeclaredPattern) {
  Router r;
  r.SetDebug(false);
  auto ok = [](Context& c) { c.Write(200, "text/plain", "ok"); };
  r.Add("GET", "/m/:id/top", ok);
  r.Add("POST", "/m/:id/top", [](Context& c) { c.Write(201, "text/plain", ""); });
  // Targets with different ids must land in one line, or the number of lines would grow with the
  // machines. "/nope" fits no pattern and is counted as unmatched.
  for (const char* target : {"/m/1/top", "/m/2/top", "/nope"}) {
    Context c(nullptr, "GET", target);
    r.Serve(c);
  }
  Context post(nullptr, "POST", "/m/3/top");
  r.Serve(post);
  PromText out;
  r.AppendMetrics(out);
  const std::string& text = out.Text();
  EXPECT_NE(text.find("devops_http_requests_total{route=\"/m/:id/top\",code=\"200\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("devops_http_requests_total{route=\"/m/:id/top\",code=\"201\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("devops_http_requests_total{route=\"unmatched\",code=\"404\"} 1\n"),
            std::string::npos);
  // Durations are not split by method or status: two GETs and one POST make 3.
  EXPECT_NE(text.find("devops_http_request_duration_seconds_count{route=\"/m/:id/top\"} 3\n"),
            std::string::npos);
}

}  // namespace
}  // namespace web
