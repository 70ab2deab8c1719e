// Filling records from maps of named texts (the probes' output): names in snake or
// camel case, dotted names for inner records, texts converted to the field's type.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/utils/struct_utils.h"
#include "check.h"

namespace fuzzmap {

struct Inner {
  std::int64_t X = 0;
  std::string Label;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (X, Label))

struct Base {
  std::uint64_t Id = 0;
};
BOOST_DESCRIBE_STRUCT(Base, (), (Id))

struct Probe : Base {
  std::int8_t I8 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string Text;
  // Starts out null, as does Sub below, so an input can name a field whose target does not exist
  // yet.
  std::shared_ptr<std::int64_t> PI64;
  std::optional<std::string> OText;
  bool Flag = false;
  std::vector<int> List;
  Inner Plain;
  std::shared_ptr<Inner> Sub;
  float CpuRate = 0;
};
BOOST_DESCRIBE_STRUCT(Probe, (Base),
                      (I8, I64, U8, U64, F32, F64, Text, PI64, OText, Flag, List, Plain, Sub,
                       CpuRate))

}  // namespace fuzzmap

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Mixes exact names, snake case, dotted paths, a name with no field ("Nope") and records named
  // as a whole ("Plain", "Sub"). There are 20 entries, and the range 0 to 19 used below must
  // follow any change.
  static const char* const names[] = {"Id",       "I8",          "I64",     "U8",    "U64",
                                      "F32",      "F64",         "Text",    "PI64",  "OText",
                                      "Flag",     "List",        "Plain.X", "Sub.X", "Sub.Label",
                                      "cpu_rate", "plain.label", "Nope",    "Plain", "Sub"};
  std::map<std::string, std::string> m;
  // At most 12 distinct names. A repeated name replaces the earlier text and leaves the size as it
  // was, so the loop also ends when the input runs out.
  while (in.remaining_bytes() > 0 && m.size() < 12) {
    std::string key = in.ConsumeBool() ? names[in.ConsumeIntegralInRange<int>(0, 19)]
                                       : in.ConsumeRandomLengthString(16);
    m[std::move(key)] = in.ConsumeRandomLengthString(40);
  }
  fuzzmap::Probe p;
  // Failure is an accepted outcome. What is tested is that the call returns without a fault and
  // that an error carries a text.
  const utils::Err err = utils::Map2Struct(m, p);
  if (err) fuzz::Check(!err->Text.empty(), "a failure says why");
  return 0;
}
