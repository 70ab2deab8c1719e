#include "devops/infrastructure/machine/ssh_key.h"

#include <libssh/callbacks.h>
#include <sodium.h>

#include <cstring>

namespace machine {
namespace {

// libssh reports why a key does not parse only through its logging, whose callback and
// level are per thread: catch them for the one call and put back what was there.
class ReasonCatcher {
 public:
  ReasonCatcher()
      : prevCb_(ssh_get_log_callback()),
        prevData_(ssh_get_log_userdata()),
        prevLevel_(ssh_get_log_level()) {
    ssh_set_log_callback(&ReasonCatcher::OnLog);
    ssh_set_log_userdata(this);
    ssh_set_log_level(SSH_LOG_WARNING);
  }
  ~ReasonCatcher() {
    ssh_set_log_level(prevLevel_);
    ssh_set_log_userdata(prevData_);
    ssh_set_log_callback(prevCb_);
  }
  ReasonCatcher(const ReasonCatcher&) = delete;
  ReasonCatcher& operator=(const ReasonCatcher&) = delete;

  const std::string& Last() const { return last_; }

 private:
  static void OnLog(int, const char* function, const char* text, void* data) {
    auto* self = static_cast<ReasonCatcher*>(data);
    std::string_view t = text ? text : "";
    // The text starts with the function's name, which tells an operator nothing.
    if (function) {
      std::string prefix = std::string(function) + ": ";
      if (t.substr(0, prefix.size()) == prefix) t.remove_prefix(prefix.size());
    }
    self->last_.assign(t);
  }

  ssh_logging_callback prevCb_;
  void* prevData_;
  int prevLevel_;
  std::string last_;
};

// Hands the passphrase to libssh when the key turns out to be encrypted, and notes that
// it was asked: that is how a wrong passphrase is told from a bad text.
struct PassphraseAsk {
  std::string_view passphrase;
  bool asked = false;

  static int Give(const char*, char* buf, size_t len, int, int, void* data) {
    auto* self = static_cast<PassphraseAsk*>(data);
    self->asked = true;
    if (self->passphrase.empty() || self->passphrase.size() >= len) return -1;
    std::memcpy(buf, self->passphrase.data(), self->passphrase.size());
    buf[self->passphrase.size()] = '\0';
    return 0;
  }
};

bool Accepted(enum ssh_keytypes_e type) {
  switch (type) {
    case SSH_KEYTYPE_ED25519:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
    case SSH_KEYTYPE_RSA:
      return true;
    default:
      return false;
  }
}

// A libssh string that may hold key material: wiped before it is freed.
struct WipedFree {
  void operator()(char* s) const {
    if (!s) return;
    sodium_memzero(s, std::strlen(s));
    ssh_string_free_char(s);
  }
};
using WipedText = std::unique_ptr<char, WipedFree>;

}  // namespace

utils::Result<KeyPtr> ParsePrivateKey(std::string_view text, std::string_view passphrase) {
  if (text.size() > kMaxPrivateKeyBytes) {
    return utils::Invalid("key text longer than " + std::to_string(kMaxPrivateKeyBytes) + " bytes");
  }
  if (text.find('\0') != std::string_view::npos) {
    return utils::Invalid("key text holds a NUL byte");
  }
  const std::string copy(text);
  PassphraseAsk ask{passphrase};
  ssh_key raw = nullptr;
  int rc;
  std::string reason;
  {
    ReasonCatcher catcher;
    // A null passphrase makes libssh ask through the callback, never on a terminal.
    rc = ssh_pki_import_privkey_base64(copy.c_str(), nullptr, &PassphraseAsk::Give, &ask, &raw);
    reason = catcher.Last();
  }
  KeyPtr key(raw);
  if (rc != SSH_OK || !key) {
    if (ask.asked) return utils::Error{std::string(kWrongPassphrase)};
    return utils::Invalid(reason.empty() ? "not a private key" : reason);
  }
  if (!ssh_key_is_private(key.get())) return utils::Invalid("not a private key");
  if (!Accepted(ssh_key_type(key.get()))) {
    const char* name = ssh_key_type_to_char(ssh_key_type(key.get()));
    return utils::Invalid(std::string("unsupported key type ") + (name ? name : "unknown") +
                          " (ed25519, ECDSA or RSA)");
  }
  return key;
}

utils::Result<std::string> GenerateEd25519() {
  ssh_key raw = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw) != SSH_OK || !raw) {
    return utils::Error{"ssh: cannot generate an ed25519 key"};
  }
  KeyPtr key(raw);
  char* out = nullptr;
  if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &out) != SSH_OK || !out) {
    return utils::Error{"ssh: cannot export the generated key"};
  }
  WipedText text(out);
  return std::string(text.get());
}

utils::Result<PublicKey> PublicHalf(const ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) {
    return utils::Error{"ssh: cannot export the public key"};
  }
  WipedText base64(b64);
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  if (!type) return utils::Error{"ssh: public key of unknown type"};
  PublicKey pub;
  pub.Type = type;
  pub.Line = pub.Type + " " + base64.get() + " devops";
  return pub;
}

utils::Err Authenticate(ssh_session session, const Endpoint& ep) {
  const std::string who = ep.Username + " on " + Address(ep);
  if (ep.PrivateKey.empty()) {
    if (ssh_userauth_password(session, nullptr, ep.Password.c_str()) != SSH_AUTH_SUCCESS) {
      return utils::Error{"ssh: unable to authenticate as " + who +
                          " with the password: " + ssh_get_error(session)};
    }
    return {};
  }
  auto parsed = ParsePrivateKey(ep.PrivateKey, ep.Passphrase);
  if (!parsed) {
    return utils::Error{"ssh: the private key for " + who +
                        " cannot be read: " + parsed.Failure().Text};
  }
  const KeyPtr& key = *parsed;
  if (ssh_userauth_publickey(session, nullptr, key.get()) != SSH_AUTH_SUCCESS) {
    return utils::Error{"ssh: unable to authenticate as " + who +
                        " with the private key: " + ssh_get_error(session)};
  }
  return {};
}

}  // namespace machine
