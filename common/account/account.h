#pragma once
// Accounts of this machine as security identifiers.
//
// Users and groups come from NSS (getpwnam, getgrgid, ...), so directory accounts
// that NSS knows resolve too. Their identifiers follow Samba's convention: user
// S-1-22-1-<uid>, group S-1-22-2-<gid>; S-1-5-11 is "Authenticated Users" of the
// domain "NT AUTHORITY".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sid/sid.h"

namespace quorin {

// One resolved account: an access list entry or the user who logs in. sidText
// starts with the letter "A" (user) or "B" (group).
struct AccessEntry {
  std::string domain;
  std::string account;
  std::string sidText;
};

enum class AccountKind { User, Group, WellKnownGroup };

struct AccountInfo {
  std::string name;    // without the domain
  std::string domain;  // "NT AUTHORITY", "BUILTIN", or the account's own domain
  Sid sid;
  AccountKind kind = AccountKind::User;
};

// The account behind a name: a plain name, one qualified by its domain with a
// backslash, or a user principal name (user@realm) that NSS knows. Users are
// tried before groups of the same name.
std::optional<AccountInfo> LookupAccountName(std::string_view name);
// The account behind an identifier, through NSS.
std::optional<AccountInfo> LookupAccountSid(const Sid& sid);

struct SidTextResult {
  int result = -1;  // 0 found, -1 unknown name, -2 invalid identifier
  std::string sidText;
  std::string domain;
};
SidTextResult AccountNameToSidText(std::string_view name);

// The short host name in upper case.
std::string ComputerName();
// "workgroup" of smb.conf when set, else the first label of the host's DNS
// domain in upper case, else "WORKGROUP".
std::string Workgroup();
// The same rule over the text of smb.conf and the host's full name.
std::string WorkgroupFrom(std::string_view smbConf, std::string_view fqdn);

// Every user, then every group, that NSS enumerates (for pickers).
std::vector<AccountInfo> ListAccounts();

// Set once at start when a directory answers; accounts that NSS knows then
// belong to the workgroup's domain instead of this computer.
void SetDomainMember(bool member);
bool IsDomainMember();

}  // namespace quorin
