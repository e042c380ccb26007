// The access list editor's entries: loading, filtering and moving, without widgets.
#include <algorithm>
#include <strings.h>

#include "monitor/access/access_dialog.h"

namespace quorin::monitor {
namespace {

// Keeps the allowed and the available entries as two lists and moves entries between them by
// identifier text. The constructor fills the allowed list from the saved text; Show loads a
// position once into one shared available list and filters it for display, and AccessListText
// joins the allowed identifiers for saving. Visible compares with the name the last Show stored,
// so Show comes first.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

template <typename Vec>
auto findSid(Vec& v, std::string_view sid) {
  return std::find_if(v.begin(), v.end(), [sid](const AccessItem& i) { return i.sidText == sid; });
}

}  // namespace

std::string AccessItem::RowText() const { return domain.empty() ? account : domain + "\\" + account; }

bool AccessItem::IsGroup() const {
  return sidText == kAuthenticatedUsers || (!sidText.empty() && sidText[0] == 'B');
}

AccessListModel::AccessListModel(AccountSource& src, std::string_view list) : m_src(src) {
  while (!list.empty()) {
    // From "A1;;C2;B3;A1" only A1 and B3 are resolved: the empty part and the wrong first letter
    // are skipped, and so is the second A1 once the first is in the list.
    size_t semi = list.find(';');
    std::string_view part = list.substr(0, semi);
    list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
    if (part.empty() || (part[0] != 'A' && part[0] != 'B')) continue;
    if (findSid(m_allowed, part) != m_allowed.end()) continue;
    if (auto item = m_src.Resolve(part)) m_allowed.push_back(std::move(*item));
  }
}

std::string AccessListModel::AccessListText() const {
  std::string out;
  for (const AccessItem& i : m_allowed) {
    size_t add = i.sidText.size() + (out.empty() ? 0 : 1);
    // At most 4999 characters fit. With 4990 in out, an 8-character identifier plus its semicolon
    // makes 4999 and fits; a 9-character one makes 5000 and ends the list, even if a later one is
    // shorter.
    if (out.size() + add > kAccessListCapacity - 1) break;
    if (!out.empty()) out += ';';
    out += i.sidText;
  }
  return out;
}

std::vector<AccessItem> AccessListModel::Show(int pos, const std::string& domain, bool users,
                                              bool groups) {
  m_shownName = domain.empty() ? m_src.ComputerName() : domain;
  if (!Loaded(pos)) {
    std::vector<AccessItem> fresh = domain.empty() ? m_src.LocalAccounts() : m_src.DomainAccounts(domain);
    if (auto all = m_src.Resolve(kAuthenticatedUsers)) fresh.push_back(std::move(*all));
    for (AccessItem& i : fresh) {
      if (findSid(m_allowed, i.sidText) != m_allowed.end()) continue;
      if (findSid(m_available, i.sidText) != m_available.end()) continue;
      m_available.push_back(std::move(i));
    }
    // Reached only when the reads above did not throw, so a failed position is read again next
    // time.
    m_loaded.insert(pos);
  }
  std::vector<AccessItem> rows;
  for (const AccessItem& i : m_available)
    if (Visible(i, users, groups)) rows.push_back(i);
  return rows;
}

bool AccessListModel::Visible(const AccessItem& i, bool users, bool groups) const {
  // m_available gathers the entries of all loaded positions, so the domain must match the shown
  // name; entries without a domain show everywhere.
  bool here = i.domain.empty() || i.sidText == kAuthenticatedUsers || sameText(i.domain, m_shownName);
  return here && (i.IsGroup() ? groups : users);
}

std::vector<AccessItem> AccessListModel::Allow(const std::vector<std::string>& sids) {
  std::vector<AccessItem> moved;
  for (const std::string& s : sids) {
    auto it = findSid(m_available, s);
    if (it == m_available.end()) continue;
    moved.push_back(*it);
    m_allowed.push_back(std::move(*it));
    // erase invalidates iterators, so each identifier is searched anew.
    m_available.erase(it);
  }
  return moved;
}

std::vector<AccessItem> AccessListModel::Disallow(const std::vector<std::string>& sids) {
  std::vector<AccessItem> moved;
  for (const std::string& s : sids) {
    auto it = findSid(m_allowed, s);
    if (it == m_allowed.end()) continue;
    moved.push_back(*it);
    m_available.push_back(std::move(*it));
    m_allowed.erase(it);
  }
  return moved;
}

bool AccessListModel::Add(const AccessItem& item) {
  auto avail = findSid(m_available, item.sidText);
  if (avail != m_available.end()) m_available.erase(avail);
  if (findSid(m_allowed, item.sidText) != m_allowed.end()) return false;
  m_allowed.push_back(item);
  return true;
}

}  // namespace quorin::monitor
