#include "server/auth/auth.h"

namespace quorin {

int AuthManager::GrantPort(std::string_view) {
  // The running count never turns negative, which would read as a refusal after
  // 2^31 connections.
  return calls_.fetch_add(1) & 0x7fffffff;
}

void AuthManager::ReleasePort(std::string_view) {}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Walk the longer text fully so the time does not reveal where they differ.
  size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

int CheckCredentials(const PoolRecord& pool, std::string_view login, std::string_view password) {
  switch (pool.Auth.Mode()) {
    case AuthMode::kPoolPassword:
      // A pool password that is empty (never set, or stored protected and unreadable on
      // this machine) admits nobody rather than everybody.
      if (FieldView(pool.Psw).empty()) return 0;
      return ConstantTimeEquals(password, FieldView(pool.Psw)) ? 1 : 0;
    case AuthMode::kAccount: {
      if (login.empty()) return 0;
      CNetUtils directory;
      std::optional<AccessEntry> user;
      if (IsDomainMember() && directory.Connected()) user = directory.LookupUserInDirectory(login);
      if (!user) user = LookupUserLocally(login);
      if (!user) return 0;
      const std::vector<AccessEntry> entries = LoadAccessList(FieldView(pool.AccessSID));
      if (!IsUserAllowed(*user, entries, directory)) return 0;
      return VerifyPassword(login, password) ? 1 : 0;
    }
    case AuthMode::kNone:
    case AuthMode::kNobody:
      return 0;
  }
  return 0;
}

}  // namespace quorin
