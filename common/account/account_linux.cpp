/*
 * Turns account names and identifiers into AccountInfo records through NSS, and works out the
 * computer and workgroup names that serve as their domains. Lookups by name pass through
 * byNssName, while lookups by identifier take the uid or gid out of the identifier; in both,
 * splitQualified takes the domain from the NSS name or falls back to defaultDomain. That fallback
 * reads the domain member flag on every call, so SetDomainMember has to run before the first
 * lookup whose domain matters. The workgroup name, in contrast, is computed once and kept for the
 * life of the process.
 */
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>

#include "common/account/account.h"
#include "common/platform/files.h"

namespace quorin {
namespace {

std::atomic<bool> g_domainMember{false};

constexpr std::string_view kNtAuthority = "NT AUTHORITY";
constexpr std::string_view kAuthenticatedUsers = "Authenticated Users";

bool equalsNoCase(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal gets no end for b and would read past a shorter
  // one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  // Once a first non-blank character exists, the search from the end must find one too, so only b
  // needs the npos test. The set includes \r, so lines with CRLF endings come out clean.
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The domain that NSS accounts without a domain part belong to.
std::string defaultDomain() { return IsDomainMember() ? Workgroup() : ComputerName(); }

// Splits "DOMAIN\name" as winbind spells directory accounts.
void splitQualified(const std::string& full, AccountInfo& info) {
  size_t slash = full.find('\\');
  // "CORP\ann" gives domain CORP and name ann. A backslash in first place names no domain, so such
  // a name is kept whole under the default domain.
  if (slash != std::string::npos && slash > 0) {
    info.domain = full.substr(0, slash);
    info.name = full.substr(slash + 1);
  } else {
    info.domain = defaultDomain();
    info.name = full;
  }
}

// The reentrant NSS calls, retried with a larger buffer while it is too small.
template <typename Rec, typename Fn>
bool nssCall(Fn fn, Rec& rec, std::string& buffer) {
  // The strings in rec point into buffer, so the caller must keep buffer alive and unchanged until
  // it has copied them. sysconf may return -1 when it has no suggestion, hence the fallback size.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer.assign(hint > 0 ? static_cast<size_t>(hint) : 4096, '\0');
  // From the fallback of 4096 bytes, eight tries reach 524288 bytes; a record that needs more
  // counts as not found.
  for (int tries = 0; tries < 8; ++tries) {
    Rec* found = nullptr;
    int rc = fn(&rec, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.assign(buffer.size() * 2, '\0');
      continue;
    }
    // A return code of 0 with a null result means there is no such entry. Other errors also end as
    // false, so callers can't tell a failed lookup from an absent account.
    return rc == 0 && found != nullptr;
  }
  return false;
}

std::optional<AccountInfo> userByName(const std::string& name) {
  passwd pw{};
  std::string buf;
  if (!nssCall(
          [&](passwd* r, char* b, size_t n, passwd** out) { return getpwnam_r(name.c_str(), r, b, n, out); }, pw,
          buf))
    return std::nullopt;
  AccountInfo info;
  splitQualified(pw.pw_name, info);
  info.sid = UnixUserSid(pw.pw_uid);
  info.kind = AccountKind::User;
  return info;
}

std::optional<AccountInfo> groupByName(const std::string& name) {
  group gr{};
  std::string buf;
  if (!nssCall([&](group* r, char* b, size_t n, group** out) { return getgrnam_r(name.c_str(), r, b, n, out); },
               gr, buf))
    return std::nullopt;
  AccountInfo info;
  splitQualified(gr.gr_name, info);
  info.sid = UnixGroupSid(gr.gr_gid);
  info.kind = AccountKind::Group;
  return info;
}

std::optional<AccountInfo> byNssName(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (auto u = userByName(name)) return u;
  return groupByName(name);
}

AccountInfo authenticatedUsers() {
  AccountInfo info;
  info.name = std::string(kAuthenticatedUsers);
  info.domain = std::string(kNtAuthority);
  info.sid = AuthenticatedUsersSid();
  info.kind = AccountKind::WellKnownGroup;
  return info;
}

}  // namespace

std::optional<AccountInfo> LookupAccountName(std::string_view name) {
  std::string full(name);
  size_t slash = full.find('\\');
  if (slash != std::string::npos && slash > 0) {
    std::string domain = full.substr(0, slash), account = full.substr(slash + 1);
    // This domain is answered here alone and never reaches NSS, so any other account name under it
    // is unknown.
    if (equalsNoCase(domain, kNtAuthority))
      return equalsNoCase(account, kAuthenticatedUsers) ? std::optional(authenticatedUsers()) : std::nullopt;
    // winbind knows directory accounts by their qualified name.
    if (auto qualified = byNssName(full)) return qualified;
    // Local accounts carry no prefix in NSS, so one that names this computer, or the workgroup on
    // a domain member, is dropped and the bare name is tried. The domain in the result comes from
    // the record found, not from the prefix given.
    if (equalsNoCase(domain, ComputerName()) || (IsDomainMember() && equalsNoCase(domain, Workgroup()))) {
      return byNssName(account);
    }
    // A foreign domain must not fall back to the bare name, or "OTHER\ann" would resolve to a
    // local ann.
    return std::nullopt;
  }
  if (equalsNoCase(full, kAuthenticatedUsers)) return authenticatedUsers();
  return byNssName(full);
}

std::optional<AccountInfo> LookupAccountSid(const Sid& sid) {
  if (!IsValidSid(sid)) return std::nullopt;
  if (sid == AuthenticatedUsersSid()) return authenticatedUsers();
  const Sid unixBase = UnixUserSid(0);
  // The size test also guards the two indexed reads below: S-1-22-1-1000 has the sub-authorities 1
  // and 1000, the kind and then the id.
  if (sid.authority != unixBase.authority || sid.subAuthorities.size() != 2) return std::nullopt;
  const uint32_t id = sid.subAuthorities[1];
  std::string buf;
  AccountInfo info;
  info.sid = sid;
  if (sid.subAuthorities[0] == 1) {
    passwd pw{};
    if (!nssCall([&](passwd* r, char* b, size_t n, passwd** out) { return getpwuid_r(id, r, b, n, out); }, pw,
                 buf))
      return std::nullopt;
    splitQualified(pw.pw_name, info);
    info.kind = AccountKind::User;
    return info;
  }
  if (sid.subAuthorities[0] == 2) {
    group gr{};
    if (!nssCall([&](group* r, char* b, size_t n, group** out) { return getgrgid_r(id, r, b, n, out); }, gr, buf))
      return std::nullopt;
    splitQualified(gr.gr_name, info);
    info.kind = AccountKind::Group;
    return info;
  }
  return std::nullopt;
}

SidTextResult AccountNameToSidText(std::string_view name) {
  // The result starts at -1, so an unknown name can return it untouched; on every failure both
  // texts stay empty.
  SidTextResult r;
  auto info = LookupAccountName(name);
  if (!info) return r;
  if (!IsValidSid(info->sid)) {
    r.result = -2;
    return r;
  }
  char text[256];
  size_t capacity = sizeof text;
  if (!SidToText(info->sid, text, capacity)) {
    r.result = -2;
    return r;
  }
  r.result = 0;
  r.sidText = text;
  r.domain = info->domain;
  return r;
}

std::string ComputerName() {
  // A truncated host name may come back without a terminator; the last byte, zeroed and kept out
  // of the size passed, ends the string in any case.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "LOCALHOST";
  std::string name(host);
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  return upper(name);
}

std::string WorkgroupFrom(std::string_view smbConf, std::string_view fqdn) {
  bool global = false;
  size_t pos = 0;
  while (pos < smbConf.size()) {
    size_t eol = smbConf.find('\n', pos);
    if (eol == std::string_view::npos) eol = smbConf.size();
    std::string t = trim(smbConf.substr(pos, eol - pos));
    // Moved on before the continue statements below, so that skipped lines still advance the loop.
    pos = eol + 1;
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      // Each section header sets this anew, so a workgroup key counts only under [global], not in
      // a share or ahead of the first header.
      global = equalsNoCase(t, "[global]");
      continue;
    }
    size_t eq = t.find('=');
    if (global && eq != std::string::npos && equalsNoCase(trim(t.substr(0, eq)), "workgroup")) {
      std::string value = upper(trim(t.substr(eq + 1)));
      // The first non-empty value wins; an empty one lets the search go on and may end at the DNS
      // rule.
      if (!value.empty()) return value;
    }
  }
  size_t dot = fqdn.find('.');
  if (dot != std::string_view::npos) {
    // For "srv1.ad.example.com" rest is "ad.example.com" and the result is "AD". A name that ends
    // right after its first dot has an empty label and gets the fixed default.
    std::string_view rest = fqdn.substr(dot + 1);
    std::string_view label = rest.substr(0, rest.find('.'));
    if (!label.empty()) return upper(std::string(label));
  }
  return "WORKGROUP";
}

std::string Workgroup() {
  // Machine settings: read once per process.
  static std::once_flag once;
  static std::string workgroup;
  // Threads that arrive during the first call wait for it to finish, which can include a resolver
  // query. Later edits to smb.conf are not seen until the process restarts.
  std::call_once(once, [] {
    std::string text;
    (void)ReadWholeFile("/etc/samba/smb.conf", text);  // none: no workgroup
    char host[256] = {};
    std::string fqdn;
    if (gethostname(host, sizeof host - 1) == 0) {
      fqdn = host;
      // A host name without a dot has no DNS domain to offer, so the resolver is asked for the
      // canonical name. If that fails, the short name stays and only smb.conf or the fixed default
      // can decide.
      if (fqdn.find('.') == std::string::npos) {
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        addrinfo* res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) == 0) {
          if (res && res->ai_canonname) fqdn = res->ai_canonname;
          freeaddrinfo(res);
        }
      }
    }
    workgroup = WorkgroupFrom(text, fqdn);
  });
  return workgroup;
}

std::vector<AccountInfo> ListAccounts() {
  // The enumeration calls share one cursor per process.
  static std::mutex mu;
  // The lock covers callers of this function only; code elsewhere in the process that walks these
  // databases would move the same cursor.
  std::lock_guard<std::mutex> lk(mu);
  std::vector<AccountInfo> out;
  setpwent();
  // The record lives in storage that the next getpwent call may overwrite, so its name is copied
  // within the same pass.
  while (passwd* pw = getpwent()) {
    AccountInfo info;
    splitQualified(pw->pw_name, info);
    info.sid = UnixUserSid(pw->pw_uid);
    out.push_back(std::move(info));
  }
  endpwent();
  setgrent();
  while (group* gr = getgrent()) {
    AccountInfo info;
    splitQualified(gr->gr_name, info);
    info.sid = UnixGroupSid(gr->gr_gid);
    info.kind = AccountKind::Group;
    out.push_back(std::move(info));
  }
  endgrent();
  return out;
}

// Relaxed order is enough because the flag stands alone and publishes no other data.
void SetDomainMember(bool member) { g_domainMember.store(member, std::memory_order_relaxed); }
bool IsDomainMember() { return g_domainMember.load(std::memory_order_relaxed); }

}  // namespace quorin
