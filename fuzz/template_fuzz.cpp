// The script template engine: any template fills or fails without fault.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <string>

#include "base/utils/template.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::map<std::string, std::string> params;
  // Names may repeat or be empty; a repeated one overwrites the earlier value.
  const int count = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < count; ++i) {
    std::string name = in.ConsumeRandomLengthString(8);
    params[name] = in.ConsumeRandomLengthString(32);
  }
  const std::string text = in.ConsumeRemainingBytesAsString();
  auto r = utils::TemplateParse(text, params);
  // Only the opening braces matter: a text with a stray "}}" and no "{{" must also come back
  // unchanged.
  if (text.find("{{") == std::string::npos) {
    fuzz::Check(r.Ok() && r.Value() == text, "text without actions is copied unchanged");
  }
  if (!r) {
    // Searching backwards from position 0 makes this a prefix test.
    fuzz::Check(r.Failure().Text.rfind("template: tmpl:", 0) == 0, "errors name the template");
  }
  return 0;
}
