// Binding JSON bodies to records: any text binds or fails without fault, and what a
// bound record writes binds again to the same record.
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/utils/json_bind.h"
#include "base/utils/json_writer.h"
#include "check.h"

namespace fuzzbind {

struct Base {
  std::uint64_t Id = 0;
  std::string CreateTime;
};
BOOST_DESCRIBE_STRUCT(Base, (), (Id, CreateTime))

struct Inner {
  std::int32_t Port = 0;
  std::vector<std::string> Tags;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (Port, Tags))

struct Form : Base {
  bool Flag = false;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string Name;
  std::optional<std::int64_t> MaybeId;
  std::vector<Inner> Items;
  std::map<std::string, double> Weights;
  Inner Sub;
  boost::json::value Any;
  utils::json::RawJson Raw;
};
BOOST_DESCRIBE_STRUCT(Form, (Base),
                      (Flag, I8, I16, I64, U8, U16, U32, F32, F64, Name, MaybeId, Items, Weights,
                       Sub, Any, Raw))

}  // namespace fuzzbind

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzbind::Form first;
  if (utils::json::Bind(text, first)) return 0;  // refused: that is all it owes

  auto written = utils::json::Marshal(first);
  if (!written) return 0;  // NaN and infinities cannot be written
  fuzzbind::Form second;
  auto err = utils::json::Bind(written.Value(), second);
  if (err) std::fprintf(stderr, "rebinding %s: %s\n", written.Value().c_str(), err->Text.c_str());
  fuzz::Check(!err, "what a bound record writes binds again");
  auto again = utils::json::Marshal(second);
  if (again && again.Value() != written.Value()) {
    std::fprintf(stderr, "wrote %s\nthen %s\n", written.Value().c_str(), again.Value().c_str());
  }
  fuzz::Check(again && again.Value() == written.Value(), "a record survives a round trip");
  return 0;
}
