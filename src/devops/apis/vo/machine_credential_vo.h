#pragma once

#include <boost/describe.hpp>
#include <string>

namespace vo {

/// How a host logs in, and the public half of its key for the host's authorized_keys.
/// Method is "password" or "key"; KeyType and PublicKey are empty when there is no key.
/// A generated key still waiting for its test is the one shown, beside the method in
/// use. Never holds a secret.
struct MachineCredentialVO {
  std::string Method;
  std::string KeyType;
  std::string PublicKey;
};
BOOST_DESCRIBE_STRUCT(MachineCredentialVO, (), (Method, KeyType, PublicKey))

}  // namespace vo
