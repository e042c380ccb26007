// The Configuration tab: TCP port, the pool list and the port assignment lists.
#include <QEvent>
#include <QFile>
#include <QGroupBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QStyle>
#include <QToolTip>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "monitor/mainwindow/main_window.h"
#include "monitor/mainwindow/metrics_group.h"
#include "common/control/control_values.h"
#include "monitor/access/access_dialog.h"
#include "monitor/phonebook/phonebook_dialogs.h"
#include "monitor/pool/pool_dialogs.h"

namespace quorin::monitor {
namespace {

// Pool edits are made on m_working while m_saved keeps the table to fall back on, and
// ReloadFromSaved copies the second over the first. m_current is the 1-based number of the pool
// whose ports are shown; tree rows count from 0. The Assigned list is a view of that pool's
// record, so StoreCurrentPorts has to run before m_current changes or the lists are rebuilt. User
// edits set m_pending, while m_filling keeps changes made by the code from counting as edits. The
// Save and Log Options buttons just emit signals, but the access list editor writes the pool table
// from here.
QString q(std::string_view s) { return QString::fromLocal8Bit(s.data(), static_cast<int>(s.size())); }

// Reads the texts back in row order, converting to the local 8-bit encoding that q() converts
// from, so port names survive the trip through the widget.
std::vector<std::string> entries(const QListWidget* list) {
  std::vector<std::string> out;
  for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->text().toLocal8Bit().toStdString());
  return out;
}

// Clearing the list also drops its selection, so the move buttons have to be updated after a
// refill.
void fill(QListWidget* list, const std::vector<std::string>& names) {
  list->clear();
  for (const std::string& n : names) list->addItem(q(n));
}

// Walks the rows instead of using selectedItems(), so the indexes come out ascending whatever
// order the user clicked in. They index the vector that entries() returns for the same list.
std::vector<int> selectedRows(const QListWidget* list) {
  std::vector<int> rows;
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->isSelected()) rows.push_back(i);
  return rows;
}

}  // namespace

ConfigTab::ConfigTab(double scaleX, QWidget* parent) : QWidget(parent) {
  auto* tcpGroup = new QGroupBox("TCP port", this);
  m_portBox = new QLineEdit(tcpGroup);
  m_portBox->setMaxLength(5);
  // Measured with six digits although five can be typed, which leaves some slack in large fonts.
  m_portBox->setFixedWidth(std::max(static_cast<int>(60 * scaleX),
                                    m_portBox->fontMetrics().horizontalAdvance("655350") + 12));
  m_portBox->setAccessibleName("TCP port");
  // Digits only; the range is checked when the port is saved.
  m_portBox->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), m_portBox));
  m_portBox->setToolTip("A number from 1 to 65535");
  auto* portText = new QLabel(
      "Quorin Server accepts incoming connections on this port.\n"
      "If a firewall is installed,  allow incoming TCP traffic on this port.",
      tcpGroup);
  // Not wrapped: the window's minimum size then accounts for the whole text.
  auto* tcpRow = new QHBoxLayout(tcpGroup);
  tcpRow->addWidget(m_portBox, 0, Qt::AlignTop);
  tcpRow->addWidget(portText, 1);

  auto* throttleGroup = new QGroupBox("Failed logins", this);
  // Builds one limit box. It captures this because the change handler reads m_filling and sets
  // m_pending.
  auto spin = [&](int lo, int hi, const char* name) {
    auto* b = new QSpinBox(throttleGroup);
    b->setRange(lo, hi);
    b->setAccessibleName(name);
    // Screen readers land on the inner editor: it carries the name too.
    if (auto* edit = b->findChild<QLineEdit*>()) edit->setAccessibleName(name);
    // Connected after setRange: a range starting at 1 lifts the box's initial 0 to 1, and that
    // must not count as an edit.
    connect(b, &QSpinBox::valueChanged, this, [this] {
      if (!m_filling) m_pending = true;
    });
    return b;
  };
  m_failLimit = spin(0, 1000, "Failed logins allowed");
  // A spin box shows its special text at its minimum, so a limit of 0 reads "off".
  m_failLimit->setSpecialValueText("off");
  m_failWindow = spin(1, 1440, "Failed login window in minutes");
  m_blockMinutes = spin(1, 10080, "Block time in minutes");
  auto* throttleRow = new QHBoxLayout(throttleGroup);
  throttleRow->addWidget(new QLabel("Block an address after", throttleGroup));
  throttleRow->addWidget(m_failLimit);
  throttleRow->addWidget(new QLabel("failed logins within", throttleGroup));
  throttleRow->addWidget(m_failWindow);
  throttleRow->addWidget(new QLabel("min. for", throttleGroup));
  throttleRow->addWidget(m_blockMinutes);
  throttleRow->addWidget(new QLabel("min.", throttleGroup));
  throttleRow->addStretch(1);
  // Gives the boxes default values and a baseline to compare with until real settings are set. All
  // three boxes must exist by now, since showThrottle writes to each of them.
  SetThrottle(LoginThrottleSettings{});

  m_metrics = new MetricsGroup(this);
  connect(m_metrics, &MetricsGroup::edited, this, [this] { m_pending = true; });

  auto* poolGroup = new QGroupBox("Modem Pools", this);
  m_poolList = new QTreeWidget(poolGroup);
  m_poolList->setRootIsDecorated(false);
  m_poolList->setSelectionMode(QAbstractItemView::SingleSelection);
  m_poolList->setAllColumnsShowFocus(true);
  m_poolList->setHeaderLabels({"Name", "Description"});
  m_poolList->setColumnWidth(0, static_cast<int>(88 * scaleX));
  m_poolList->setColumnWidth(1, static_cast<int>(256 * scaleX));
  m_poolList->setAccessibleName("Modem Pools");
  // About five rows: the port lists below get the rest of the height.
  m_poolList->setMaximumHeight(m_poolList->fontMetrics().height() * 7);
  m_add = new QPushButton("&Add", poolGroup);
  m_remove = new QPushButton("&Remove", poolGroup);
  m_properties = new QPushButton("&Properties", poolGroup);
  m_phoneBook = new QPushButton("Pho&ne Book", poolGroup);  // H is Help's
  auto* poolButtons = new QHBoxLayout;
  for (QPushButton* b : {m_add, m_remove, m_properties, m_phoneBook}) poolButtons->addWidget(b);
  poolButtons->addStretch(1);

  auto* portGroup = new QGroupBox("Port Assignment ", poolGroup);
  m_available = new QListWidget(portGroup);
  m_assigned = new QListWidget(portGroup);
  for (QListWidget* l : {m_available, m_assigned}) {
    l->setSelectionMode(QAbstractItemView::ExtendedSelection);
    l->setMinimumHeight(l->fontMetrics().height() * 6);
    // Routes the focus events of both lists through eventFilter, which keeps the selection on one
    // side.
    l->installEventFilter(this);
  }
  auto* availLabel = new QLabel("Available &for Pool:", portGroup);
  availLabel->setBuddy(m_available);
  m_available->setAccessibleName("Available for Pool");
  auto* assignLabel = new QLabel("Assigned &to Pool:", portGroup);
  assignLabel->setBuddy(m_assigned);
  m_assigned->setAccessibleName("Assigned to Pool");
  m_toAssigned = new QPushButton(portGroup);
  m_toAssigned->setIcon(style()->standardIcon(QStyle::SP_ArrowRight));
  m_toAssigned->setAccessibleName("Assign to pool");
  m_toAssigned->setToolTip("Assign the selected ports to the pool");
  m_toAvailable = new QPushButton(portGroup);
  m_toAvailable->setIcon(style()->standardIcon(QStyle::SP_ArrowLeft));
  m_toAvailable->setAccessibleName("Remove from pool");
  m_toAvailable->setToolTip("Make the selected ports available");
  auto* moves = new QVBoxLayout;
  moves->addStretch(1);
  moves->addWidget(m_toAssigned);
  moves->addWidget(m_toAvailable);
  moves->addStretch(1);
  auto* ports = new QGridLayout(portGroup);
  ports->addWidget(availLabel, 0, 0);
  ports->addWidget(assignLabel, 0, 2);
  ports->addWidget(m_available, 1, 0);
  ports->addLayout(moves, 1, 1);
  ports->addWidget(m_assigned, 1, 2);

  auto* poolBox = new QVBoxLayout(poolGroup);
  poolBox->addWidget(m_poolList);
  poolBox->addLayout(poolButtons);
  poolBox->addWidget(portGroup, 1);

  m_save = new QPushButton("&Save Changes", this);
  m_logOptions = new QPushButton("Lo&g Options", this);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(m_save);
  bottom->addWidget(m_logOptions);
  bottom->addStretch(1);

  auto* v = new QVBoxLayout(this);
  v->addWidget(tcpGroup);
  v->addWidget(throttleGroup);
  v->addWidget(m_metrics);
  v->addWidget(poolGroup, 1);
  v->addLayout(bottom);

  QWidget* order[] = {m_portBox, m_failLimit, m_failWindow, m_blockMinutes, m_poolList, m_add, m_remove, m_properties, m_phoneBook,
                      m_available, m_toAssigned, m_toAvailable, m_assigned, m_save, m_logOptions};
  // Links neighbours pairwise, starting at 1 because each step needs a predecessor.
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
  // The metrics boxes are spliced in between the block time and the pool list, which the loop
  // above had linked directly. These three calls must therefore come after it.
  setTabOrder(m_blockMinutes, m_metrics->PortBox());
  setTabOrder(m_metrics->PortBox(), m_metrics->AddressBox());
  setTabOrder(m_metrics->AddressBox(), m_poolList);

  // textEdited fires for typing but not for setText, so ReloadFromSaved can fill the box without
  // marking an edit and no m_filling check is needed here.
  connect(m_portBox, &QLineEdit::textEdited, this, [this] { m_pending = true; });
  // Fires when the validator or the length limit refuses a key, such as a letter or a sixth digit.
  // A number like 70000 passes here, having five digits.
  connect(m_portBox, &QLineEdit::inputRejected, this, [this] {
    QToolTip::showText(m_portBox->mapToGlobal(QPoint(0, m_portBox->height())),
                       "The TCP port is a number from 1 to 65535.", m_portBox);
  });
  // Clearing and refilling the tree changes the current item too. Without the m_filling check, a
  // refill would switch pools halfway through and store the shown ports in the wrong record.
  connect(m_poolList, &QTreeWidget::currentItemChanged, this, [this] {
    if (!m_filling) switchPool(m_poolList->indexOfTopLevelItem(m_poolList->currentItem()));
  });
  connect(m_remove, &QPushButton::clicked, this, &ConfigTab::RemovePool);
  connect(m_add, &QPushButton::clicked, this, &ConfigTab::AddPool);
  connect(m_properties, &QPushButton::clicked, this, &ConfigTab::EditPool);
  // Double-click or Enter on a row: the row is the current pool already.
  connect(m_poolList, &QTreeWidget::itemActivated, this, &ConfigTab::EditPool);
  connect(m_phoneBook, &QPushButton::clicked, this, [this] {
    if (CDlgVBook(m_working->rec[m_current], this).exec() == QDialog::Accepted) m_pending = true;
  });
  connect(m_toAssigned, &QPushButton::clicked, this, [this] { move(true); });
  connect(m_toAvailable, &QPushButton::clicked, this, [this] { move(false); });
  connect(m_available, &QListWidget::itemDoubleClicked, this, [this] {
    move(true);
    m_toAssigned->setFocus();
  });
  connect(m_assigned, &QListWidget::itemDoubleClicked, this, [this] {
    move(false);
    m_toAvailable->setFocus();
  });
  connect(m_available, &QListWidget::itemSelectionChanged, this, &ConfigTab::updateMoveButtons);
  connect(m_assigned, &QListWidget::itemSelectionChanged, this, &ConfigTab::updateMoveButtons);
  connect(m_save, &QPushButton::clicked, this, &ConfigTab::saveRequested);
  connect(m_logOptions, &QPushButton::clicked, this, &ConfigTab::logOptionsRequested);
}

bool ConfigTab::eventFilter(QObject* watched, QEvent* event) {
  // Focus on one port list clears the other's selection, so a move has one source.
  if (event->type() == QEvent::FocusIn) {
    if (watched == m_available) m_assigned->clearSelection();
    if (watched == m_assigned) m_available->clearSelection();
    updateMoveButtons();
  } else if (event->type() == QEvent::FocusOut) {
    updateMoveButtons();
  }
  // The base class result is passed on, so the lists still handle their own focus events.
  return QWidget::eventFilter(watched, event);
}

// Replaces both copies, so unsaved pool edits in m_working are lost. m_current is set before the
// fills because both of them read it; row 0 is pool 1.
void ConfigTab::Load(const PoolTableCopy& saved,
                     const std::vector<std::pair<std::string, std::string>>& ports) {
  *m_saved = saved;
  *m_working = saved;
  m_machinePorts = ports;
  m_current = 1;
  fillPoolList(0);
  fillPortLists();
}

void ConfigTab::SetMachinePorts(const std::vector<std::pair<std::string, std::string>>& ports) {
  // The lists are about to be rebuilt from the records, so the shown assignment is stored first.
  StoreCurrentPorts();
  m_machinePorts = ports;
  fillPortLists();
}

// The values become the baseline that AppendThrottleEdits compares with and that showThrottle
// restores.
void ConfigTab::SetThrottle(const LoginThrottleSettings& s) {
  m_savedThrottle = s;
  showThrottle();
}

void ConfigTab::showThrottle() {
  // The earlier flag is put back at the end instead of false, so a call made during another fill
  // does not end that fill's protection.
  bool filling = m_filling;
  m_filling = true;
  m_failLimit->setValue(m_savedThrottle.failLimit);
  m_failWindow->setValue(m_savedThrottle.windowMinutes);
  m_blockMinutes->setValue(m_savedThrottle.blockMinutes);
  m_filling = filling;
}

LoginThrottleSettings ConfigTab::Throttle() const {
  LoginThrottleSettings s;
  s.failLimit = m_failLimit->value();
  s.windowMinutes = m_failWindow->value();
  s.blockMinutes = m_blockMinutes->value();
  return s;
}

// Returns false and appends nothing when the boxes match the baseline. If one value differs, say a
// limit of 5 changed to 6, the whole set is passed on, not just the changed key.
bool ConfigTab::AppendThrottleEdits(std::vector<ProfileEdit>& edits) {
  LoginThrottleSettings now = Throttle();
  // Untouched keys stay out of the file, as they were.
  if (now.failLimit == m_savedThrottle.failLimit && now.windowMinutes == m_savedThrottle.windowMinutes &&
      now.blockMinutes == m_savedThrottle.blockMinutes)
    return false;
  AppendLoginThrottleEdits(edits, now);
  return true;
}

void ConfigTab::ReloadFromSaved(int tcpPort) {
  m_portBox->setText(QString::number(tcpPort));
  showThrottle();
  m_metrics->ShowSaved();
  *m_working = *m_saved;
  // Dropped removals must not delete rules files at a later save, as those pools are back in the
  // table.
  m_removed.clear();
  int count = NamedPoolCount(*m_working);
  // An added pool that was never saved disappears here. With two saved pools and m_current at 3,
  // the selection returns to pool 1. This must precede fillPoolList, which reads the record of
  // m_current.
  if (m_current > count) m_current = 1;
  fillPoolList(m_current - 1);
  fillPortLists();
}

QString ConfigTab::PortText() const { return m_portBox->text(); }

// Rebuilds the tree from m_working and sets which buttons apply. selectRow is 0-based, and a row
// outside the list leaves the selection unset. m_current must already be valid, because the Phone
// Book button depends on its record.
void ConfigTab::fillPoolList(int selectRow) {
  m_filling = true;
  m_poolList->clear();
  int count = NamedPoolCount(*m_working);
  for (int n = 1; n <= count; ++n) {
    const PoolRecord& r = m_working->rec[n];
    m_poolList->addTopLevelItem(new QTreeWidgetItem(QStringList{q(FieldView(r.Name)), q(FieldView(r.Desc))}));
  }
  if (selectRow >= 0 && selectRow < count) m_poolList->setCurrentItem(m_poolList->topLevelItem(selectRow));
  // The last remaining pool cannot be removed, and adding stops at kMaxPools.
  m_remove->setEnabled(count > 1);
  m_add->setEnabled(count < kMaxPools);
  // Bit 0x80 of VirtualPhoneBook turns the button off; switchPool applies the same test when the
  // pool changes.
  m_phoneBook->setEnabled((m_working->rec[m_current].VirtualPhoneBook & 0x80) == 0);
  m_filling = false;
}

// Derives both lists from the machine's ports and the working records. Whatever the lists showed
// is overwritten, so changes not yet in the record are lost.
void ConfigTab::fillPortLists() {
  PortLists lists = BuildPortLists(m_machinePorts, m_working->rec, m_current);
  fill(m_available, lists.available);
  fill(m_assigned, lists.assigned);
  updateMoveButtons();
}

// The reverse of fillPortLists: writes the shown Assigned list into the record of m_current. It is
// correct only while the list and m_current belong to the same pool.
void ConfigTab::StoreCurrentPorts() { StorePorts(entries(m_assigned), m_working->rec[m_current]); }

void ConfigTab::switchPool(int row) {
  int pool = row + 1;
  // Row -1 means that no item is current. For the pool already shown there is nothing to do.
  if (row < 0 || pool == m_current) return;
  // Must run before m_current changes; otherwise the old pool's ports would land in the new pool's
  // record.
  StoreCurrentPorts();
  m_phoneBook->setEnabled((m_working->rec[pool].VirtualPhoneBook & 0x80) == 0);
  m_current = pool;
  fillPortLists();
}

void ConfigTab::move(bool toAssigned) {
  QListWidget* from = toAssigned ? m_available : m_assigned;
  // The row numbers refer to the lists as shown, so the entries are read before either list is
  // refilled.
  std::vector<int> sel = selectedRows(from);
  if (sel.empty()) return;
  std::vector<std::string> a = entries(m_available), b = entries(m_assigned);
  if (toAssigned) MovePorts(a, b, sel);
  else MovePorts(b, a, sel);
  fill(m_available, a);
  fill(m_assigned, b);
  // Stored at once, so the record already matches the lists if the pool is switched or a dialog
  // opens next.
  StoreCurrentPorts();
  m_pending = true;
  updateMoveButtons();
}

void ConfigTab::updateMoveButtons() {
  bool a = !m_available->selectedItems().isEmpty();
  bool b = !m_assigned->selectedItems().isEmpty();
  m_toAssigned->setEnabled(a);
  // The button that has something to move also becomes the default, so Enter triggers it.
  m_toAssigned->setDefault(a);
  m_toAvailable->setEnabled(b);
  m_toAvailable->setDefault(b);
}

void ConfigTab::AddPool() {
  int n = FirstFreePool(*m_working);
  // A result of 0 or less means no free slot, and no dialog opens.
  if (n > 0) openPoolDialog(n);
}

void ConfigTab::EditPool() { openPoolDialog(m_current); }

void ConfigTab::openPoolDialog(int index) {
  // The dialog works on m_working, so the ports on screen have to be in the record before it
  // opens.
  StoreCurrentPorts();
  CDlgPool dlg(*m_working, index, m_dataFolder, m_noDialLog, this);
  connect(&dlg, &CDlgPool::accessListRequested, this, [this, &dlg](int n) {
    // A successful access list save has written the whole table, so the pool dialog's earlier
    // changes no longer count as unsaved.
    if (openAccessList(n, &dlg)) dlg.ResetChanged();
  });
  connect(&dlg, &CDlgPool::dialRulesRequested, this, [&dlg](const QString& path) {
    CPhoneBook(path.toStdString(), &dlg).exec();
  });
  connect(&dlg, &CDlgPool::phoneBookRequested, this, [this, &dlg](int n) {
    CDlgBkSettings settings(m_working->rec[n], m_dataFolder, &dlg);
    settings.exec();
    if (settings.Changed()) m_pending = true;
  });
  bool ok = dlg.exec() == QDialog::Accepted;
  // Checked whatever way the dialog was closed, because it can report changes even when it was not
  // accepted.
  if (dlg.Changed()) m_pending = true;
  if (ok && index != m_current) m_current = index;  // an added pool becomes the current one
  // The name or description may have changed and a pool may have been added, so the tree and the
  // lists are both rebuilt.
  fillPoolList(m_current - 1);
  fillPortLists();
}

// The access list editor saves the whole pool table at once and asks for the reload.
bool ConfigTab::openAccessList(int index, QWidget* parent) {
  // Declared before the dialog, which is given a reference to it, so it is destroyed after the
  // dialog.
  std::unique_ptr<AccountSource> accounts = SystemAccounts();
  auto save = [this, index](const std::string& list, const std::string& domain) {
    SetField(m_working->rec[index].AccessSID, list);
    m_working->defDomain[index] = domain;
    // The order matters: the shown ports go into m_working, CommitWorking follows, and the file is
    // then written from m_saved. Skipping the first step would leave the latest port assignment
    // out of the save.
    StoreCurrentPorts();
    CommitWorking();
    std::vector<std::string> domains(std::begin(m_saved->defDomain), std::end(m_saved->defDomain));
    // On failure the rules files stay and no reload is requested, so the server is not told to
    // read a table that was not written.
    if (!WritePoolTable(m_settingsPath, m_saved->rec, domains)) return false;
    DeleteRemovedRules();
    // Sent last, so the new table is on disk before the reload is asked for.
    control::RequestUpdate(control::kUpdateReload);
    return true;
  };
  CDlgAccess dlg(*accounts, std::string(FieldView(m_working->rec[index].AccessSID)), m_saved->defDomain[index],
                 save, parent);
  if (dlg.exec() != QDialog::Accepted) return false;
  m_pending = false;
  return true;
}

void ConfigTab::RemovePool() {
  // Pools fill the records from 1 without gaps, so an empty name in record 2 means that pool 1 is
  // the only one.
  if (m_current == 1 && m_working->rec[2].Name[0] == '\0') {
    QMessageBox::warning(this, "Quorin Server", "You cannot remove the only pool.");
    return;
  }
  std::string name(FieldView(m_working->rec[m_current].Name));
  auto answer = QMessageBox::question(
      this, "Quorin Server",
      QString("Are you sure you want to remove pool \"%1\"?").arg(q(name)),
      QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  if (answer != QMessageBox::Yes) return;
  // The rules file goes only when the removal is saved: until then the pool is still
  // the server's, and dropping the edit must give it back with its rules.
  m_removed.push_back(name);
  m_pending = true;
  // The shown ports are deliberately not stored first: they belong to the pool being removed, and
  // once m_current is 1 they would overwrite pool 1's assignment. fillPortLists replaces them
  // below.
  RemovePoolAt(*m_working, m_current);
  m_current = 1;
  fillPoolList(0);
  fillPortLists();
}

// Must run after the table is committed and written, because it checks the removed names against
// m_saved.
void ConfigTab::DeleteRemovedRules() {
  for (const std::string& name : m_removed) {
    // The name becomes part of a path, so an empty one, one with a slash, and "." or ".." are
    // skipped to keep the deletion inside the data folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
    bool named = false;  // a pool of that name was added again: the file is its own
    // Stops at the first empty name, which ends the table. If "west" was removed and then added
    // again, it is found here and west_dialrules.txt is kept.
    for (int n = 1; n <= kMaxPools && m_saved->rec[n].Name[0]; ++n)
      named = named || FieldView(m_saved->rec[n].Name) == name;
    if (!named) QFile::remove(q(m_dataFolder + "/" + name + "_dialrules.txt"));
  }
  // Emptied even if a file could not be deleted, so a later save does not try these names again.
  m_removed.clear();
}

}  // namespace quorin::monitor
