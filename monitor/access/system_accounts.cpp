// Accounts for the access list editor: this machine's through NSS (common/account).
// A domain's accounts need the directory, which this source does not list yet.
#include <strings.h>

#include "common/account/account.h"
#include "common/directory/net_utils.h"
#include "common/sid/sid.h"
#include "monitor/access/access_dialog.h"

namespace quorin::monitor {
namespace {

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

class SystemSource final : public AccountSource {
 public:
  std::string ComputerName() override { return quorin::ComputerName(); }

  std::vector<std::string> Domains() override { return {}; }

  std::vector<AccessItem> LocalAccounts() override {
    std::vector<AccessItem> groups, users;
    std::string computer = ComputerName();
    for (AccountInfo& a : ListAccounts()) {
      bool group = a.kind != AccountKind::User;
      AccessItem i{a.domain == "BUILTIN" ? computer : a.domain, a.name,
                   (group ? "B" : "A") + SidToText(a.sid), group ? kLocalGroup : kLocalUser};
      (group ? groups : users).push_back(std::move(i));
    }
    groups.insert(groups.end(), users.begin(), users.end());
    return groups;
  }

  std::vector<AccessItem> DomainAccounts(const std::string&) override { throw LdapError{}; }

  std::optional<AccessItem> Resolve(std::string_view sidText) override {
    if (sidText.size() < 2 || (sidText[0] != 'A' && sidText[0] != 'B')) return std::nullopt;
    auto sid = SidFromText(sidText.substr(1));
    if (!sid) return std::nullopt;
    auto info = LookupAccountSid(*sid);
    if (!info || info->name.empty()) return std::nullopt;
    return item(*info, sidText[0] == 'B');
  }

  std::optional<AccessItem> ResolveName(std::string_view name) override {
    auto info = LookupAccountName(name);
    if (!info) return std::nullopt;
    return item(*info, info->kind != AccountKind::User);
  }

 private:
  AccessItem item(const AccountInfo& a, bool group) {
    AccessItem i;
    i.domain = sameText(a.domain, "BUILTIN") ? std::string() : a.domain;
    i.account = a.name;
    i.sidText = (group ? "B" : "A") + SidToText(a.sid);
    bool foreign = !i.domain.empty() && !sameText(i.domain, ComputerName());
    i.kind = group ? (foreign ? kDomainGroup : kLocalGroup) : (foreign ? kDomainUser : kLocalUser);
    return i;
  }
};

}  // namespace

std::unique_ptr<AccountSource> SystemAccounts() { return std::make_unique<SystemSource>(); }

}  // namespace quorin::monitor
