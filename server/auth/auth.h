#pragma once
// Port authorisation and the credential check a pool asks for.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "common/config/pool.h"

namespace quorin {

// Consulted before a connection takes a COM port; a negative answer refuses it.
class PortAuth {
 public:
  virtual ~PortAuth() = default;
  virtual int GrantPort(std::string_view portName) = 0;
  virtual void ReleasePort(std::string_view portName) = 0;
};

// Grants every port; the answer is the running count of calls (0 on the first),
// kept non-negative.
class AuthManager : public PortAuth {
 public:
  int GrantPort(std::string_view portName) override;
  void ReleasePort(std::string_view portName) override;

 private:
  std::atomic<int32_t> calls_{0};
};

// Checks a login against the pool's authentication mode. 1 passes, 0 fails.
// Mode 3 compares the password with the pool password (an empty pool password
// admits nobody); mode 2 (account on the
// pool's access list) fails every check until the account check is built;
// mode 1 (retired) and unknown modes always fail.
int CheckCredentials(const PoolRecord& pool, std::string_view login, std::string_view password);

// Compares two texts in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace quorin
