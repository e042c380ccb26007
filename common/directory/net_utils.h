#pragma once
// Directory questions of one credential check, over the machine's default
// directory (the OpenLDAP client defaults: ldap.conf, $LDAPURI, ...).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/account/account.h"

typedef struct ldap LDAP;

namespace quorin {

// A directory query failed (or there is no directory connection at all). Carries
// nothing: the caller only learns that the directory could not answer.
struct LdapError {};

// Every wait on the directory ends after this long.
inline constexpr int kDirectoryTimeoutSeconds = 10;

// A value made safe for a search filter: "*", "(", ")", "\", NUL and every byte
// outside ASCII become "\xx", so a value can only ever match itself.
std::string EscapeFilterValue(std::string_view value);

// One directory connection (protocol 3, a SASL bind with the mechanism the
// defaults name, else anonymous), closed on destruction. It is opened when first
// needed, so a check that never asks the directory never waits for it. Without a
// directory the handle stays empty and every query raises LdapError.
// A user or group listed from a domain of the directory.
struct DirectoryAccount {
  std::string domain;   // the domain's NetBIOS name
  std::string account;  // cn
  std::string sid;      // "S-1-5-21-..."; empty when the entry has no readable objectSid
  bool group = false;
};

class CNetUtils {
 public:
  CNetUtils();
  virtual ~CNetUtils();
  CNetUtils(const CNetUtils&) = delete;
  CNetUtils& operator=(const CNetUtils&) = delete;

  bool Connected() { return handle() != nullptr; }

  // The user behind a login ("DOMAIN\user" or a plain name, which belongs to
  // this machine's workgroup). The entry's domain is the naming context of the
  // user's domain. Raises only when the domain cannot be looked up.
  std::optional<AccessEntry> LookupUserInDirectory(std::string_view login);
  // The naming context of the domain with this NetBIOS name; empty when the
  // directory knows no such domain.
  std::string FindNamingContext(std::string_view domain);
  // The distinguished name of a user; `domain` is a NetBIOS name, or a naming
  // context already found (a distinguished name).
  std::optional<std::string> FindUserDn(std::string_view domain, std::string_view account);
  // True when userDn is a direct member of the group; nested groups are not
  // followed.
  bool IsGroupMember(std::string_view userDn, std::string_view domain, std::string_view group);
  bool IsUserInGroup(const AccessEntry& user, const AccessEntry& group);

  // NetBIOS names of every domain the configuration naming context lists, in the
  // order found. Raises LdapError when the directory cannot be searched.
  std::vector<std::string> ListDomains();
  // Groups of a domain, without the system's own (groupType bit 0). Raises LdapError.
  std::vector<DirectoryAccount> ListDomainGroups(std::string_view domain);
  // Normal user accounts of a domain; none when the search fails.
  std::vector<DirectoryAccount> ListDomainUsers(std::string_view domain);
  // The account with this SID in any listed domain; nothing when none has it.
  // Raises LdapError when the directory cannot be searched.
  std::optional<DirectoryAccount> LookupSid(std::string_view sidText);
  // A user, else a group, by name in a domain; nothing when it has neither.
  std::optional<DirectoryAccount> LookupName(std::string_view domain, std::string_view name);

 private:
  // (NetBIOS name, naming context) of every crossRef under the configuration context.
  std::vector<std::pair<std::string, std::string>> crossRefs();
  std::vector<DirectoryAccount> listAccounts(std::string_view domain, const std::string& filter, bool groups);
  // The root entry's configurationNamingContext; raises LdapError without one.
  std::string configurationContext();
  // The search base for a domain given either way.
  std::string domainBase(std::string_view domain);
  // The connection, opened on the first call.
  LDAP* handle();
  LDAP* ld_ = nullptr;
  bool opened_ = false;
};

// True when a directory is configured and its root entry answers within
// timeoutMs with a configuration naming context: the machine is then taken as a
// domain member.
bool DirectoryAnswers(int timeoutMs);

// Runs DirectoryAnswers on a thread of its own and waits for it at most
// timeoutMs; record gets the answer whenever it comes, even after the wait ended.
void ProbeDirectory(int timeoutMs, std::function<void(bool)> record);

}  // namespace quorin
