// Accounts for the access list editor: this machine's through NSS (common/account),
// a domain's through the directory when the machine is a domain member.
#include <strings.h>

#include <atomic>

#include "common/account/account.h"
#include "common/directory/net_utils.h"
#include "common/sid/sid.h"
#include "monitor/access/access_dialog.h"

namespace quorin::monitor {
namespace {

// Answers the editor's account questions from this machine and from the directory. Directory reads
// first pass directory(), which needs both the process-wide membership flag, set by the probe's
// callback, and a connected m_net. Accounts become entries whose identifier is "A" for a user or
// "B" for a group followed by the SID text, the form Resolve takes apart again. An LdapError
// leaves Domains and DomainAccounts but becomes an empty result in Resolve and ResolveName.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

constexpr int kProbeMs = 2000;
// -1 until the first editor looked for the directory, then 0 or 1 for this process.
std::atomic<int> g_member{-1};

bool domainMember() {
  if (g_member.load() < 0) {
    // Stored before the probe starts, so a later call starts no second one and the callback's
    // result is not overwritten. Until the callback reports a member, the answer is false.
    g_member.store(0);
    ProbeDirectory(kProbeMs, [](bool member) { g_member.store(member ? 1 : 0); });
  }
  return g_member.load() == 1;
}

class SystemSource final : public AccountSource {
 public:
  std::string ComputerName() override { return quorin::ComputerName(); }

  std::vector<std::string> Domains() override {
    if (!directory()) return {};
    return m_net.ListDomains();
  }

  std::vector<AccessItem> LocalAccounts() override {
    std::vector<AccessItem> groups, users;
    std::string computer = ComputerName();
    for (AccountInfo& a : ListAccounts()) {
      bool group = a.kind != AccountKind::User;
      // BUILTIN accounts are listed under the computer's name, which is what Visible compares with
      // when this computer is shown.
      AccessItem i{a.domain == "BUILTIN" ? computer : a.domain, a.name,
                   (group ? "B" : "A") + SidToText(a.sid), group ? kLocalGroup : kLocalUser};
      (group ? groups : users).push_back(std::move(i));
    }
    groups.insert(groups.end(), users.begin(), users.end());
    return groups;
  }

  std::vector<AccessItem> DomainAccounts(const std::string& domain) override {
    // Throwing instead of returning an empty list keeps the model from marking the position as
    // loaded.
    if (!directory()) throw LdapError{};
    std::vector<AccessItem> out;
    for (DirectoryAccount& a : m_net.ListDomainGroups(domain))
      if (!a.sid.empty()) out.push_back({domain, std::move(a.account), "B" + a.sid, kDomainGroup});
    for (DirectoryAccount& a : m_net.ListDomainUsers(domain))
      if (!a.sid.empty()) out.push_back({domain, std::move(a.account), "A" + a.sid, kDomainUser});
    return out;
  }

  std::optional<AccessItem> Resolve(std::string_view sidText) override {
    if (sidText.size() < 2 || (sidText[0] != 'A' && sidText[0] != 'B')) return std::nullopt;
    auto sid = SidFromText(sidText.substr(1));
    if (!sid) return std::nullopt;
    // The letter decides, not the kind the lookup finds: "BS-1-5-32-544" looks up S-1-5-32-544 and
    // gives a group entry.
    bool group = sidText[0] == 'B';
    auto info = LookupAccountSid(*sid);
    if (info && !info->name.empty()) return item(*info, group);
    // Not an account of this machine: a domain's, when the directory knows it.
    if (!directory()) return std::nullopt;
    try {
      if (auto found = m_net.LookupSid(sidText.substr(1))) return domainItem(*found, group);
    } catch (const LdapError&) {
    }
    return std::nullopt;
  }

  std::optional<AccessItem> ResolveName(std::string_view name) override {
    // The whole typed text is tried on this machine first. Otherwise "CORP\ann" splits into domain
    // CORP and account ann, while a name without a backslash, or starting with one, is unknown.
    if (auto info = LookupAccountName(name)) return item(*info, info->kind != AccountKind::User);
    size_t slash = name.find('\\');
    if (slash == std::string_view::npos || slash == 0 || !directory()) return std::nullopt;
    try {
      auto found = m_net.LookupName(name.substr(0, slash), name.substr(slash + 1));
      if (!found) return std::nullopt;
      return domainItem(*found, found->group);
    } catch (const LdapError&) {
      return std::nullopt;
    }
  }

 private:
  // The directory is asked only on a domain member that it answers for.
  bool directory() { return domainMember() && m_net.Connected(); }

  AccessItem domainItem(const DirectoryAccount& a, bool group) {
    bool foreign = !sameText(a.domain, ComputerName());
    return {a.domain, a.account, (group ? "B" : "A") + a.sid,
            group ? (foreign ? kDomainGroup : kLocalGroup) : (foreign ? kDomainUser : kLocalUser)};
  }

  CNetUtils m_net;
  AccessItem item(const AccountInfo& a, bool group) {
    AccessItem i;
    // A BUILTIN account loses its domain here, so it shows as the bare name and counts as local
    // below.
    i.domain = sameText(a.domain, "BUILTIN") ? std::string() : a.domain;
    i.account = a.name;
    i.sidText = (group ? "B" : "A") + SidToText(a.sid);
    bool foreign = !i.domain.empty() && !sameText(i.domain, ComputerName());
    i.kind = group ? (foreign ? kDomainGroup : kLocalGroup) : (foreign ? kDomainUser : kLocalUser);
    return i;
  }
};

}  // namespace

// Each source has its own CNetUtils; the membership flag is shared by the whole process.
std::unique_ptr<AccountSource> SystemAccounts() { return std::make_unique<SystemSource>(); }

}  // namespace quorin::monitor
