/*
 * Answers questions about users, groups and domains from an LDAP directory, through a client
 * library loaded at run time. A CNetUtils object keeps one connection, which handle() opens and
 * binds on first use; the outcome is remembered, a failure included. Lookups by domain name read
 * the configuration naming context from the root entry, find the domain's own naming context with
 * it and search below that. The search helper reports a failure as an empty message, and each
 * method decides whether that becomes LdapError or an empty answer. Results are read through ld_
 * directly, which is valid because a search that returned a message has already gone through
 * handle().
 */
#include <ldap.h>
#include <sasl/sasl.h>

#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "common/directory/net_utils.h"
#include "common/dynlib/dynlib.h"

namespace quorin {
namespace {

// The directory client library, opened when a check first asks for a directory.
struct LdapApi {
  // The types come from ldap.h through decltype, which does not evaluate its operand, so naming
  // the functions here creates no link-time dependency on the library.
  decltype(&::ldap_msgfree) msgfree = nullptr;
  decltype(&::ldap_value_free_len) value_free_len = nullptr;
  decltype(&::ldap_search_ext_s) search_ext_s = nullptr;
  decltype(&::ldap_get_values_len) get_values_len = nullptr;
  decltype(&::ldap_get_option) get_option = nullptr;
  decltype(&::ldap_memfree) memfree = nullptr;
  decltype(&::ldap_initialize) initialize = nullptr;
  decltype(&::ldap_set_option) set_option = nullptr;
  decltype(&::ldap_unbind_ext_s) unbind_ext_s = nullptr;
  decltype(&::ldap_get_dn) get_dn = nullptr;
  decltype(&::ldap_first_entry) first_entry = nullptr;
  decltype(&::ldap_next_entry) next_entry = nullptr;
  decltype(&::ldap_sasl_interactive_bind_s) sasl_interactive_bind_s = nullptr;
  decltype(&::ldap_sasl_bind_s) sasl_bind_s = nullptr;
};

LdapApi& ldapApi() {
  static LdapApi api;
  return api;
}

// Fills the one table that ldapApi() returns. It must have succeeded before anything calls through
// that table; openHandle() ensures this by asking directoryConfigured() first.
bool loadLdap() {
  static DynamicLibrary library(QUORIN_LDAP_SONAME);
  LdapApi& api = ldapApi();
  const bool loaded = library.Load({
      Slot("ldap_msgfree", api.msgfree),
      Slot("ldap_value_free_len", api.value_free_len),
      Slot("ldap_search_ext_s", api.search_ext_s),
      Slot("ldap_get_values_len", api.get_values_len),
      Slot("ldap_get_option", api.get_option),
      Slot("ldap_memfree", api.memfree),
      Slot("ldap_initialize", api.initialize),
      Slot("ldap_set_option", api.set_option),
      Slot("ldap_unbind_ext_s", api.unbind_ext_s),
      Slot("ldap_get_dn", api.get_dn),
      Slot("ldap_first_entry", api.first_entry),
      Slot("ldap_next_entry", api.next_entry),
      Slot("ldap_sasl_interactive_bind_s", api.sasl_interactive_bind_s),
      Slot("ldap_sasl_bind_s", api.sasl_bind_s)});
  if (!loaded) {
    // Said once: without the library every check goes on as without a directory.
    static std::once_flag told;
    std::call_once(told, [&] { std::cerr << "Directory client not available: " << library.Error() << '\n'; });
  }
  return loaded;
}

// Account type of normal user accounts.
constexpr const char* kUserFilter = "(&(sAMAccountType=805306368)(cn=%s))";
// Groups without the system's own (groupType bit 0).
constexpr const char* kGroupFilter = "(&(objectCategory=group)(!(groupType:1.2.840.113556.1.4.803:=1)))";

// unique_ptr runs its deleter only for a non-null pointer, so an empty Message never calls through
// the table, whose pointers are null when the library did not load.
struct MessageFree {
  void operator()(LDAPMessage* m) const { ldapApi().msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MessageFree>;

// The library hands over a null-terminated array that the caller owns; this frees the array
// together with its values.
struct ValuesFree {
  void operator()(berval** v) const { ldapApi().value_free_len(v); }
};
using Values = std::unique_ptr<berval*, ValuesFree>;

std::string fillFilter(const char* pattern, std::string_view value) {
  std::string f(pattern);
  // The value is escaped before it goes in, so it cannot add filter syntax. The pattern must
  // contain %s: without it find() returns npos and replace() throws.
  f.replace(f.find("%s"), 2, EscapeFilterValue(value));
  return f;
}

// A bounded synchronous search; nothing on failure.
Message search(LDAP* ld, const std::string& base, int scope, const std::string& filter,
               std::initializer_list<const char*> attributes, int timeoutMs = kDirectoryTimeoutSeconds * 1000) {
  // No connection looks the same as a failed search, so callers need one test for both.
  if (ld == nullptr) return nullptr;
  std::vector<char*> attrs;
  for (const char* a : attributes) attrs.push_back(const_cast<char*>(a));
  // The library reads the attribute list up to a null pointer.
  attrs.push_back(nullptr);
  // Milliseconds are split into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  LDAPMessage* res = nullptr;
  int rc = ldapApi().search_ext_s(ld, base.c_str(), scope, filter.c_str(), attrs.data(), 0, nullptr, nullptr, &limit,
                             0, &res);
  // Owned before the result code is checked, because a failed search can still return a message
  // that has to be freed. Partial results, such as those cut off by a size limit, are dropped as
  // failures too.
  Message owned(res);
  if (rc != LDAP_SUCCESS) return nullptr;
  return owned;
}

Values values(LDAP* ld, LDAPMessage* entry, const char* attribute) {
  // first_entry returns null for a search without hits, so callers can pass its result on
  // unchecked and get no values.
  if (entry == nullptr) return nullptr;
  return Values(ldapApi().get_values_len(ld, entry, attribute));
}

std::string firstText(const Values& v) {
  if (!v || v.get()[0] == nullptr) return {};
  const berval* b = v.get()[0];
  // Built from the stored length, as a directory value may contain NUL bytes.
  return std::string(b->bv_val, b->bv_len);
}

bool hasValue(const Values& v) { return v && v.get()[0] != nullptr; }

// The SID text of an objectSid value; empty when there is none or it does not parse.
std::string sidText(const Values& v) {
  if (!hasValue(v)) return {};
  const berval* b = v.get()[0];
  auto parsed = SidFromBytes(reinterpret_cast<const uint8_t*>(b->bv_val), b->bv_len);
  return parsed ? SidToText(*parsed) : std::string();
}

// Binary filter values go over as "\xx" for every byte.
std::string escapeBytes(const uint8_t* bytes, size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += '\\';
    // High half first: the byte 0x1f becomes "\1f".
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

// The account part of "DOMAIN\account"; the whole text when it has no domain.
std::string_view afterDomain(std::string_view name) {
  size_t slash = name.find('\\');
  // A backslash in first place does not end a domain: "\ann" stays whole, while "CORP\ann" gives
  // "ann".
  return slash != std::string_view::npos && slash > 0 ? name.substr(slash + 1) : name;
}

// SASL mechanisms that need an answer get the default one, or nothing.
int saslInteract(LDAP*, unsigned, void*, void* in) {
  for (auto* i = static_cast<sasl_interact_t*>(in); i && i->id != SASL_CB_LIST_END; ++i) {
    const char* answer = i->defresult ? i->defresult : "";
    // The answer is borrowed, not copied: it is the entry's own default text or a literal, so
    // nothing is freed here.
    i->result = answer;
    i->len = static_cast<unsigned>(std::strlen(answer));
  }
  return LDAP_SUCCESS;
}

bool directoryConfigured() {
  if (!loadLdap()) return false;
  // libldap sets up its global options (and the mutex guarding them) on first
  // use without a guard of its own; two logins arriving together would race.
  static std::once_flag initialised;
  std::call_once(initialised, [] {
    int version = 0;
    ldapApi().get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
  });
  char* uri = nullptr;
  // A null handle addresses the library's global options, so this makes no connection. The text
  // comes back as an allocated copy, hence the memfree once it has been tested.
  if (ldapApi().get_option(nullptr, LDAP_OPT_URI, &uri) != LDAP_OPT_SUCCESS) return false;
  bool configured = uri != nullptr && *uri != '\0';
  ldapApi().memfree(uri);
  return configured;
}

// A handle to the default directory with protocol 3 and every wait bounded; no
// connection is made yet.
LDAP* openHandle(int timeoutMs) {
  if (!directoryConfigured()) return nullptr;
  LDAP* ld = nullptr;
  if (ldapApi().initialize(&ld, nullptr) != LDAP_SUCCESS || ld == nullptr) return nullptr;
  int version = LDAP_VERSION3;
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  // One option that cannot be set gives up the whole handle, since a missing timeout would leave a
  // wait unbounded. With referrals off, a search is not passed on to other servers.
  if (ldapApi().set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldapApi().set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit) != LDAP_OPT_SUCCESS ||
      ldapApi().set_option(ld, LDAP_OPT_TIMEOUT, &limit) != LDAP_OPT_SUCCESS ||
      ldapApi().set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS) {
    ldapApi().unbind_ext_s(ld, nullptr, nullptr);
    return nullptr;
  }
  return ld;
}

}  // namespace

std::string EscapeFilterValue(std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and would
    // fail the range test below.
    auto b = static_cast<unsigned char>(c);
    // "a*b" becomes "a\2ab", and the two UTF-8 bytes c3 a9 become "\c3\a9".
    if (b == '*' || b == '(' || b == ')' || b == '\\' || b == 0 || b >= 0x80) {
      out += '\\';
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

CNetUtils::CNetUtils() = default;

LDAP* CNetUtils::handle() {
  if (opened_) return ld_;
  // Set before the attempt, so a failed connection is not tried again: later calls return the null
  // ld_ at once instead of waiting for another timeout.
  opened_ = true;
  LDAP* ld = openHandle(kDirectoryTimeoutSeconds * 1000);
  if (ld == nullptr) return nullptr;
  char* mech = nullptr;
  ldapApi().get_option(ld, LDAP_OPT_X_SASL_MECH, &mech);
  int rc;
  if (mech != nullptr && *mech != '\0') {
    // The service's own credentials: a GSSAPI keytab, or the process's identity
    // with EXTERNAL over ldapi://.
    rc = ldapApi().sasl_interactive_bind_s(ld, nullptr, mech, nullptr, nullptr, LDAP_SASL_QUIET, saslInteract, nullptr);
  } else {
    // A simple bind with no name and an empty password is the anonymous bind.
    berval none{0, nullptr};
    rc = ldapApi().sasl_bind_s(ld, nullptr, LDAP_SASL_SIMPLE, &none, nullptr, nullptr, nullptr);
  }
  // The bind reads mech, so it can be released only now.
  ldapApi().memfree(mech);
  if (rc != LDAP_SUCCESS) {
    // unbind also frees the handle itself, so it is needed although the bind failed.
    ldapApi().unbind_ext_s(ld, nullptr, nullptr);
    return nullptr;
  }
  // Stored only after a successful bind: a non-null ld_ can be searched and is the destructor's to
  // close.
  ld_ = ld;
  return ld_;
}

CNetUtils::~CNetUtils() {
  if (ld_ != nullptr) ldapApi().unbind_ext_s(ld_, nullptr, nullptr);
}

std::string CNetUtils::configurationContext() {
  // An empty base with base scope reads the root entry, where the server publishes its naming
  // contexts.
  Message root = search(handle(), "", LDAP_SCOPE_BASE, "(objectClass=*)", {"configurationNamingContext"});
  if (!root) throw LdapError{};
  std::string configuration = firstText(values(ld_, ldapApi().first_entry(ld_, root.get()), "configurationNamingContext"));
  if (configuration.empty()) throw LdapError{};
  return configuration;
}

std::string CNetUtils::FindNamingContext(std::string_view domain) {
  // Without a connection configurationContext() raises LdapError, so this search starts only on an
  // open handle.
  Message refs = search(handle(), configurationContext(), LDAP_SCOPE_SUBTREE,
                        fillFilter("(&(objectCategory=crossRef)(nETBIOSName=%s))", domain), {"nCName"});
  if (!refs) throw LdapError{};
  // A search without hits is no error: first_entry returns null and the result is an empty string.
  return firstText(values(ld_, ldapApi().first_entry(ld_, refs.get()), "nCName"));
}

std::vector<std::pair<std::string, std::string>> CNetUtils::crossRefs() {
  Message refs = search(handle(), configurationContext(), LDAP_SCOPE_SUBTREE, "(nETBIOSName=*)",
                        {"dnsRoot", "nCName", "nETBIOSName"});
  if (!refs) throw LdapError{};
  std::vector<std::pair<std::string, std::string>> out;
  for (LDAPMessage* e = ldapApi().first_entry(ld_, refs.get()); e != nullptr; e = ldapApi().next_entry(ld_, e)) {
    std::string context = firstText(values(ld_, e, "nCName"));
    Values names = values(ld_, e, "nETBIOSName");
    // An entry with several names gives one pair for each, all with the same context; an entry
    // without a name gives none. The context may be empty, so users of the pairs must check it.
    for (berval** v = names.get(); v && *v; ++v) out.emplace_back(std::string((*v)->bv_val, (*v)->bv_len), context);
  }
  return out;
}

std::vector<std::string> CNetUtils::ListDomains() {
  std::vector<std::string> out;
  for (auto& [name, context] : crossRefs()) out.push_back(std::move(name));
  return out;
}

std::vector<DirectoryAccount> CNetUtils::listAccounts(std::string_view domain, const std::string& filter,
                                                      bool groups) {
  std::string base = FindNamingContext(domain);
  // An empty base would start the search at the directory's root instead of in this domain, so an
  // unknown domain raises an error.
  if (base.empty()) throw LdapError{};
  Message found = search(handle(), base, LDAP_SCOPE_SUBTREE, filter, {"cn", "objectSid"});
  if (!found) throw LdapError{};
  std::vector<DirectoryAccount> out;
  for (LDAPMessage* e = ldapApi().first_entry(ld_, found.get()); e != nullptr; e = ldapApi().next_entry(ld_, e)) {
    std::string cn = firstText(values(ld_, e, "cn"));
    // An entry without a readable cn is skipped, while one without a readable SID stays in the
    // list with an empty sid.
    if (cn.empty()) continue;
    out.push_back({std::string(domain), cn, sidText(values(ld_, e, "objectSid")), groups});
  }
  return out;
}

std::vector<DirectoryAccount> CNetUtils::ListDomainGroups(std::string_view domain) {
  return listAccounts(domain, kGroupFilter, true);
}

std::vector<DirectoryAccount> CNetUtils::ListDomainUsers(std::string_view domain) {
  try {
    return listAccounts(domain, "(sAMAccountType=805306368)", false);
  } catch (const LdapError&) {
    return {};
  }
}

std::optional<DirectoryAccount> CNetUtils::LookupSid(std::string_view text) {
  auto sid = SidFromText(text);
  // Text that does not parse as a SID ends here, before any connection is opened.
  if (!sid) return std::nullopt;
  std::vector<uint8_t> bytes = SidToBytes(*sid);
  // objectSid holds bytes, not text, so the SID goes into the filter in binary form: bytes 01 05
  // are written as "\01\05".
  std::string filter = "(objectSid=" + escapeBytes(bytes.data(), bytes.size()) + ")";
  for (const auto& [name, context] : crossRefs()) {
    if (context.empty()) continue;
    Message found = search(handle(), context, LDAP_SCOPE_SUBTREE, filter, {"cn"});
    if (!found) continue;  // a domain this connection may not read
    std::string cn = firstText(values(ld_, ldapApi().first_entry(ld_, found.get()), "cn"));
    // The first domain in crossRefs() order that has the SID ends the loop.
    if (!cn.empty()) return DirectoryAccount{name, cn, std::string(text)};
  }
  return std::nullopt;
}

std::optional<DirectoryAccount> CNetUtils::LookupName(std::string_view domain, std::string_view name) {
  // Users come first, so a user with a SID wins over a group of the same name. LdapError from
  // listAccounts(), also raised for an unknown domain, passes through to the caller.
  for (bool group : {false, true}) {
    // The group filter is complete in itself, so it is joined with the name under a new "(&"; the
    // second closing parenthesis in "(cn=%s))" closes that one.
    std::string filter = group ? "(&" + std::string(kGroupFilter) + fillFilter("(cn=%s))", name)
                               : fillFilter(kUserFilter, name);
    for (DirectoryAccount& a : listAccounts(domain, filter, group))
      if (!a.sid.empty()) return std::move(a);
  }
  return std::nullopt;
}

// A text with an equals sign, such as "DC=corp,DC=local", is taken as a naming context and
// returned unchanged, which saves a search; "CORP" is looked up.
std::string CNetUtils::domainBase(std::string_view domain) {
  // A user found in the directory carries its domain's naming context already.
  if (domain.find('=') != std::string_view::npos) return std::string(domain);
  return FindNamingContext(domain);
}

std::optional<AccessEntry> CNetUtils::LookupUserInDirectory(std::string_view login) {
  std::string domain, user(login);
  size_t slash = login.find('\\');
  if (slash != std::string_view::npos) {
    domain = std::string(login.substr(0, slash));
    user = std::string(login.substr(slash + 1));
  }
  // Reached for a plain "ann" and also for "\ann", whose domain part is empty.
  if (domain.empty()) domain = Workgroup();
  std::string context = FindNamingContext(domain);
  if (context.empty()) return std::nullopt;
  Message found = search(handle(), context, LDAP_SCOPE_SUBTREE, fillFilter(kUserFilter, user), {"cn", "objectSid"});
  if (!found) return std::nullopt;
  LDAPMessage* entry = ldapApi().first_entry(ld_, found.get());
  Values cn = values(ld_, entry, "cn");
  // Also covers a search without hits, where entry is null and values() returns nothing.
  if (!hasValue(cn)) return std::nullopt;
  AccessEntry e;
  // Storing the naming context lets a later FindUserDn() skip the domain lookup, since
  // domainBase() recognises it.
  e.domain = context;
  e.account = firstText(cn);
  std::string sid = sidText(values(ld_, entry, "objectSid"));
  if (!sid.empty()) e.sidText = "A" + sid;
  return e;
}

std::optional<std::string> CNetUtils::FindUserDn(std::string_view domain, std::string_view account) {
  std::string base = domainBase(domain);
  // The account may still carry its "DOMAIN\" prefix, which is cut off because base already
  // settles the domain.
  Message found = search(handle(), base, LDAP_SCOPE_SUBTREE, fillFilter(kUserFilter, afterDomain(account)), {"cn"});
  if (!found) throw LdapError{};
  LDAPMessage* entry = ldapApi().first_entry(ld_, found.get());
  if (entry == nullptr) return std::nullopt;
  char* dn = ldapApi().get_dn(ld_, entry);
  if (dn == nullptr) return std::nullopt;
  // The library allocated dn, so it is copied before being released.
  std::string out(dn);
  ldapApi().memfree(dn);
  return out;
}

bool CNetUtils::IsGroupMember(std::string_view userDn, std::string_view domain, std::string_view group) {
  // Unlike FindUserDn(), this takes only a NetBIOS name, as the domain does not pass through
  // domainBase().
  std::string base = FindNamingContext(domain);
  Message found =
      search(handle(), base, LDAP_SCOPE_SUBTREE, fillFilter("(&(objectCategory=group)(cn=%s))", group), {"member"});
  if (!found) throw LdapError{};
  Values members = values(ld_, ldapApi().first_entry(ld_, found.get()), "member");
  // Both an unknown group and a group without members end here.
  if (!members) return false;
  for (berval** m = members.get(); *m != nullptr; ++m) {
    // Compared byte for byte, so userDn has to be spelled as the directory returns it;
    // FindUserDn() delivers it that way.
    if (std::string_view((*m)->bv_val, (*m)->bv_len) == userDn) return true;
  }
  return false;
}

// Member lists hold distinguished names, so the user's account name is resolved to one first.
// LdapError from either step passes through.
bool CNetUtils::IsUserInGroup(const AccessEntry& user, const AccessEntry& group) {
  auto dn = FindUserDn(user.domain, user.account);
  if (!dn) return false;
  return IsGroupMember(*dn, group.domain, group.account);
}

void ProbeDirectory(int timeoutMs, std::function<void(bool)> record) {
  // The thread may outlive the wait; it only touches the shared promise and what
  // record captures.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, timeoutMs, record = std::move(record)] {
    // Recorded before the promise is set, so a wait that ends through the promise finds the answer
    // already in place.
    record(DirectoryAnswers(timeoutMs));
    done->set_value();
  }).detach();
  // The outcome of the wait is ignored, because record delivers the answer. A future taken from a
  // promise does not block when destroyed, so a slow directory cannot hold the caller longer.
  finished.wait_for(std::chrono::milliseconds(timeoutMs));
}

bool DirectoryAnswers(int timeoutMs) {
  // A handle of its own, without a bind: protocol 3 allows a search without one, and the search
  // makes the connection.
  LDAP* ld = openHandle(timeoutMs);
  if (ld == nullptr) return false;
  Message root = search(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", {"configurationNamingContext"}, timeoutMs);
  // A directory without a configuration naming context (a plain OpenLDAP tree
  // behind NSS, say) is no domain: its answers would only end every check.
  bool answered =
      root != nullptr && hasValue(values(ld, ldapApi().first_entry(ld, root.get()), "configurationNamingContext"));
  // Frees the message while the handle it was read through is still open.
  root.reset();
  ldapApi().unbind_ext_s(ld, nullptr, nullptr);
  return answered;
}

}  // namespace quorin
