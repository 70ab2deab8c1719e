#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>

namespace vo {

/// The key pinned for a host's address. FirstSeen is null for a key recorded without a
/// time.
struct HostKeyVO {
  std::string Address;
  std::string Type;
  std::string Fingerprint;
  std::optional<std::string> FirstSeen;
};
BOOST_DESCRIBE_STRUCT(HostKeyVO, (), (Address, Type, Fingerprint, FirstSeen))

}  // namespace vo
