// Escaping and capping outside text for the logs: whatever the bytes, the escaped text
// holds no raw control (C0, DEL, C1) and is well-formed UTF-8, so it can neither break a
// log line nor drive a terminal; a capped text is a prefix of its input, no longer than
// the cap, and still UTF-8 when the input was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utils/log_text.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string out = utils::EscapeLogText(in);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    fuzz::Check(c >= 0x20 && c != 0x7f, "no raw C0 control or DEL");
    if (c == 0xc2 && i + 1 < out.size()) {
      fuzz::Check(static_cast<unsigned char>(out[i + 1]) >= 0xa0, "no raw C1 control");
    }
  }
  fuzz::Check(fuzz::ValidUtf8(out), "escaped text is UTF-8");
  fuzz::Check(utils::EscapeLogText(out) == out, "escaping twice changes nothing");
  bool controls = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    controls = controls || c < 0x20 || c == 0x7f ||
               (c == 0xc2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) < 0xa0);
  }
  if (fuzz::ValidUtf8(in) && !controls) {
    fuzz::Check(out == in, "text without controls is kept as it is");
  }

  const std::size_t cap = size == 0 ? 0 : data[0] % 16;
  const std::string capped = utils::CapLogText(in, cap);
  if (in.size() <= cap) {
    fuzz::Check(capped == in, "a short text is kept whole");
  } else {
    const std::string suffix = "…(" + std::to_string(in.size()) + " bytes)";
    fuzz::Check(capped.size() >= suffix.size() &&
                    capped.compare(capped.size() - suffix.size(), suffix.size(), suffix) == 0,
                "a cut text ends in its length");
    const std::string_view kept(capped.data(), capped.size() - suffix.size());
    fuzz::Check(kept.size() <= cap && kept.size() + 3 >= cap, "cut within a character of the cap");
    fuzz::Check(in.substr(0, kept.size()) == kept, "a cut text is a prefix");
    fuzz::Check(!fuzz::ValidUtf8(in) || fuzz::ValidUtf8(capped), "a cut keeps UTF-8 whole");
  }
  return 0;
}
