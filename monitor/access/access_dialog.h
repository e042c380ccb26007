#pragma once
// The access list editor of a pool: which users and groups may use it. The entries
// and their moves live in AccessListModel, which needs no display; accounts come
// from an AccountSource (NSS and the directory, or a test's own).
#include <QDialog>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class QCheckBox;
class QComboBox;
class QPushButton;
class QTreeWidget;

namespace quorin::monitor {

inline constexpr const char* kAuthenticatedUsers = "AS-1-5-11";
inline constexpr size_t kAccessListCapacity = 5000;  // with its terminating zero

enum AccessKind { kDomainGroup = 1, kLocalGroup = 3, kDomainUser = 4, kLocalUser = 5 };

struct AccessItem {
  std::string domain, account, sidText;
  int kind = kLocalUser;
  // "domain\account", or the account alone without a domain.
  std::string RowText() const;
  bool IsGroup() const;
};

class AccountSource {
 public:
  virtual ~AccountSource() = default;
  virtual std::string ComputerName() = 0;
  // Domains of the directory; empty when the machine is no domain member. May throw LdapError.
  virtual std::vector<std::string> Domains() = 0;
  // Groups, then users, of this machine.
  virtual std::vector<AccessItem> LocalAccounts() = 0;
  // Groups, then users, of a domain. May throw LdapError.
  virtual std::vector<AccessItem> DomainAccounts(const std::string& domain) = 0;
  // An "A" (user) or "B" (group) identifier text, back to its account.
  virtual std::optional<AccessItem> Resolve(std::string_view sidText) = 0;
  // A typed name: "user", "group", "DOMAIN\name".
  virtual std::optional<AccessItem> ResolveName(std::string_view name) = 0;
};
// NSS accounts through common/account; domains through the directory when it answers.
std::unique_ptr<AccountSource> SystemAccounts();

class AccessListModel {
 public:
  AccessListModel(AccountSource& src, std::string_view accessList);
  // The allowed identifiers joined with ";", cut before an entry that would not fit.
  std::string AccessListText() const;
  // Loads position pos once (domain empty: this computer), then returns the rows of
  // the available list for it.
  std::vector<AccessItem> Show(int pos, const std::string& domain, bool users, bool groups);
  bool Loaded(int pos) const { return m_loaded.count(pos) != 0; }
  // Moves entries by identifier; returns the ones moved.
  std::vector<AccessItem> Allow(const std::vector<std::string>& sidTexts);
  std::vector<AccessItem> Disallow(const std::vector<std::string>& sidTexts);
  // Adds a resolved account to the allowed list unless it is there already.
  bool Add(const AccessItem& item);
  // Whether a row of this entry belongs in the available list now shown.
  bool Visible(const AccessItem& item, bool users, bool groups) const;
  const std::vector<AccessItem>& Allowed() const { return m_allowed; }
  const std::vector<AccessItem>& Available() const { return m_available; }

 private:
  AccountSource& m_src;
  std::vector<AccessItem> m_allowed, m_available;
  std::set<int> m_loaded;
  std::string m_shownName;  // the computer or domain whose accounts are shown
};

class CDlgAccess : public QDialog {
  Q_OBJECT
 public:
  // save(accessList, defDomain) stores into the pool, writes the table and asks for
  // the reload; false when that failed.
  using SaveFn = std::function<bool(const std::string& accessList, const std::string& defDomain)>;
  CDlgAccess(AccountSource& src, const std::string& accessList, const std::string& defDomain,
             SaveFn save, QWidget* parent = nullptr);

  QComboBox* DomainBox() const { return m_domains; }
  QCheckBox* ShowUsers() const { return m_users; }
  QCheckBox* ShowGroups() const { return m_groups; }
  QTreeWidget* AvailableList() const { return m_available; }
  QTreeWidget* AllowedList() const { return m_allowed; }
  QPushButton* AllowButton() const { return m_allow; }
  QPushButton* DisallowButton() const { return m_disallow; }
  QPushButton* ApplyButton() const { return m_apply; }
  QPushButton* AdvancedAddButton() const { return m_advanced; }
  const AccessListModel& Model() const { return *m_model; }
  // Advanced Add without its prompt: resolves and adds a typed name. False when unknown.
  bool AddByName(const QString& name);

 public slots:
  void accept() override;
  bool Apply();

 private:
  void showDomain();
  void runLoading(const std::function<void()>& work);
  void addRow(QTreeWidget* list, const AccessItem& item);
  void onAdvancedAdd();
  std::vector<std::string> selectedSids(QTreeWidget* list) const;
  std::string domainText() const;

  AccountSource& m_src;
  SaveFn m_save;
  std::unique_ptr<AccessListModel> m_model;
  QComboBox* m_domains;
  QCheckBox *m_users, *m_groups;
  QTreeWidget *m_available, *m_allowed;
  QPushButton *m_allow, *m_disallow, *m_apply, *m_advanced;
  int m_shown = -1;
};

}  // namespace quorin::monitor
