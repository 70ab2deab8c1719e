/*
 * Encrypts texts under one 32-byte key and keeps that key in guarded memory. A key comes from a
 * data directory (created there when absent), from a configured file that must already exist, or
 * from raw bytes; each path initialises libsodium before building the box, and Seal and Open rely
 * on that. A sealed value is the prefix, a key fingerprint, a colon, then base64 of nonce,
 * ciphertext and tag. Open checks the fingerprint before decrypting, and text without the prefix
 * passes through unchanged. A process-wide default box is held at the end.
 */
#include "base/utils/secret_box.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/utils/unique_fd.h"

namespace utils {

// The key in memory that libsodium guards (no swap, guard pages) and wipes on free.
struct SecretBox::Key {
  unsigned char* bytes = nullptr;
  Key() {
    bytes = static_cast<unsigned char*>(sodium_malloc(kKeyBytes));
    if (bytes == nullptr) throw std::bad_alloc();
  }
  ~Key() { sodium_free(bytes); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

namespace {

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kFingerprintHex = 8;
constexpr int kB64 = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

void EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

std::string SysError(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// A text that held key material: wiped before its memory goes back.
struct WipedString {
  std::string text;
  ~WipedString() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
  }
};

// The first 8 hex digits (4 bytes) of a hash of the key. It names the key inside sealed values and
// error messages without showing key bytes; it is a label for telling keys apart, not a proof that
// they match.
std::string KeyFingerprint(const unsigned char* key) {
  unsigned char hash[crypto_generichash_BYTES];
  crypto_generichash(hash, sizeof hash, key, SecretBox::kKeyBytes, nullptr, 0);
  char hex[sizeof hash * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return std::string(hex, kFingerprintHex);
}

// Tries mkdir first and looks at the path only on EEXIST, so a directory made by another process
// in between is accepted. Missing parent directories are not created and give an error.
Err MakeDataDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return Error{SysError("cannot create data directory", dir, errno)};
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error{SysError("cannot read", dir, errno)};
  if (!S_ISDIR(st.st_mode)) return Error{"data directory " + dir + " is not a directory"};
  return {};
}

// write may take fewer bytes than asked, so the loop moves on by what was taken; a call
// interrupted by a signal is repeated with nothing skipped.
Err WriteAll(int fd, const std::string& path, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{SysError("cannot write", path, errno)};
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Writes a new random key under a temporary name and links it into place, so a reader
// never sees half a key and two processes starting together agree on one. Returns
// false (and no error) when another process linked its key first.
Result<bool> WriteNewKeyFile(const std::string& path) {
  WipedString hex;
  {
    unsigned char raw[SecretBox::kKeyBytes];
    randombytes_buf(raw, sizeof raw);
    // 64 digits plus one place for the NUL that sodium_bin2hex writes; that place becomes the
    // newline below, so the file has 65 bytes.
    hex.text.resize(SecretBox::kKeyBytes * 2 + 1);
    sodium_bin2hex(hex.text.data(), hex.text.size(), raw, sizeof raw);
    sodium_memzero(raw, sizeof raw);
    hex.text.back() = '\n';
  }
  // The temporary file sits beside the target because a hard link cannot cross file systems.
  std::string tmp = path + ".XXXXXX";
  const int raw = ::mkstemp(tmp.data());
  if (raw < 0) return Error{SysError("cannot create", tmp, errno)};
  UniqueFd fd(raw);
  auto fail = [&](Error e) -> Result<bool> {
    ::unlink(tmp.c_str());
    return e;
  };
  // mkstemp makes the file 0600 already; say so explicitly against odd umasks.
  if (::fchmod(fd.Get(), 0600) != 0) return fail(Error{SysError("cannot chmod", tmp, errno)});
  if (Err e = WriteAll(fd.Get(), tmp, hex.text.data(), hex.text.size())) return fail(*e);
  // Synced before the link, so the final name does not appear ahead of the key's contents on disk.
  if (::fsync(fd.Get()) != 0) return fail(Error{SysError("cannot sync", tmp, errno)});
  // link refuses an existing target with EEXIST, where rename would replace it and make values
  // sealed under the earlier key unreadable.
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Saved now because the unlink that follows may change errno.
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return true;
  if (linkErr == EEXIST) return false;
  return Error{SysError("cannot create key file", path, linkErr)};
}

Result<std::unique_ptr<SecretBox::Key>> ReadKey(const UniqueFd& fd, const std::string& path) {
  WipedString text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{SysError("cannot read key file", path, errno)};
    }
    if (n == 0) break;
    text.text.append(buf, static_cast<std::size_t>(n));
    // Bounds the memory spent on a wrong file. Text this long falls to the length check below
    // unless it is nearly all trailing blanks.
    if (text.text.size() > 4096) break;
  }
  sodium_memzero(buf, sizeof buf);
  std::string_view hex = text.text;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) {
    hex.remove_suffix(1);
  }
  auto key = std::make_unique<SecretBox::Key>();
  std::size_t got = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_hex2bin stops at the first non-hex character and still returns 0.
  // The check on got is therefore what rejects 64 characters with a stray letter: a 'z' at
  // position 10 yields 5 bytes, not 32.
  if (hex.size() != SecretBox::kKeyBytes * 2 ||
      sodium_hex2bin(key->bytes, SecretBox::kKeyBytes, hex.data(), hex.size(), nullptr, &got,
                     &end) != 0 ||
      got != SecretBox::kKeyBytes) {
    return Error{"key file " + path + " does not hold a key of 64 hex digits"};
  }
  return key;
}

Result<std::unique_ptr<SecretBox::Key>> ReadKeyFile(const std::string& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return Error{SysError("cannot open key file", path, errno)};
  return ReadKey(UniqueFd(raw), path);
}

// A key file named by the configuration is shared by every replica: it is never made
// here, and one that others could read would leak every stored secret.
Result<std::unique_ptr<SecretBox::Key>> ReadConfiguredKeyFile(const std::string& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) {
    if (errno == ENOENT) return Error{"key file " + path + " does not exist"};
    return Error{SysError("cannot open key file", path, errno)};
  }
  UniqueFd fd(raw);
  struct stat st {};
  // Type and mode are read from the open descriptor, so they describe the very file that ReadKey
  // reads, even if the path is replaced meanwhile.
  if (::fstat(fd.Get(), &st) != 0) return Error{SysError("cannot read key file", path, errno)};
  if (!S_ISREG(st.st_mode)) return Error{"key file " + path + " is not a regular file"};
  // Any permission bit for group or others refuses the file: 0640 & 077 is 040, while 0600 and
  // 0400 give 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error{"key file " + path + " is open to group or others (mode " + mode +
                 "); allow its owner only (chmod 600)"};
  }
  return ReadKey(fd, path);
}

}  // namespace

SecretBox::SecretBox(std::unique_ptr<Key> key, bool generated, std::string keyFile)
    : key_(std::move(key)), generated_(generated), keyFile_(std::move(keyFile)) {
  fingerprint_ = KeyFingerprint(key_->bytes);
  // The key must be filled in before construction: from here on a write to its page faults.
  // Sealing and opening only read it.
  sodium_mprotect_readonly(key_->bytes);
}

SecretBox::~SecretBox() {
  // sodium_free wipes the page; it needs it writable again.
  if (key_) sodium_mprotect_readwrite(key_->bytes);
}

Result<std::shared_ptr<const SecretBox>> SecretBox::Load(const std::string& dataDir) {
  EnsureSodium();
  const std::string dir = dataDir.empty() ? std::string(".") : dataDir;
  if (Err e = MakeDataDir(dir)) return *e;
  const std::string path = dir + "/" + std::string(kKeyFileName);
  bool generated = false;
  if (::access(path.c_str(), F_OK) != 0) {
    // Only a missing file leads to a new key. Other failures are reported, since a fresh key could
    // not open values sealed before.
    if (errno != ENOENT) return Error{SysError("cannot read key file", path, errno)};
    auto made = WriteNewKeyFile(path);
    if (!made) return made.Failure();
    // False when another process linked its key first. The read below then picks up that key, so
    // both processes use the same one.
    generated = *made;
  }
  auto key = ReadKeyFile(path);
  if (!key) return key.Failure();
  return std::shared_ptr<const SecretBox>(new SecretBox(std::move(*key), generated, path));
}

Result<std::shared_ptr<const SecretBox>> SecretBox::LoadFile(const std::string& path) {
  EnsureSodium();
  auto key = ReadConfiguredKeyFile(path);
  if (!key) return key.Failure();
  return std::shared_ptr<const SecretBox>(new SecretBox(std::move(*key), false, path));
}

Err SecretBox::CreateKeyFile(const std::string& path) {
  EnsureSodium();
  auto made = WriteNewKeyFile(path);
  if (!made) return made.Failure();
  // Losing to an existing file is an error here, unlike in Load, because the caller asked for a
  // new key.
  if (!*made) return Error{"key file " + path + " already exists"};
  return {};
}

Result<std::shared_ptr<const SecretBox>> SecretBox::FromKey(std::string_view bytes) {
  EnsureSodium();
  // Raw bytes, not hex digits: a 64-character hex text is refused.
  if (bytes.size() != kKeyBytes) return Error{"a secret key has 32 bytes"};
  auto key = std::make_unique<Key>();
  std::memcpy(key->bytes, bytes.data(), kKeyBytes);
  return std::shared_ptr<const SecretBox>(new SecretBox(std::move(key), false, {}));
}

bool SecretBox::IsSealed(std::string_view stored) {
  return stored.starts_with(kPrefix);
}

Result<std::string> SecretBox::Seal(std::string_view secret) const {
  // An empty secret stays empty, with no prefix, nonce or tag.
  if (secret.empty()) return std::string();
  const std::string head = std::string(kPrefix) + fingerprint_ + ":";
  // Laid out as nonce, ciphertext, tag: a 10-byte secret takes 24 + 10 + 16 = 50 bytes, which
  // become 67 base64 characters.
  std::string sealed(kNonceBytes + secret.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // A fresh nonce for each call, so sealing the same secret twice gives different texts. At 24
  // bytes, random choice makes a repeat negligible.
  randombytes_buf(out, kNonceBytes);
  unsigned long long len = 0;
  // The head is authenticated but not encrypted, so changing the prefix or fingerprint of a stored
  // value makes Open fail.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
      reinterpret_cast<const unsigned char*>(head.data()), head.size(), nullptr, out, key_->bytes);
  std::string b64(sodium_base64_ENCODED_LEN(sealed.size(), kB64), '\0');
  sodium_bin2base64(b64.data(), b64.size(), out, sealed.size(), kB64);
  b64.resize(b64.size() - 1);  // the terminating NUL
  return head + b64;
}

Result<std::string> SecretBox::Open(std::string_view stored) const {
  if (!IsSealed(stored)) return std::string(stored);
  std::string_view rest = stored.substr(kPrefix.size());
  const auto colon = rest.find(':');
  // The colon must stand right after 8 characters; a missing one gives npos and fails here too.
  if (colon != kFingerprintHex) return Error{"malformed encrypted value: no key fingerprint"};
  const std::string_view fp = rest.substr(0, colon);
  // Compared before decrypting so that a changed key is reported as such, not as damaged data.
  if (fp != fingerprint_) {
    return Error{"encrypted with another key (value's key " + std::string(fp) + ", current key " +
                 fingerprint_ + ")"};
  }
  const std::string_view b64 = rest.substr(colon + 1);
  // Decoded bytes are fewer than the base64 characters, so the text's own length is room enough.
  std::string sealed(b64.size(), '\0');
  std::size_t binLen = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(sealed.data()), sealed.size(), b64.data(),
                        b64.size(), nullptr, &binLen, nullptr, kB64) != 0 ||
      binLen < kNonceBytes + kTagBytes) {
    return Error{"malformed encrypted value: bad encoding"};
  }
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  // Must match byte for byte the head that Seal authenticated, colon included, so it is cut from
  // the stored text itself.
  const std::string_view head = stored.substr(0, kPrefix.size() + kFingerprintHex + 1);
  std::string plain(binLen - kNonceBytes - kTagBytes, '\0');
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr, in + kNonceBytes,
          binLen - kNonceBytes, reinterpret_cast<const unsigned char*>(head.data()), head.size(),
          in, key_->bytes) != 0) {
    return Error{"encrypted value does not authenticate: altered or damaged"};
  }
  plain.resize(len);
  return plain;
}

namespace {
// A function-local static is built on first use, so other files' static initialisers may call this
// in any order.
std::shared_ptr<const SecretBox>& DefaultBox() {
  static std::shared_ptr<const SecretBox> box;
  return box;
}
}  // namespace

// Call this before starting threads that use the default: the slot is replaced without a lock, and
// DefaultSecretBox returns a reference to that same slot.
void SetDefaultSecretBox(std::shared_ptr<const SecretBox> box) {
  DefaultBox() = std::move(box);
}

const std::shared_ptr<const SecretBox>& DefaultSecretBox() {
  return DefaultBox();
}

Result<std::string> OpenStoredSecret(std::string_view stored, const SecretBox* box,
                                     std::string_view noKey, std::string_view unreadable) {
  // Checked before the box, so plain values can be read with no key configured; noKey is the error
  // only for a sealed value.
  if (!SecretBox::IsSealed(stored)) return std::string(stored);
  if (!box) return Error{std::string(noKey)};
  auto opened = box->Open(stored);
  if (!opened) return Error{std::string(unreadable) + ": " + opened.Failure().Text};
  return std::move(*opened);
}

}  // namespace utils
