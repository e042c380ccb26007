// The entries of a pool's virtual phone book, and the dialog for one entry.
#include <QApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <vector>

#include "common/platform/atomic_file.h"
#include "monitor/phonebook/phonebook_dialogs.h"

namespace quorin::monitor {
namespace {

constexpr const char* kCaption = "Quorin Server Virtual Phone Book";

// Entries hold bytes in the local 8-bit encoding while the widgets hold Unicode; these two helpers
// are the crossing between them.
QString q(const std::string& s) { return QString::fromLocal8Bit(s.data(), static_cast<int>(s.size())); }
std::string local(const QString& s) { return s.toLocal8Bit().toStdString(); }

}  // namespace

// ---- one entry ----

CDlgNewEntry::CDlgNewEntry(const PhoneBookEntry& entry, bool textStore, QWidget* parent)
    : QDialog(parent), m_textStore(textStore) {
  setWindowTitle("Phone Entry");
  m_id = new QLineEdit(q(entry.virtualId), this);
  m_real = new QLineEdit(q(entry.realNumber), this);
  m_id->setMinimumWidth(m_id->fontMetrics().horizontalAdvance('0') * 34);
  auto* g = new QGridLayout;
  // The buddy gives the label's mnemonic a target, so Alt+V moves the focus to the ID field.
  auto label = [this](const char* text, QLineEdit* buddy) {
    auto* l = new QLabel(text, this);
    l->setBuddy(buddy);
    return l;
  };
  g->addWidget(label("&Virtual Phone ID:", m_id), 0, 0);
  g->addWidget(m_id, 0, 1);
  g->addWidget(label("&Real Phone Number:", m_real), 1, 0);
  g->addWidget(m_real, 1, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  auto* v = new QVBoxLayout(this);
  v->addLayout(g);
  v->addWidget(buttons);
  // OK goes to this class's accept, which may refuse to close; Cancel skips the checks.
  connect(buttons, &QDialogButtonBox::accepted, this, &CDlgNewEntry::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Returns the first problem found. Length is measured in local-encoding bytes, the form that is
// stored, so a character that takes two bytes counts twice.
QString CDlgNewEntry::Problem(const QString& id, const QString& real, bool textStore) {
  // The server skips longer entries: a number cut short would dial somebody else.
  if (local(id).size() > kPhoneBookFieldMax || local(real).size() > kPhoneBookFieldMax)
    return QString("Virtual Phone ID and Real Phone Number can have at most %1 characters each!")
        .arg(kPhoneBookFieldMax);
  // A line break would end the dial command early and start another.
  for (const QString& s : {id, real})
    for (QChar c : s)
      if (c.unicode() < 0x20 || c.unicode() == 0x7f)
        return "Virtual Phone ID and Real Phone Number can not contain control characters!";
  // The file's fields end at a comma: the server would read another pair.
  if (textStore && (id.contains(',') || real.contains(',')))
    return "Virtual Phone ID and Real Phone Number can not contain a comma in a text phone book!";
  // Empty fields pass here; CDlgVBook::acceptable refuses them after the dialog has closed.
  return {};
}

PhoneBookEntry CDlgNewEntry::Entry() const { return {local(m_id->text()), local(m_real->text())}; }

void CDlgNewEntry::accept() {
  QString problem = Problem(m_id->text(), m_real->text(), m_textStore);
  if (!problem.isEmpty()) {
    QMessageBox::warning(this, kCaption, problem);
    return;
  }
  QDialog::accept();
}

// ---- the list ----

CDlgVBook::CDlgVBook(const PoolRecord& rec, QWidget* parent) : QDialog(parent), m_rec(rec) {
  setWindowTitle(kCaption);
  m_list = new QTreeWidget(this);
  m_list->setRootIsDecorated(false);
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->setAllColumnsShowFocus(true);
  m_list->setHeaderLabels({"Virtual Phone ID", "Real Phone Number"});
  m_list->setColumnWidth(0, 180);
  m_list->setColumnWidth(1, 170);
  m_list->setMinimumWidth(360);
  m_list->setAccessibleName("Virtual Phone Book");
  m_new = new QPushButton("&New Entry ", this);
  m_edit = new QPushButton("&Edit Entry", this);
  m_remove = new QPushButton("&Remove Entry", this);
  auto* ok = new QPushButton("OK", this);
  ok->setDefault(true);
  auto* side = new QVBoxLayout;
  for (QPushButton* b : {m_new, m_edit, m_remove}) side->addWidget(b);
  side->addStretch(1);
  side->addWidget(ok);
  auto* h = new QHBoxLayout(this);
  h->addWidget(m_list, 1);
  h->addLayout(side);

  QApplication::setOverrideCursor(Qt::WaitCursor);  // a connect may wait for the database
  // Any result other than 1 counts as not loaded. exec then refuses to show the dialog and done
  // writes nothing, so a book that could not be read is not replaced by an empty one.
  m_loaded = LoadPhoneBook(m_rec, m_book) == 1;
  if (m_loaded && tableStore()) {
    // Without a connection the changes stay in the list.
    if (m_db.Open())
      m_db.Connect(FieldView(m_rec.VPBODBC), FieldView(m_rec.VPBODBCLogin), FieldView(m_rec.VPBODBCPwd));
  }
  QApplication::restoreOverrideCursor();
  // Runs before the selection signal is connected; fillList sets the button states itself.
  fillList(-1);

  connect(m_list, &QTreeWidget::itemSelectionChanged, this, &CDlgVBook::updateButtons);
  connect(m_list, &QTreeWidget::itemDoubleClicked, this, &CDlgVBook::editEntry);
  connect(m_new, &QPushButton::clicked, this, &CDlgVBook::newEntry);
  connect(m_edit, &QPushButton::clicked, this, &CDlgVBook::editEntry);
  connect(m_remove, &QPushButton::clicked, this, &CDlgVBook::removeEntry);
  // There is no Cancel button. accept and reject both end in the virtual done, so Escape or the
  // window's close button saves a text book just as OK does.
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

int CDlgVBook::exec() {
  if (!m_loaded) {
    // The message hangs on the parent because this dialog has not been shown.
    QMessageBox::warning(parentWidget(), kCaption,
                         "Can not load \"Virtual Phone Book\" entries. Please Check Settings!");
    return QDialog::Rejected;
  }
  return QDialog::exec();
}

void CDlgVBook::fillList(int select) {
  m_list->clear();
  // Rows follow m_book's order, so a row number is also an index into m_book. editEntry and
  // removeEntry rely on that; sorting the widget would make them act on the wrong entry.
  for (const PhoneBookEntry& e : m_book) m_list->addTopLevelItem(new QTreeWidgetItem({q(e.virtualId), q(e.realNumber)}));
  if (select >= 0 && select < m_list->topLevelItemCount()) m_list->setCurrentItem(m_list->topLevelItem(select));
  // Called directly because clearing the widget resets the selection without a reliable selection
  // signal.
  updateButtons();
}

void CDlgVBook::updateButtons() {
  const bool selected = !m_list->selectedItems().isEmpty();
  m_edit->setEnabled(selected);
  m_remove->setEnabled(selected);
}

void CDlgVBook::reload() {
  PhoneBook fresh;
  // Loads into a separate book so that a failed load leaves m_book alone. After a refused
  // statement this replaces the change already made in memory with what the table holds; if the
  // load fails too, that change stays in the list.
  if (LoadPhoneBook(m_rec, fresh) == 1) m_book = std::move(fresh);
  fillList(-1);
}

bool CDlgVBook::acceptable(const PhoneBookEntry& entry, int row) {
  for (size_t i = 0; i < m_book.size(); ++i) {
    // The row being edited is left out, so an entry may keep its own ID while its number changes;
    // -1 equals no index, so a new entry is compared with each one. IDs are compared byte by byte,
    // so case matters.
    if (static_cast<int>(i) != row && m_book[i].virtualId == entry.virtualId) {
      QMessageBox::warning(this, kCaption, QString("Virtual Phone ID %1 already exists!").arg(q(entry.virtualId)));
      return false;
    }
  }
  if (entry.virtualId.empty() || entry.realNumber.empty()) {
    QMessageBox::warning(this, kCaption, "Virtual Phone Id or/and Real Phone Number is empty!");
    return false;
  }
  return true;
}

bool CDlgVBook::change(const std::string& statement, std::initializer_list<std::string_view> values) {
  // With a text book or no connection there is nothing to send, and true lets the caller keep its
  // change in memory. False therefore means that a statement was tried and failed.
  if (!tableStore() || !m_db.Connected()) return true;
  std::vector<std::string_view> bound(values);
  OdbcStatement stmt;
  return stmt.ExecuteWith(m_db, statement, bound);
}

void CDlgVBook::newEntry() {
  CDlgNewEntry dlg({}, !tableStore(), this);
  if (dlg.exec() != QDialog::Accepted) return;
  PhoneBookEntry e = dlg.Entry();
  if (!acceptable(e, -1)) return;
  // The book changes first and the table second; when the statement fails, reload brings the
  // table's content back. The other two actions follow the same order.
  m_book.push_back(e);
  const std::string table(FieldView(m_rec.VPBTableName));
  if (!change(PhoneBookInsertStatement(table), {e.virtualId, e.realNumber})) {
    reload();
    return;
  }
  fillList(static_cast<int>(m_book.size()) - 1);
}

void CDlgVBook::editEntry() {
  QTreeWidgetItem* item = m_list->currentItem();
  // Double clicks arrive here as well as the button, so the selection is checked again rather than
  // left to the button state.
  if (!item || !item->isSelected()) return;
  const int row = m_list->indexOfTopLevelItem(item);
  if (row < 0 || row >= static_cast<int>(m_book.size())) return;
  CDlgNewEntry dlg(m_book[row], !tableStore(), this);
  if (dlg.exec() != QDialog::Accepted) return;
  PhoneBookEntry e = dlg.Entry();
  if (!acceptable(e, row)) return;
  // Saved before the row is overwritten: the table still holds the entry under its old ID, which
  // goes last in the values so the update can find it even when the ID itself was edited.
  const std::string old = m_book[row].virtualId;
  m_book[row] = e;
  const std::string table(FieldView(m_rec.VPBTableName));
  if (!change(PhoneBookUpdateStatement(table), {e.virtualId, e.realNumber, old})) {
    reload();
    return;
  }
  fillList(row);
}

void CDlgVBook::removeEntry() {
  QTreeWidgetItem* item = m_list->currentItem();
  if (!item || !item->isSelected()) return;
  const int row = m_list->indexOfTopLevelItem(item);
  if (row < 0 || row >= static_cast<int>(m_book.size())) return;
  if (QMessageBox::question(this, kCaption, "Are you sure you wish to delete this entry? ",
                            QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  // Copied before the erase, since a reference into m_book would no longer refer to this entry.
  const std::string id = m_book[row].virtualId;
  m_book.erase(m_book.begin() + row);
  const std::string table(FieldView(m_rec.VPBTableName));
  if (!change(PhoneBookDeleteStatement(table), {id})) {
    reload();
    return;
  }
  // Nothing is selected after a removal, so Edit and Remove are disabled until the user picks
  // another row, and a second click cannot delete the next entry.
  fillList(-1);
}

void CDlgVBook::done(int r) {
  // Only a loaded text book is written here, whether or not anything was edited; table changes
  // were sent at each action. If the write fails, answering No returns before QDialog::done, so
  // the dialog stays open with the edits, while Yes closes and drops them.
  if (m_loaded && !tableStore() && (m_rec.VirtualPhoneBook & kPhoneBookFile)) {
    // Replaced in one step: the server never reads half a book.
    const std::string path(FieldView(m_rec.VPBFileName));
    if (!WriteFileAtomic(path, FormatPhoneBookText(m_book), 0660) &&
        QMessageBox::question(this, kCaption,
                              QString("Can not write to phone book file %1. Close without saving the changes?")
                                  .arg(q(path)),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
      return;
  }
  m_db.Close();
  QDialog::done(r);
}

}  // namespace quorin::monitor
