#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace form {

/// The body of starting a batch: the hosts, the script's parameters and how many hosts
/// run at once (0: the default).
struct ScriptBatchForm {
  std::vector<std::uint64_t> MachineIds;
  std::map<std::string, std::string> Params;
  std::int64_t Concurrency = 0;
};
BOOST_DESCRIBE_STRUCT(ScriptBatchForm, (), (MachineIds, Params, Concurrency))

}  // namespace form
