/*
 * Resolves logins and stored access lists to entries of one form and decides whether a user is
 * admitted. CheckCredentials passes the entries from LoadAccessList to IsUserAllowed together with
 * the user. Both sides carry the SID text behind an "A" for users, so a plain text comparison
 * matches them.
 */
#include "server/auth/auth.h"

namespace quorin {
namespace {
constexpr std::string_view kEveryone = "AS-1-5-11";
constexpr int kProbeMs = 2000;
}  // namespace

std::optional<AccessEntry> LookupUserLocally(std::string_view login) {
  SidTextResult found = AccountNameToSidText(login);
  if (found.result != 0 || found.sidText.empty()) return std::nullopt;
  AccessEntry user;
  user.domain = found.domain == "BUILTIN" ? ComputerName() : found.domain;
  user.account = std::string(login);
  user.sidText = "A" + found.sidText;
  return user;
}

std::vector<AccessEntry> LoadAccessList(std::string_view text) {
  std::vector<AccessEntry> entries;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    // Moves past the separator; after the last piece this exceeds the size and ends the loop. An
    // empty text gives one empty piece, which is skipped.
    start = end + 1;
    if (piece.empty() || (piece[0] != 'A' && piece[0] != 'B')) continue;
    auto sid = SidFromText(piece.substr(1));
    if (!sid) continue;
    auto account = LookupAccountSid(*sid);
    if (!account || account->name.empty()) continue;
    entries.push_back({account->domain == "BUILTIN" ? std::string() : account->domain, account->name,
                       std::string(piece)});
  }
  return entries;
}

// Groups wait for a second pass, so a user matched by SID gets in without asking the directory,
// even while it cannot answer. An empty list admits nobody.
bool IsUserAllowed(const AccessEntry& user, const std::vector<AccessEntry>& entries, CNetUtils& directory) {
  for (const auto& e : entries) {
    if (e.sidText == kEveryone) return true;
    if (!e.sidText.empty() && e.sidText[0] == 'A' && e.sidText == user.sidText) return true;
  }
  for (const auto& e : entries) {
    if (!e.sidText.empty() && e.sidText[0] == 'B' && directory.IsUserInGroup(user, e)) return true;
  }
  return false;
}

void ProbeDomainMember() { ProbeDirectory(kProbeMs, SetDomainMember); }

}  // namespace quorin
