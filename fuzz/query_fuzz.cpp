// Query strings and percent-decoding: any text decodes without fault, and what an
// encoder writes decodes back to what it was given.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <utility>
#include <vector>

#include "base/web/context.h"
#include "base/web/url.h"
#include "check.h"

namespace {

// Leaves letters, digits and - _ . ~ as they are and writes every other byte as %XX, so a space
// becomes %20 (0x20 >> 4 = 2, 0x20 & 15 = 0) and no raw '&', '=' or '+' from a name or value can
// pass for syntax.
std::string Encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool structured = in.ConsumeBool();
  if (!structured) {
    const std::string raw = in.ConsumeRemainingBytesAsString();
    const std::string plain = web::PercentDecode(raw, false);
    const std::string form = web::PercentDecode(raw, true);
    // The two modes may differ in what a byte becomes, not in how many bytes come out.
    fuzz::Check(plain.size() <= raw.size() && form.size() == plain.size(),
                "decoding never grows a text");
    if (raw.find('%') == std::string::npos) {
      fuzz::Check(plain == raw, "a text without escapes decodes to itself");
      fuzz::Check(web::ValidPercentEncoding(raw), "a text without escapes is valid");
    }
    for (const auto& [k, v] : web::ParseQuery(raw)) {
      fuzz::Check(k.size() + v.size() <= raw.size(), "a pair comes from the text");
    }
    web::Context c(nullptr, "GET", "/x?" + raw);
    fuzz::Check(c.Path() == "/x", "the query does not leak into the path");
    // The first pair is by its position the first of its name, so the check holds with repeated
    // names too.
    if (!c.QueryAll().empty()) {
      fuzz::Check(c.Query(c.QueryAll().front().first).value() == c.QueryAll().front().second,
                  "Query finds the first value of a name");
    }
    return 0;
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  std::string query;
  while (in.remaining_bytes() > 0 && pairs.size() < 16) {
    std::string k = in.ConsumeRandomLengthString(32);
    std::string v = in.ConsumeRandomLengthString(64);
    // A pair of two empty texts would be written as a lone "=" and is not put to the test.
    if (k.empty() && v.empty()) continue;
    if (!query.empty()) query += '&';
    query += Encode(k) + "=" + Encode(v);
    pairs.emplace_back(std::move(k), std::move(v));
  }
  fuzz::Check(web::ValidPercentEncoding(query), "encoded text is valid");
  // Compared as a sequence, so repeated names and empty values must survive as well.
  fuzz::Check(web::ParseQuery(query) == pairs, "encoded pairs decode to themselves, in order");
  for (const auto& [k, v] : pairs) {
    // Encode writes a space as %20, never as '+', so the mode that leaves '+' alone must invert it
    // too.
    fuzz::Check(web::PercentDecode(Encode(v), false) == v, "path decoding inverts encoding");
  }
  return 0;
}
