/*
 * Encrypts settings secrets with AES-256-GCM under a random 32-byte key kept in a file of the data
 * folder, and decrypts them again. ProtectSecret makes the key file when there is none;
 * UnprotectSecret only reads it. Both rely on the same layout of nonce, ciphertext and tag,
 * written as hex behind a prefix that tells protected values from plain ones. A failed step gives
 * an empty string or nullopt, with no further detail.
 */
#include "common/config/secrets.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/platform/paths.h"
#include "common/platform/files.h"
#include "common/platform/unique_fd.h"

namespace quorin {
namespace {

constexpr size_t kKeySize = 32;
// This is the default GCM nonce length in OpenSSL, so no call sets it; another size would need one
// in both directions.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Authenticated but not stored or encrypted. Both directions must feed the same bytes, so changing
// it makes existing protected values undecryptable.
constexpr std::string_view kAad = "QP1";

// Key bytes wiped when they go out of scope.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  // OPENSSL_cleanse rather than memset, which a compiler may drop for an object about to die.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Missing and bad are kept apart because only a missing key may lead to a new one.
enum class KeyRead { kOk, kMissing, kBad };

KeyRead readKey(const std::string& path, Key& key) {
  // With O_NOFOLLOW a symbolic link under this name fails to open and counts as kBad, not as
  // missing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return errno == ENOENT ? KeyRead::kMissing : KeyRead::kBad;
  // One byte more than a key, so a longer file shows up as 33 bytes read and is refused instead of
  // being cut to 32.
  unsigned char buf[kKeySize + 1];
  size_t got = 0;
  while (got < sizeof(buf)) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof(buf) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bool ok = got == kKeySize;
  if (ok) std::copy(buf, buf + kKeySize, key.bytes.begin());
  // Wiped whether or not the key was good, since the buffer may hold key bytes in both cases.
  OPENSSL_cleanse(buf, sizeof(buf));
  return ok ? KeyRead::kOk : KeyRead::kBad;
}

// Makes a new key file. The key is written complete into a private temporary file
// and then linked under its name, which fails when another process got there first:
// a reader never sees a half-written key and nobody replaces an existing one.
bool createKey(const std::string& path) {
  Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(kKeySize)) != 1) return false;
  std::string tmpl = path + ".XXXXXX";
  // mkostemp writes the chosen name into its argument, which therefore has to be a writable,
  // zero-terminated buffer. The name lies beside path because a hard link cannot cross file
  // systems.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));  // O_EXCL, mode 0600
  if (fd.get() < 0) return false;
  std::string tmp(name.data());
  bool ok = WriteAll(fd.get(), std::string_view(reinterpret_cast<const char*>(key.bytes.data()), kKeySize));
  if (ok) {
    // Group, mode and flush come before the link, so the key appears under its real name with its
    // final access and its bytes on disk.
    ok = ShareWithGroup(fd.get(), 0640) && ::fsync(fd.get()) == 0;
  }
  // EEXIST counts as success: another process has made the key, and loadKey reads that one.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0) ok = errno == EEXIST;
  ::unlink(tmp.c_str());
  return ok;
}

bool loadKey(bool create, Key& key) {
  const std::string path = MachineKeyPath();
  KeyRead r = readKey(path, key);
  if (r == KeyRead::kOk) return true;
  if (r == KeyRead::kBad || !create) return false;  // a damaged key is never replaced
  if (!CreateDataFolder() || !createKey(path)) return false;
  // Reads the file back instead of using the key just made, so processes that race here end up
  // with the same key.
  return readKey(path, key) == KeyRead::kOk;
}

std::string toHex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// Takes lower-case digits too, although toHex writes upper case.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool fromHex(std::string_view s, std::vector<unsigned char>& out) {
  if (s.size() % 2 != 0) return false;
  out.resize(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexDigit(s[2 * i]), lo = hexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

std::string MachineKeyPath() { return JoinPath(DataFolder(), "machine.key"); }

std::string ProtectSecret(std::string_view plain) {
  // Keeps the size well inside the int that the OpenSSL calls take.
  if (plain.size() > (1u << 20)) return {};
  Key key;
  if (!loadKey(true, key)) return {};
  // One buffer holds all three parts: a 5-byte secret takes 12 + 5 + 16 = 33 bytes, which is 66
  // hex digits after the prefix.
  std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
  unsigned char* nonce = out.data();
  unsigned char* ct = nonce + kNonceSize;
  unsigned char* tag = ct + plain.size();
  // GCM must not see the same nonce twice under one key, so each call draws a new one; equal
  // secrets thus give different texts.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return {};
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1)
    return {};
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return {};
  // The tag exists only after the final step, so this order matters.
  if (EVP_EncryptFinal_ex(ctx.get(), ct + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1)
    return {};
  return std::string(kProtectedPrefix) + toHex(out.data(), out.size());
}

std::optional<std::string> UnprotectSecret(std::string_view stored) {
  // A value without the prefix is returned as it stands, so a password typed into the file by hand
  // works.
  if (stored.substr(0, kProtectedPrefix.size()) != kProtectedPrefix) return std::string(stored);
  std::vector<unsigned char> raw;
  if (!fromHex(stored.substr(kProtectedPrefix.size()), raw) || raw.size() < kNonceSize + kTagSize)
    return std::nullopt;
  Key key;
  // No key is created here, since a new one could not decrypt an existing value.
  if (!loadKey(false, key)) return std::nullopt;
  const unsigned char* nonce = raw.data();
  const unsigned char* ct = nonce + kNonceSize;
  // Cannot wrap: raw was checked to hold at least 28 bytes. Exactly 28 means an empty secret.
  size_t ctLen = raw.size() - kNonceSize - kTagSize;
  unsigned char* tag = raw.data() + kNonceSize + ctLen;
  std::string plain(ctLen, '\0');
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag must be set before the final call, which does the comparison. Until that succeeds, the
  // bytes in plain are unverified and must not be used.
  bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) == 1 &&
      (ctLen == 0 || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()),
                                       &len, ct, static_cast<int>(ctLen)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + ctLen, &len) ==
          1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace quorin
