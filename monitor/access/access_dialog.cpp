// The access list editor: available and allowed accounts, moves both ways, Advanced
// Add by typed name, Apply and OK saving through the owner.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/directory/net_utils.h"
#include "monitor/access/access_dialog.h"

namespace quorin::monitor {
namespace {

// Builds the editor window and turns its clicks into calls on the model, then mirrors the entries
// the model returns into two tree widgets. Rows carry the account's identifier text under
// Qt::UserRole, so selections go back to the model as identifiers, whatever order the rows are
// sorted in. Reads that may reach the directory run through runLoading on the GUI thread, behind a
// wait window. Moves change only the model and the widgets; Apply and OK hand the joined list to
// the save callback.
QString q(const std::string& s) { return QString::fromStdString(s); }

// One person (or two, for a group) drawn at 16 x 16: head and shoulders.
QIcon drawnIcon(bool group) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  auto person = [&p](double x, const QColor& c) {
    p.setBrush(c);
    p.drawEllipse(QRectF(x + 2, 1, 6, 6));
    // Angles count sixteenths of a degree, so 180 * 16 draws the upper half of the ellipse: with
    // top 8 and height 14 it spans y 8 to 15 and stays inside the pixmap.
    p.drawChord(QRectF(x, 8, 10, 14), 0, 180 * 16);
  };
  if (group) person(6, QColor(90, 130, 70));
  person(group ? 0 : 3, QColor(50, 100, 170));
  return QIcon(pm);
}

// Theme icons where the desktop has them, else drawn ones that tell the two apart.
QIcon userIcon() {
  QIcon i = QIcon::fromTheme("user-identity");
  return i.isNull() ? drawnIcon(false) : i;
}
QIcon groupIcon() {
  QIcon i = QIcon::fromTheme("system-users");
  return i.isNull() ? drawnIcon(true) : i;
}

QTreeWidget* makeList(QWidget* parent, const QString& name) {
  auto* l = new QTreeWidget(parent);
  l->setRootIsDecorated(false);
  l->setHeaderLabels({" "});
  l->setHeaderHidden(true);  // one untitled column: a header would only show a sort arrow
  l->setSelectionMode(QAbstractItemView::ExtendedSelection);
  l->setAllColumnsShowFocus(true);
  // Rows sort themselves by text as they are added, so a row's position says nothing about its
  // entry's place in the model.
  l->setSortingEnabled(true);
  l->sortByColumn(0, Qt::AscendingOrder);
  l->setAccessibleName(name);
  l->setMinimumWidth(170);
  return l;
}

}  // namespace

// The order matters: the model must exist before showDomain uses it, and signals are connected
// last so that filling and presetting the widgets triggers no reload. src is kept by reference
// here and in the model, so it must outlive the dialog.
CDlgAccess::CDlgAccess(AccountSource& src, const std::string& accessList, const std::string& defDomain,
                       SaveFn save, QWidget* parent)
    : QDialog(parent), m_src(src), m_save(std::move(save)) {
  setWindowTitle("Select Allowed Users and Groups");
  setMinimumSize(400, 400);
  setSizeGripEnabled(true);
  m_domains = new QComboBox(this);
  m_domains->setAccessibleName("Available domains");
  m_users = new QCheckBox("Display Available &Users", this);
  m_groups = new QCheckBox("Display Available &Groups", this);
  m_users->setChecked(true);
  m_groups->setChecked(true);
  m_available = makeList(this, "Available users and groups");
  m_allowed = makeList(this, "Allowed Users and Groups");
  m_allow = new QPushButton(this);
  m_allow->setIcon(style()->standardIcon(QStyle::SP_ArrowRight));
  m_allow->setAccessibleName("Allow");
  m_allow->setToolTip("Allow the selected users and groups");
  m_disallow = new QPushButton(this);
  m_disallow->setIcon(style()->standardIcon(QStyle::SP_ArrowLeft));
  m_disallow->setAccessibleName("Remove");
  m_disallow->setToolTip("Remove the selected users and groups from the allowed list");
  m_advanced = new QPushButton("Ad&vanced Add", this);
  auto* ok = new QPushButton("OK", this);
  ok->setDefault(true);
  m_apply = new QPushButton("&Apply", this);
  auto* cancel = new QPushButton("Cancel", this);

  auto* domainLabel = new QLabel("Available &domains", this);
  domainLabel->setBuddy(m_domains);
  auto* allowedLabel = new QLabel("A&llowed Users and Groups:", this);
  allowedLabel->setBuddy(m_allowed);
  auto* grid = new QGridLayout;
  auto* left = new QVBoxLayout;
  left->addWidget(domainLabel);
  left->addWidget(m_domains);
  left->addWidget(m_users);
  left->addWidget(m_groups);
  left->addWidget(m_available, 1);
  auto* moves = new QVBoxLayout;
  moves->addStretch(1);
  moves->addWidget(m_allow);
  moves->addWidget(m_disallow);
  moves->addStretch(1);
  auto* right = new QVBoxLayout;
  right->addWidget(allowedLabel);
  right->addWidget(m_allowed, 1);
  right->addWidget(m_advanced, 0, Qt::AlignHCenter);
  grid->addLayout(left, 0, 0);
  grid->addLayout(moves, 0, 1);
  grid->addLayout(right, 0, 2);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(ok);
  bottom->addWidget(m_apply);
  bottom->addWidget(cancel);
  bottom->addStretch(1);
  auto* v = new QVBoxLayout(this);
  v->addLayout(grid, 1);
  v->addLayout(bottom);

  m_model = std::make_unique<AccessListModel>(m_src, accessList);
  for (const AccessItem& i : m_model->Allowed()) addRow(m_allowed, i);

  m_domains->addItem("Local computer");
  runLoading([this] {
    for (const std::string& d : m_src.Domains()) m_domains->addItem(q(d));
  });
  // Starts from the first directory domain if there is one. An empty defDomain picks this
  // computer, otherwise the first item that begins with it wins: with Local computer, ALPHA and
  // BETA, "be" gives 2 and "gamma" stays at 1.
  int pick = m_domains->count() > 1 ? 1 : 0;
  if (defDomain.empty()) pick = 0;
  for (int i = 0; i < m_domains->count() && !defDomain.empty(); ++i)
    if (m_domains->itemText(i).startsWith(q(defDomain), Qt::CaseInsensitive)) {
      pick = i;
      break;
    }
  m_domains->setCurrentIndex(pick);
  showDomain();

  connect(m_domains, &QComboBox::currentIndexChanged, this, [this](int pos) {
    if (pos != m_shown) showDomain();
  });
  connect(m_users, &QCheckBox::clicked, this, &CDlgAccess::showDomain);
  connect(m_groups, &QCheckBox::clicked, this, &CDlgAccess::showDomain);
  connect(m_allow, &QPushButton::clicked, this, [this] {
    for (const AccessItem& i : m_model->Allow(selectedSids(m_available))) addRow(m_allowed, i);
    // The identifiers were read above, while the rows still existed. Deleting an item also takes
    // it out of its tree.
    qDeleteAll(m_available->selectedItems());
  });
  connect(m_disallow, &QPushButton::clicked, this, [this] {
    std::vector<AccessItem> moved = m_model->Disallow(selectedSids(m_allowed));
    qDeleteAll(m_allowed->selectedItems());
    // An entry hidden by the current domain or check boxes gets no row now; it stays in the
    // model's available list and appears when a later Show lets it through.
    for (const AccessItem& i : moved)
      if (m_model->Visible(i, m_users->isChecked(), m_groups->isChecked())) addRow(m_available, i);
  });
  connect(m_available, &QTreeWidget::itemDoubleClicked, m_allow, &QPushButton::click);
  connect(m_allowed, &QTreeWidget::itemDoubleClicked, m_disallow, &QPushButton::click);
  connect(m_advanced, &QPushButton::clicked, this, &CDlgAccess::onAdvancedAdd);
  connect(ok, &QPushButton::clicked, this, &CDlgAccess::accept);
  connect(m_apply, &QPushButton::clicked, this, &CDlgAccess::Apply);
  connect(cancel, &QPushButton::clicked, this, &CDlgAccess::reject);
}

// Runs work on the GUI thread, so the window stays frozen until it returns. An LdapError ends here
// as a warning, and whatever work had stored before the throw remains.
void CDlgAccess::runLoading(const std::function<void()>& work) {
  // The text is painted before the work blocks the thread.
  QDialog wait(this, Qt::Dialog | Qt::FramelessWindowHint);
  auto* label = new QLabel("Reading domain objects, please wait...", &wait);
  (new QVBoxLayout(&wait))->addWidget(label);
  wait.setModal(true);
  wait.show();
  // Lets the wait window paint; clicks and keys stay queued, so none can start another load from
  // inside this one.
  QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  bool failed = false;
  try {
    work();
  } catch (const LdapError&) {
    failed = true;
  }
  QApplication::restoreOverrideCursor();
  wait.close();
  if (failed)
    QMessageBox::warning(this, "Quorin Server", "The directory could not be read. Only the accounts "
                                                "already loaded are listed.");
}

void CDlgAccess::showDomain() {
  m_available->clear();
  int pos = m_domains->currentIndex();
  // An empty domain tells the model to use this computer; a box with no current item (-1) falls in
  // the same case.
  std::string domain = pos <= 0 ? std::string() : m_domains->currentText().toStdString();
  bool users = m_users->isChecked(), groups = m_groups->isChecked();
  std::vector<AccessItem> rows;
  // A loaded position is only filtered, so it needs no wait window. If the load throws, the
  // position stays unloaded and the next showDomain tries it again.
  if (m_model->Loaded(pos)) rows = m_model->Show(pos, domain, users, groups);
  else runLoading([&] { rows = m_model->Show(pos, domain, users, groups); });
  for (const AccessItem& i : rows) addRow(m_available, i);
  m_shown = pos;
}

void CDlgAccess::addRow(QTreeWidget* list, const AccessItem& item) {
  auto* row = new QTreeWidgetItem(QStringList{q(item.RowText())});
  row->setIcon(0, item.IsGroup() ? groupIcon() : userIcon());
  row->setData(0, Qt::UserRole, q(item.sidText));
  row->setToolTip(0, item.IsGroup() ? "Group" : "User");
  list->addTopLevelItem(row);
}

std::vector<std::string> CDlgAccess::selectedSids(QTreeWidget* list) const {
  std::vector<std::string> out;
  for (QTreeWidgetItem* i : list->selectedItems()) out.push_back(i->data(0, Qt::UserRole).toString().toStdString());
  return out;
}

std::string CDlgAccess::domainText() const {
  return m_domains->currentIndex() <= 0 ? std::string("Local computer") : m_domains->currentText().toStdString();
}

bool CDlgAccess::AddByName(const QString& name) {
  std::optional<AccessItem> item = m_src.ResolveName(name.trimmed().toStdString());
  if (!item) return false;
  // Add drops the entry from the model's available list, so its row must go too. Counting down
  // keeps the remaining indexes valid while rows are taken out, and a taken row belongs to the
  // caller, hence the delete.
  for (int i = m_available->topLevelItemCount() - 1; i >= 0; --i)
    if (m_available->topLevelItem(i)->data(0, Qt::UserRole).toString() == q(item->sidText))
      delete m_available->takeTopLevelItem(i);
  // An account that is already allowed gets no second row, yet the name was known and the result
  // is still true.
  if (m_model->Add(*item)) addRow(m_allowed, *item);
  return true;
}

void CDlgAccess::onAdvancedAdd() {
  bool ok = false;
  QString name = QInputDialog::getText(this, "Advanced Add",
                                       "User or group name (name or DOMAIN\\name):", QLineEdit::Normal,
                                       QString(), &ok);
  if (!ok || name.trimmed().isEmpty()) return;
  if (!AddByName(name))
    QMessageBox::warning(this, "Quorin Server", QString("\"%1\" is not a known user or group.").arg(name.trimmed()));
}

bool CDlgAccess::Apply() {
  // An empty save callback counts as a failed save.
  if (m_save && m_save(m_model->AccessListText(), domainText())) return true;
  QMessageBox::warning(this, "Quorin Server", "The settings could not be saved.");
  return false;
}

void CDlgAccess::accept() {
  // A failed save keeps the dialog open with the edits intact.
  if (Apply()) QDialog::accept();
}

}  // namespace quorin::monitor
