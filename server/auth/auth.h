#pragma once
// Port authorisation and the credential check a pool asks for.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/account/account.h"
#include "common/config/pool.h"
#include "common/directory/net_utils.h"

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
// admits nobody). Mode 2 admits an account that the pool's access list admits
// and whose password the system accepts; it raises LdapError when a group entry
// needs the directory and the directory cannot answer. Mode 1 (retired) and
// unknown modes always fail.
int CheckCredentials(const PoolRecord& pool, std::string_view login, std::string_view password);

// The user behind a login, resolved on this machine: domain (this computer's
// name for "BUILTIN"), the login as typed, "A" and the SID text.
std::optional<AccessEntry> LookupUserLocally(std::string_view login);

// The entries of an access list ("A<sid>" users, "B<sid>" groups, ";" between
// them) that this machine resolves, in list order; anything else is skipped.
std::vector<AccessEntry> LoadAccessList(std::string_view text);

// First the user entries and "AS-1-5-11" by SID text, then the groups by direct
// membership in the directory. Raises LdapError when the directory cannot answer.
bool IsUserAllowed(const AccessEntry& user, const std::vector<AccessEntry>& entries, CNetUtils& directory);

// PAM service that checks passwords.
inline constexpr const char* kPamService = "quorinsvc";
// Text of /etc/pam.d/quorinsvc as installed.
std::string PamServiceFileText();

// True when PAM accepts the password and the account. "DOMAIN\user" is checked
// as "user"; any other login goes as typed.
bool VerifyPassword(std::string_view login, std::string_view password);

// Asks, on its own thread and for at most 2 s, whether a directory answers, and
// records the answer as the domain member flag.
void ProbeDomainMember();

// Compares two texts in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace quorin
