#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "base/utils/any.h"
#include "base/utils/error.h"

namespace model {

/// The JSON envelope of every API answer: {"code":..,"msg":..,"data":..}.
struct Result {
  std::int16_t Code = 0;
  std::string Msg;
  utils::Any Data;

  bool IsSuccess() const { return Code == 200; }
  /// The envelope as JSON text; when the data cannot be written, prints
  /// "data转json错误" on standard output and returns the empty text.
  std::string ToJson() const;
  /// The envelope as JSON text, or why the data cannot be written.
  utils::Result<std::string> Marshal() const;
};
BOOST_DESCRIBE_STRUCT(Result, (), (Code, Msg, Data))

/// Code 200, "success", the data.
Result Success(utils::Any data);
/// Code 500, "server error", no data.
Result ServerError();
/// The given code and message, no data.
Result Error(std::int16_t code, std::string msg);

}  // namespace model
