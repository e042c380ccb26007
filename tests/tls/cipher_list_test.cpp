// Cipher string, the ciphers it selects, and the stored certificate password.
#include "common/tls/cipher_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "common/tls/cssl.h"

namespace quorin {
namespace {

// minS and maxS bound the strength classes taken: 2 stands for HIGH, 1 for MEDIUM, 0 for LOW and
// EXPORT. The other numbers are family switches, where 0 appends the words that exclude the
// family.
struct CipherCase {
  const char* name;
  int minS, maxS, rc4, des3, cam, cha, aes;
  const char* expected;
};

class BuildCipherListTest : public ::testing::TestWithParam<CipherCase> {};

TEST_P(BuildCipherListTest, BuildsExactString) {
  const CipherCase& c = GetParam();
  EXPECT_EQ(BuildCipherList(c.minS, c.maxS, c.rc4, c.des3, c.cam, c.cha, c.aes), c.expected);
}

// Order matters to OpenSSL, which reads the list from left to right: -AES128 after HIGH takes
// those ciphers out, and AES128 after MEDIUM puts them back, so AES-128 ranks as medium. A word
// with "!" bars its ciphers for good, while "-" lets a later word add them again. With minS 2 and
// maxS 0 no class lies in the range and exclusions are all that is left.
INSTANTIATE_TEST_SUITE_P(
    Settings, BuildCipherListTest,
    ::testing::Values(
        CipherCase{"ServerDefaults", 0, 2, 0, 0, 1, 1, 1,
                   "!aNULL:!eNULL:@STRENGTH:HIGH:-AES128:-CAMELLIA128:MEDIUM:AES128:"
                   "-CAMELLIA128:LOW:EXPORT:-RC4:-3DES:"},
        CipherCase{"EverythingAllowed", 0, 2, 1, 1, 1, 1, 1,
                   "!aNULL:!eNULL:@STRENGTH:HIGH:-AES128:-CAMELLIA128:MEDIUM:AES128:"
                   "-CAMELLIA128:LOW:EXPORT:"},
        CipherCase{"HighOnly", 2, 2, 0, 0, 1, 1, 1,
                   "!aNULL:!eNULL:@STRENGTH:HIGH:-AES128:-CAMELLIA128:-RC4:-3DES:"},
        CipherCase{"MediumOnly", 1, 1, 1, 1, 1, 1, 1,
                   "!aNULL:!eNULL:@STRENGTH:MEDIUM:AES128:-CAMELLIA128:"},
        CipherCase{"LowOnly", 0, 0, 1, 1, 1, 1, 1, "!aNULL:!eNULL:@STRENGTH:LOW:EXPORT:"},
        CipherCase{"MinHighMaxLowHasNoSelector", 2, 0, 0, 0, 1, 1, 1,
                   "!aNULL:!eNULL:@STRENGTH:-RC4:-3DES:"},
        CipherCase{"AesAndChachaOffEndsWithTls13", 0, 2, 0, 0, 1, 0, 0,
                   "!aNULL:!eNULL:@STRENGTH:HIGH:-AES128:-CAMELLIA128:MEDIUM:AES128:"
                   "-CAMELLIA128:LOW:EXPORT:-RC4:-3DES:-CHACHA20:-AES:-AESGCM:-tls1_3"},
        CipherCase{"MonitorRestoreDefaults", 1, 1, 0, 0, 0, 1, 1,
                   "!aNULL:!eNULL:@STRENGTH:MEDIUM:AES128:-CAMELLIA128:-RC4:-3DES:-CAMELLIA:"},
        CipherCase{"OnlyAesOff", 2, 2, 1, 1, 1, 1, 0,
                   "!aNULL:!eNULL:@STRENGTH:HIGH:-AES128:-CAMELLIA128:-AES:-AESGCM:"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SuitesCase {
  const char* name;
  const char* list;
  const char* suites;
};

class Tls13SuitesTest : public ::testing::TestWithParam<SuitesCase> {};

TEST_P(Tls13SuitesTest, FollowFamilyExclusions) {
  // OpenSSL keeps the TLS 1.3 suites apart from the cipher list, so a word such as -AES has no
  // effect on them by itself. Tls13SuitesFor carries the exclusions over; an empty result means
  // that no TLS 1.3 suite is allowed.
  EXPECT_EQ(Tls13SuitesFor(GetParam().list), GetParam().suites);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, Tls13SuitesTest,
    ::testing::Values(
        SuitesCase{"AllFamilies", "HIGH:MEDIUM:-RC4:",
                   "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"},
        SuitesCase{"AesOff", "HIGH:-AES:-AESGCM:", "TLS_CHACHA20_POLY1305_SHA256"},
        SuitesCase{"ChachaOff", "HIGH:-CHACHA20:", "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"},
        SuitesCase{"BothOff", "HIGH:-CHACHA20:-AES:-AESGCM:-tls1_3", ""},
        // Only whole exclusion words count: AES128 and positive words change nothing.
        SuitesCase{"PartialWordsIgnored", "HIGH:-AES128:AES:CHACHA20:",
                   "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"}),
    [](const auto& info) { return std::string(info.param.name); });

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(ListCiphersTest, DefaultsSelectStrongCiphersOnly) {
  const auto names = ListCiphers(BuildCipherList(0, 2, 0, 0, 1, 1, 1));
  ASSERT_FALSE(names.empty());
  EXPECT_TRUE(contains(names, "TLS_AES_256_GCM_SHA384"));
  EXPECT_TRUE(contains(names, "ECDHE-RSA-AES256-GCM-SHA384"));
  for (const auto& n : names) {
    EXPECT_EQ(n.find("NULL"), std::string::npos) << n;
    EXPECT_EQ(n.find("RC4"), std::string::npos) << n;
    // OpenSSL names its triple-DES ciphers DES-CBC3, so a search for "3DES" would find nothing
    // even if one were selected.
    EXPECT_EQ(n.find("DES-CBC3"), std::string::npos) << n;
  }
}

TEST(ListCiphersTest, FamiliesSwitchedOffReachTls13Suites) {
  const auto names = ListCiphers(BuildCipherList(2, 2, 0, 0, 1, 1, 0));
  ASSERT_FALSE(names.empty());
  EXPECT_TRUE(contains(names, "TLS_CHACHA20_POLY1305_SHA256"));
  for (const auto& n : names) EXPECT_EQ(n.find("AES"), std::string::npos) << n;

  const auto neither = ListCiphers(BuildCipherList(2, 2, 0, 0, 1, 0, 0));
  ASSERT_FALSE(neither.empty());  // Camellia and ARIA remain
  for (const auto& n : neither) {
    // With start position 0, rfind can match at the beginning of the name and nowhere else.
    // OpenSSL's TLS 1.3 names begin with TLS_, those for older versions do not.
    EXPECT_EQ(n.rfind("TLS_", 0), std::string::npos) << n;
    EXPECT_EQ(n.find("CHACHA"), std::string::npos) << n;
  }
}

TEST(ListCiphersTest, NoSelectorOrEmptyListSelectsNothing) {
  // No word in this list excludes AES or ChaCha20, so Tls13SuitesFor alone would still offer
  // suites. The list must come out empty all the same when it selects no cipher.
  EXPECT_TRUE(ListCiphers(BuildCipherList(2, 0, 0, 0, 1, 1, 1)).empty());
  EXPECT_TRUE(ListCiphers("").empty());
  EXPECT_TRUE(ListCiphers("NOSUCHCIPHER").empty());
}

TEST(CertificatePasswordTest, RoundTripsUpTo22Characters) {
  for (const std::string& pw :
       std::vector<std::string>{"a", "qindralu", "Pass word!#;", std::string(22, 'x')}) {
    const std::string stored = EncodeCertificatePassword(pw);
    // Each character takes two hex digits, and so does the closing zero byte: one character gives
    // 4 digits, 22 give 46.
    EXPECT_EQ(stored.size(), 2 * (pw.size() + 1)) << pw;
    EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos) << stored;
    EXPECT_EQ(DecodeCertificatePassword(stored), pw);
  }
  EXPECT_EQ(EncodeCertificatePassword(std::string(22, 'z')).size(), 46u);
  // A password of 23 characters would need 48 digits. It is refused with an empty result and not
  // cut short.
  EXPECT_EQ(EncodeCertificatePassword(std::string(23, 'z')), "");
}

TEST(CertificatePasswordTest, ScramblesWithTheKey) {
  // The stored text must not show the password, and it ends with the scrambled zero byte.
  const std::string stored = EncodeCertificatePassword("aaaa");
  // Equal letters in the first two places must give different pairs, so the scrambling depends on
  // the position as well as on the letter.
  EXPECT_NE(stored.substr(0, 2), stored.substr(2, 2));
  EXPECT_NE(stored.substr(stored.size() - 2), "00");
}

struct DecodeCase {
  const char* name;
  std::string stored;
  std::string expected;
};

class DecodePasswordTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodePasswordTest, FallsBackToDefault) {
  // Malformed stored text does not report an error but yields the default password; the last three
  // cases are well-formed enough to yield their own text.
  EXPECT_EQ(DecodeCertificatePassword(GetParam().stored), GetParam().expected);
}

// The LowerCase case depends on the stored form of "secret" holding at least one digit from A to
// F; without one, lowering would change nothing. tolower gets an unsigned char because a negative
// value is undefined for it.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A stored text whose pairs are all valid but that has no scrambled zero byte.
std::string withoutTerminator(const std::string& pw) {
  const std::string stored = EncodeCertificatePassword(pw);
  // The last two digits are the pair of the scrambled zero byte.
  return stored.substr(0, stored.size() - 2);
}

// Each bad form breaks one rule: OddLength has 14 + 1 digits, NotHex swaps the first pair but
// keeps the length, and Over46Digits has 48 valid digits. StopsAtZeroByte holds three pairs for
// "ab" and its end, so the two pairs added behind them are not decoded.
INSTANTIATE_TEST_SUITE_P(
    StoredForms, DecodePasswordTest,
    ::testing::Values(
        DecodeCase{"Empty", "", "qindralu"},
        DecodeCase{"LowerCase", lower(EncodeCertificatePassword("secret")), "qindralu"},
        DecodeCase{"OddLength", EncodeCertificatePassword("secret") + "A", "qindralu"},
        DecodeCase{"NotHex", "G1" + EncodeCertificatePassword("s").substr(2), "qindralu"},
        DecodeCase{"Over46Digits", EncodeCertificatePassword(std::string(22, 'p')) + "00",
                   "qindralu"},
        DecodeCase{"Exactly46Digits", EncodeCertificatePassword(std::string(22, 'p')),
                   std::string(22, 'p')},
        DecodeCase{"StopsAtZeroByte", EncodeCertificatePassword("ab") + "0102", "ab"},
        DecodeCase{"NoZeroByteTakesAll", withoutTerminator("abc"), "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorin
