#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/model/model.h"

namespace entity {

/// A host the console reaches over SSH, one row of t_machine. The secrets hold their
/// stored form (encrypted at rest, or as typed for passwords written before) and are
/// never written to JSON: Password, or PrivateKey with its Passphrase (one method per
/// host: a key in use means the password is empty), and PendingKey, a generated key
/// that waits for its first successful login before it replaces the password.
struct Machine : model::Model {
  static constexpr std::string_view kJsonHidden[] = {"Password", "PrivateKey", "Passphrase",
                                                     "PendingKey"};

  std::string Name;
  std::string Ip;
  std::string Username;
  std::string Password;
  std::int64_t Port = 0;
  std::string PrivateKey;
  std::string Passphrase;
  std::string PendingKey;
};
BOOST_DESCRIBE_STRUCT(Machine, (model::Model),
                      (Name, Ip, Username, Password, Port, PrivateKey, Passphrase, PendingKey))

}  // namespace entity
