// Reading values back out of a text by a template of {name} placeholders.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <string>

#include "base/utils/str_utils.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string tmpl = in.ConsumeRandomLengthString(256);
  const std::string text = in.ConsumeRemainingBytesAsString();
  std::map<std::string, std::string> result;
  const utils::Err err = utils::ReverStrTemplate(tmpl, text, result);
  if (err) fuzz::Check(!err->Text.empty(), "a failure says why");
  for (const auto& [name, value] : result) {
    // A name is what stands before a "}" (an unopened one starts the template).
    fuzz::Check(tmpl.find(name + "}") != std::string::npos, "names come from the template");
    fuzz::Check(value.empty() || (value.front() != ' ' && value.back() != ' '),
                "values are trimmed");
    fuzz::Check(text.find(value) != std::string::npos, "values come from the text");
  }
  return 0;
}
