// The credential check by pool mode; the account check itself runs under cwrap in tests/auth.
#include <gtest/gtest.h>

#include <cstring>

#include "server/auth/auth.h"

namespace quorin {
namespace {

TEST(CheckCredentialsTest, ByMode) {
  struct Case {
    int mode;
    const char* poolPassword;
    const char* login;
    const char* password;
    int expected;
  };
  const Case cases[] = {
      {3, "secret", "anyone", "secret", 1},
      {3, "secret", "", "secret", 1},  // the login is ignored
      {3, "", "x", "", 0},             // an empty pool password admits nobody
      {3, "", "x", "anything", 0},
      {3, "secret", "x", "Secret", 0},
      {3, "secret", "x", "secret2", 0},
      {3, "secret", "x", "secre", 0},
      {1, "secret", "x", "secret", 0},  // retired mode: nobody passes
      {2, "secret", "", "secret", 0},  // an empty login fails before any account lookup
      {7, "secret", "x", "secret", 0},
  };
  for (const auto& k : cases) {
    PoolRecord pool;
    std::memset(&pool, 0, sizeof pool);
    pool.Auth = PoolAuth(k.mode);
    SetField(pool.Psw, k.poolPassword);
    EXPECT_EQ(CheckCredentials(pool, k.login, k.password), k.expected)
        << "mode " << k.mode << " password '" << k.password << "'";
  }
}

TEST(AuthManagerTest, GrantsEveryPortCountingCalls) {
  AuthManager auth;
  EXPECT_EQ(auth.GrantPort("COM1"), 0);
  EXPECT_EQ(auth.GrantPort("COM2"), 1);
  for (int i = 0; i < 3; ++i) EXPECT_GE(auth.GrantPort("COM1"), 0);
}

}  // namespace
}  // namespace quorin
