/*
 * Turns the query string of an audit search into a filter and a bounded page for
 * application::SearchAudit. Times are parsed by position, with ParseTime reading the date, an
 * optional time and then giving the rest to ZoneOffset. A missing time leaves that bound open,
 * while a malformed one ends the request with kBadTime.
 */
#include "devops/apis/audit.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "base/biz/biz_error.h"
#include "base/ginx/ginx.h"
#include "devops/application/audit_app.h"

namespace apis {
namespace {

constexpr std::string_view kBadTime = "时间格式错误";
constexpr std::int64_t kMaxPageSize = 1000;

// Checks the length before indexing, so it also serves as the bounds check for the Number calls
// that follow it.
bool Digits(std::string_view s, std::size_t at, std::size_t n) {
  if (s.size() < at + n) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Does no checking: the same range must have passed Digits first.
int Number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// The zone suffix's offset east of UTC in seconds; none when there is no suffix; false
// in ok for a malformed one.
std::optional<int> ZoneOffset(std::string_view z, bool& ok) {
  ok = true;
  if (z.empty()) return std::nullopt;
  if (z == "Z" || z == "z") return 0;
  if ((z[0] == '+' || z[0] == '-') && z.size() == 6 && Digits(z, 1, 2) && z[3] == ':' &&
      Digits(z, 4, 2)) {
    // "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-08:00" gives -28800.
    const int seconds = Number(z, 1, 2) * 3600 + Number(z, 4, 2) * 60;
    return z[0] == '-' ? -seconds : seconds;
  }
  ok = false;
  return std::nullopt;
}

std::optional<utils::DateTime> ParseTime(std::string_view s) {
  // YYYY-MM-DD
  if (!Digits(s, 0, 4) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' ||
      !Digits(s, 8, 2)) {
    return std::nullopt;
  }
  // Starts zeroed, so a date alone means midnight at the start of that day.
  std::tm tm{};
  tm.tm_year = Number(s, 0, 4) - 1900;
  tm.tm_mon = Number(s, 5, 2) - 1;
  tm.tm_mday = Number(s, 8, 2);
  std::size_t at = 10;
  if (s.size() > at && (s[at] == ' ' || s[at] == 'T')) {
    if (!Digits(s, at + 1, 2) || s.size() < at + 6 || s[at + 3] != ':' || !Digits(s, at + 4, 2)) {
      return std::nullopt;
    }
    tm.tm_hour = Number(s, at + 1, 2);
    tm.tm_min = Number(s, at + 4, 2);
    // Skips the separator and "HH:MM", from 10 to 16, where seconds or a zone may follow.
    at += 6;
    if (s.size() > at && s[at] == ':') {
      if (!Digits(s, at + 1, 2)) return std::nullopt;
      tm.tm_sec = Number(s, at + 1, 2);
      at += 3;
    }
  }
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  bool ok = true;
  // Gets all the text left over, so trailing characters that are no zone make the whole time
  // invalid.
  const std::optional<int> offset = ZoneOffset(s.substr(at), ok);
  if (!ok) return std::nullopt;
  std::time_t t = 0;
  if (offset) {
    // The offset is subtracted to reach UTC: 12:00 at "+02:00" is 10:00.
    t = timegm(&tm) - *offset;
  } else {
    // Leaves it to mktime to decide whether daylight saving applied at that local time.
    tm.tm_isdst = -1;
    t = std::mktime(&tm);
  }
  utils::DateTime out;
  out.UnixMicros = static_cast<std::int64_t>(t) * 1000000;
  return out;
}

std::optional<utils::DateTime> QueryTime(web::Context& g, std::string_view name) {
  const auto text = g.Query(name);
  if (!text || text->empty()) return std::nullopt;
  auto t = ParseTime(*text);
  biz::IsTrue(t.has_value(), kBadTime);
  return t;
}

}  // namespace

void Audit::Search(ctx::ReqCtx& rc) const {
  web::Context& g = *rc.GinCtx;
  repository::AuditFilter filter;
  filter.AccountId = ginx::QueryId(g, "accountId");
  filter.MachineId = ginx::QueryId(g, "machineId");
  filter.From = QueryTime(g, "from");
  filter.To = QueryTime(g, "to");
  filter.Text = g.Query("q").value_or("");
  model::PageParam page = ginx::GetPageParam(g);
  page.PageNum = std::max<std::int64_t>(1, page.PageNum);
  // A page size of 0 becomes 1 and 5000 becomes 1000.
  page.PageSize = std::clamp<std::int64_t>(page.PageSize, 1, kMaxPageSize);
  rc.ResData = application::SearchAudit(filter, page);
}

}  // namespace apis
