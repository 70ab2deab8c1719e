#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

namespace form {

/// The body of a host save. Nothing is required: a missing key leaves its field empty.
/// A host logs in with Password or with PrivateKey (OpenSSH or PEM text, opened with
/// Passphrase when it is encrypted), not both.
struct MachineForm {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Ip;
  std::string Username;
  std::string Password;
  std::int64_t Port = 0;
  std::string PrivateKey;
  std::string Passphrase;
};
BOOST_DESCRIBE_STRUCT(MachineForm, (),
                      (Id, Name, Ip, Username, Password, Port, PrivateKey, Passphrase))

}  // namespace form
