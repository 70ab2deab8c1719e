#pragma once

#include <string>
#include <vector>

#include "base/utils/error.h"

namespace admin {

/// What the admin tool was asked to do.
struct Invocation {
  std::string ConfigPath = "./config.yml";
  std::vector<std::string> Words;  // the command and its arguments, options removed
  bool Help = false;
  std::string Role;  // --role ROLE of "account add"; empty when not given
};

/// Reads "-e PATH" (also "-e=PATH", "--e PATH", "--e=PATH"), "--role ROLE" (or
/// "--role=ROLE") and "-h"/"--help" anywhere among the words; anything else starting
/// with "-" fails with the reason (Kind Invalid).
utils::Result<Invocation> ParseInvocation(int argc, const char* const* argv);

/// The usage text.
extern const char* const kUsageText;

}  // namespace admin
