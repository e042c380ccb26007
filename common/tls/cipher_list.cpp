// Cipher string, TLS 1.3 suites that follow from it, and the stored certificate password.
#include "common/tls/cipher_list.h"

#include "common/tls/cssl.h"

namespace quorin {
namespace {

// Scrambling key of the stored certificate password. The monitor and the server share it;
// only the first 23 characters are ever used.
constexpr char kPasswordKey[] =
    "Vw.-t5ess4_,zGrI;![&9k8PB!9cT;M:aO@Joh9$GT;kgsU|_1T}$UitVm^]n#[Ze0escoaa#3>qN.>)";
static_assert(sizeof(kPasswordKey) - 1 == 80);

constexpr std::size_t kMaxPasswordLength = 22;
constexpr std::size_t kMaxStoredDigits = 2 * (kMaxPasswordLength + 1);

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not the stored form
}

}  // namespace

std::string BuildCipherList(int minStrength, int maxStrength, int rc4, int des3, int camellia,
                            int chacha20, int aes) {
  std::string s = "!aNULL:!eNULL:@STRENGTH:";
  if (maxStrength > 1 && minStrength <= 2) s += "HIGH:-AES128:-CAMELLIA128:";
  if (maxStrength > 0 && minStrength < 2) s += "MEDIUM:AES128:-CAMELLIA128:";
  if (maxStrength >= 0 && minStrength <= 0) s += "LOW:EXPORT:";
  if (!rc4) s += "-RC4:";
  if (!des3) s += "-3DES:";
  if (!camellia) s += "-CAMELLIA:";
  if (!chacha20) s += "-CHACHA20:";
  if (!aes) s += "-AES:-AESGCM:";
  if (!chacha20 && !aes) s += "-tls1_3";
  return s;
}

std::string Tls13SuitesFor(std::string_view list) {
  // The classic cipher string does not reach the TLS 1.3 suites, so a family switched
  // off there would still be negotiated under TLS 1.3. Apply the same exclusions here.
  bool noAes = false, noChacha = false, noTls13 = false;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(':', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view word = list.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty() || (word[0] != '-' && word[0] != '!')) continue;
    word.remove_prefix(1);
    if (word == "AES" || word == "AESGCM") noAes = true;
    if (word == "CHACHA20") noChacha = true;
    if (word == "tls1_3") noTls13 = true;
  }
  if (noTls13) return "";
  std::string suites;
  auto add = [&suites](const char* name) {
    if (!suites.empty()) suites += ':';
    suites += name;
  };
  if (!noAes) add("TLS_AES_256_GCM_SHA384");
  if (!noChacha) add("TLS_CHACHA20_POLY1305_SHA256");
  if (!noAes) add("TLS_AES_128_GCM_SHA256");
  return suites;
}

std::string DecodeCertificatePassword(std::string_view stored) {
  if (stored.empty() || stored.size() > kMaxStoredDigits || stored.size() % 2 != 0) {
    return kDefaultCertificatePassword;
  }
  for (char c : stored) {
    if (hexDigit(c) < 0) return kDefaultCertificatePassword;
  }
  std::string password;
  for (std::size_t i = 0; i < stored.size() / 2; ++i) {
    const int byte = ((hexDigit(stored[2 * i]) << 4) | hexDigit(stored[2 * i + 1])) ^
                     static_cast<unsigned char>(kPasswordKey[i]);
    if (byte == 0) break;
    password.push_back(static_cast<char>(byte));
  }
  return password;
}

std::string EncodeCertificatePassword(std::string_view password) {
  if (password.size() > kMaxPasswordLength) return {};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string stored;
  stored.reserve(2 * (password.size() + 1));
  for (std::size_t i = 0; i <= password.size(); ++i) {
    const unsigned char plain = i < password.size() ? static_cast<unsigned char>(password[i]) : 0;
    const unsigned char byte = plain ^ static_cast<unsigned char>(kPasswordKey[i]);
    stored.push_back(kDigits[byte >> 4]);
    stored.push_back(kDigits[byte & 0x0F]);
  }
  return stored;
}

}  // namespace quorin
