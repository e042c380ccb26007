// The dial rules editor: the rules file of a pool, one rule a row.
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <fstream>
#include <sstream>

#include "common/platform/atomic_file.h"
#include "monitor/phonebook/phonebook_dialogs.h"

namespace quorin::monitor {

QStringList CPhoneBook::SplitRules(const std::string& text) {
  QStringList out;
  size_t start = 0;
  // CR and LF each end a line, so the empty piece inside a CR LF pair is dropped along with blank
  // lines. At start == size the search finds nothing, end equals start, and the loop ends without
  // adding a rule.
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out << QString::fromLocal8Bit(text.data() + start, static_cast<int>(end - start));
    start = end + 1;
  }
  return out;
}

CPhoneBook::CPhoneBook(std::string path, QWidget* parent) : QDialog(parent), m_path(std::move(path)) {
  setWindowTitle("Allowed Phone Numbers to Dialout - Wildcards supported");
  m_list = new QListWidget(this);
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  m_list->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                          QAbstractItemView::SelectedClicked);
  m_list->setAccessibleName("Phone Number");
  m_list->setMinimumWidth(400);
  auto* header = new QLabel("&Phone Number", this);
  header->setBuddy(m_list);
  m_add = new QPushButton("&Add", this);
  m_edit = new QPushButton("&Edit", this);
  m_delete = new QPushButton("&Delete", this);
  m_apply = new QPushButton("A&pply", this);
  auto* ok = new QPushButton("OK", this);
  ok->setDefault(true);
  auto* cancel = new QPushButton("Cancel", this);
  auto* side = new QVBoxLayout;
  for (QPushButton* b : {m_add, m_edit, m_delete}) side->addWidget(b);
  side->addStretch(1);
  for (QPushButton* b : {m_apply, ok, cancel}) side->addWidget(b);
  auto* left = new QVBoxLayout;
  left->addWidget(header);
  left->addWidget(m_list, 1);
  auto* h = new QHBoxLayout(this);
  h->addLayout(left, 1);
  h->addLayout(side);

  // Binary mode hands SplitRules the bytes as they are. A file that cannot be opened leaves the
  // list empty.
  std::ifstream in(m_path, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    for (const QString& rule : SplitRules(text.str())) {
      // Passing the list to the constructor appends the row. Items are not editable by default, so
      // without the flag neither a double click nor editItem would open an editor.
      auto* row = new QListWidgetItem(rule, m_list);
      row->setFlags(row->flags() | Qt::ItemIsEditable);
    }
  }

  connect(m_add, &QPushButton::clicked, this, [this] {
    // The placeholder is ordinary row text: if it is left as it is, Apply writes it like any other
    // rule.
    auto* row = new QListWidgetItem("New Number", m_list);
    row->setFlags(row->flags() | Qt::ItemIsEditable);
    m_list->setCurrentItem(row);
    m_list->editItem(row);
  });
  connect(m_edit, &QPushButton::clicked, this, [this] {
    // The current item can exist without being selected, so both are checked before acting on it.
    if (QListWidgetItem* row = m_list->currentItem(); row && row->isSelected()) m_list->editItem(row);
  });
  connect(m_delete, &QPushButton::clicked, this, [this] {
    // Deleting the item also takes it out of the list widget.
    if (QListWidgetItem* row = m_list->currentItem(); row && row->isSelected()) delete row;
  });
  connect(m_apply, &QPushButton::clicked, this, &CPhoneBook::Apply);
  connect(ok, &QPushButton::clicked, this, &CPhoneBook::accept);
  // Cancel drops only the edits made since the last successful Apply; what was applied stays in
  // the file.
  connect(cancel, &QPushButton::clicked, this, &CPhoneBook::reject);
}

bool CPhoneBook::Apply() {
  std::string bytes;
  // Rows go out in list order, in the same local encoding they were read with. A row edited down
  // to nothing becomes a bare CR LF, which SplitRules drops at the next load.
  for (int i = 0; i < m_list->count(); ++i) bytes += m_list->item(i)->text().toLocal8Bit().toStdString() + "\r\n";
  // Replaced in one step: the server never reads half a list.
  if (WriteFileAtomic(m_path, bytes, 0660)) return true;
  QMessageBox::critical(this, "Quorin Server", "Can not write to phonebook file: permission denied");
  return false;
}

void CPhoneBook::accept() {
  // Closing after a failed write would lose the edits.
  if (Apply()) QDialog::accept();
}

}  // namespace quorin::monitor
