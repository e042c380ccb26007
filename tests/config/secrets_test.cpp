#include "common/config/secrets.h"

#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace quorin {
namespace {

using testing::ReadText;
using testing::TempFolders;
using testing::WriteText;

TEST(Secrets, RoundTripInStoredForm) {
  TempFolders dirs;
  for (std::string plain : {std::string("s3cret"), std::string(), std::string(200, 'x'),
                            std::string("with\0zero", 9), std::string("\xFF\x01 bytes")}) {
    std::string stored = ProtectSecret(plain);
    ASSERT_EQ(stored.rfind("QP1:", 0), 0u);
    std::string hex = stored.substr(4);
    EXPECT_EQ(hex.size(), 2 * (12 + plain.size() + 16));
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(UnprotectSecret(stored), plain);
  }
  // A fresh nonce every time: the same secret never gives the same text.
  EXPECT_NE(ProtectSecret("same"), ProtectSecret("same"));
}

TEST(Secrets, PlainValuesPassThrough) {
  TempFolders dirs;
  for (const char* plain : {"password", "", "qp1:lowercase prefix", "QP1"})
    EXPECT_EQ(UnprotectSecret(plain), plain);
  // Reading plain values never needs (or makes) a key.
  EXPECT_FALSE(std::filesystem::exists(MachineKeyPath()));
}

TEST(Secrets, DamagedOrForeignValuesDoNotDecrypt) {
  TempFolders dirs;
  const std::string stored = ProtectSecret("pool password");
  ASSERT_FALSE(stored.empty());
  auto flip = [&](size_t pos) {
    std::string s = stored;
    s[pos] = s[pos] == '0' ? '1' : '0';
    return s;
  };
  const std::string cases[] = {
      flip(4),                       // nonce
      flip(4 + 24 + 2),              // ciphertext
      flip(stored.size() - 1),       // tag
      stored.substr(0, stored.size() - 2),  // tag cut short
      stored.substr(0, 4 + 2 * 27),  // shorter than nonce and tag
      stored + "0",                  // odd number of digits
      stored.substr(0, 10) + "ZZ" + stored.substr(12),
      "QP1:",
  };
  for (const std::string& s : cases) EXPECT_EQ(UnprotectSecret(s), std::nullopt) << s;

  // Another machine's key (the key file replaced): the value no longer opens.
  ASSERT_EQ(::unlink(MachineKeyPath().c_str()), 0);
  ASSERT_FALSE(ProtectSecret("new key").empty());
  EXPECT_EQ(UnprotectSecret(stored), std::nullopt);

  // A damaged key file is neither used nor replaced.
  WriteText(MachineKeyPath(), "short");
  EXPECT_EQ(ProtectSecret("x"), "");
  EXPECT_EQ(UnprotectSecret(stored), std::nullopt);
  EXPECT_EQ(ReadText(MachineKeyPath()), "short");
}

TEST(Secrets, NoKeyMeansNoPlainText) {
  TempFolders dirs;
  const std::string stored = ProtectSecret("abc");
  ASSERT_EQ(::unlink(MachineKeyPath().c_str()), 0);
  // Reading never creates a key.
  EXPECT_EQ(UnprotectSecret(stored), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(MachineKeyPath()));
}

TEST(Secrets, MachineKeyFile) {
  TempFolders dirs;
  ASSERT_FALSE(ProtectSecret("x").empty());
  struct stat st {};
  ASSERT_EQ(::lstat(MachineKeyPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 32);
  if (struct group* g = ::getgrnam("quorin"); g != nullptr && ::geteuid() == 0) {
    EXPECT_EQ(st.st_gid, g->gr_gid);
  }
  // Only the key remains: no temporary files.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dirs.data())) (void)e, ++files;
  EXPECT_EQ(files, 1u);
}

TEST(Secrets, KeyCreatedOnceWhenManyRace) {
  TempFolders dirs;
  constexpr int kThreads = 8;
  std::vector<std::string> stored(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&stored, i] { stored[i] = ProtectSecret("secret " + std::to_string(i)); });
  }
  // Every writer used the one key that stayed.
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(UnprotectSecret(stored[i]), "secret " + std::to_string(i));
}

}  // namespace
}  // namespace quorin
