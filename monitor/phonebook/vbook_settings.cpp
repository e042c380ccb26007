// Where a pool's virtual phone book lives, and the name of a new phone book file.
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <fcntl.h>
#include <unistd.h>

#include "common/platform/paths.h"
#include "monitor/help/help.h"
#include "monitor/logview/log_dialogs.h"
#include "monitor/phonebook/phonebook_dialogs.h"

namespace quorin::monitor {
namespace {

// Lets the user choose whether a pool's virtual phone book is a text file or an ODBC table, and
// edits the caller's pool record in place. The constructor takes a snapshot of the location fields
// before anything is altered. After that, file names and default names go straight into the
// record, while the mode and the typed ODBC fields reach it in done(), which compares the record
// with the snapshot to set the changed flag. DlgNewBook just collects a file name; the caller
// checks it and creates the file.
QString q(std::string_view s) { return QString::fromLocal8Bit(s.data(), static_cast<int>(s.size())); }
std::string local(const QString& s) { return s.toLocal8Bit().toStdString(); }

// Field width less the terminating zero: longer text would be cut when stored.
template <size_t N>
int fieldWidth(const char (&)[N]) {
  return static_cast<int>(N - 1);
}

// The fields this dialog may change, as one value to compare.
std::string locationOf(const PoolRecord& r) {
  // The zero byte before each field keeps neighbouring fields apart. Without it, file "ab" with
  // source "c" would compare equal to file "a" with source "bc", and a real change would go
  // unnoticed.
  std::string s = std::to_string(r.VirtualPhoneBook);
  for (std::string_view f : {FieldView(r.VPBFileName), FieldView(r.VPBODBC), FieldView(r.VPBTableName),
                             FieldView(r.VPBODBCLogin), FieldView(r.VPBODBCPwd)}) {
    s += '\0';
    s += f;
  }
  return s;
}

}  // namespace

// Creates no file itself: OK merely closes the dialog, and the caller reads the text through
// NameEdit().
DlgNewBook::DlgNewBook(const QString& proposed, QWidget* parent) : QDialog(parent) {
  setWindowTitle("Quorin Server - Create New Phone Book");
  m_name = new QLineEdit(proposed, this);
  m_name->setMinimumWidth(m_name->fontMetrics().horizontalAdvance('x') * 48);
  auto* label = new QLabel("&File Name:", this);
  label->setBuddy(m_name);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  auto* v = new QVBoxLayout(this);
  v->addWidget(label);
  v->addWidget(m_name);
  v->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Makes sure that path can be opened for reading and writing, creating the file when it is absent.
// There is no O_TRUNC or O_EXCL, so an existing phone book keeps its contents and counts as
// success. A directory fails, because it can't be opened for writing.
bool CDlgBkSettings::CreateBookFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0660);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Works on a zeroed probe record, so settings can be tried without touching the pool's own. The
// loaded entries are thrown away; a result of exactly 1 counts as success.
bool CDlgBkSettings::TestTable(const std::string& source, const std::string& login, const std::string& password,
                               const std::string& table) {
  // The server's own loader: what passes here is what the server will read.
  PoolRecord probe{};
  probe.VirtualPhoneBook = kPhoneBookTable;
  SetField(probe.VPBODBC, source);
  SetField(probe.VPBODBCLogin, login);
  SetField(probe.VPBODBCPwd, password);
  SetField(probe.VPBTableName, table);
  PhoneBook ignored;
  return LoadPhoneBook(probe, ignored) == 1;
}

// Keeps a reference to rec, which must therefore outlive the dialog. m_initial is taken before the
// body runs, because showMode() may already fill in a default name there, and that has to count as
// a change.
CDlgBkSettings::CDlgBkSettings(PoolRecord& rec, std::string dataFolder, QWidget* parent)
    : QDialog(parent), m_rec(rec), m_dataFolder(std::move(dataFolder)), m_initial(locationOf(rec)) {
  setWindowTitle(QString("Virtual Phone Book for %1").arg(q(FieldView(rec.Name))));
  m_textMode = new QRadioButton("Use &Text file", this);
  m_odbcMode = new QRadioButton("Use &ODBC database", this);
  auto* locationLabel = new QLabel("Virtual Phone Book location: ", this);
  m_location = new QLabel(this);
  m_location->setWordWrap(true);
  m_location->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_location->setMinimumWidth(m_location->fontMetrics().horizontalAdvance('x') * 50);
  m_select = new QPushButton("&Select Phonebook", this);
  m_create = new QPushButton("C&reate New Phonebook", this);

  m_odbcBox = new QWidget(this);
  m_sources = new QComboBox(m_odbcBox);
  // Editable: a configured source missing from the list is kept, not dropped.
  m_sources->setEditable(true);
  // lineEdit() is null until the box is editable, so this has to follow setEditable(true).
  m_sources->lineEdit()->setMaxLength(fieldWidth(rec.VPBODBC));
  m_sources->setAccessibleName("ODBC Data Source");
  m_login = new QLineEdit(q(FieldView(rec.VPBODBCLogin)), m_odbcBox);
  m_login->setMaxLength(fieldWidth(rec.VPBODBCLogin));
  m_login->setAccessibleName("Login");
  m_password = new QLineEdit(q(FieldView(rec.VPBODBCPwd)), m_odbcBox);
  m_password->setMaxLength(fieldWidth(rec.VPBODBCPwd));
  m_password->setEchoMode(QLineEdit::Password);
  m_password->setAccessibleName("Password");
  m_help = new QPushButton("&Help", m_odbcBox);
  m_odbc = new QPushButton("O&DBC", m_odbcBox);
  m_test = new QPushButton("T&est", m_odbcBox);
  auto* g = new QGridLayout(m_odbcBox);
  g->setContentsMargins(0, 0, 0, 0);
  // The buddy makes the label's & shortcut move the focus to the field beside it.
  auto label = [this](const char* text, QWidget* buddy) {
    auto* l = new QLabel(text, m_odbcBox);
    l->setBuddy(buddy);
    return l;
  };
  g->addWidget(label("ODBC Data Sou&rce:", m_sources), 0, 0);
  g->addWidget(m_sources, 0, 1);
  g->addWidget(label("&Login:", m_login), 1, 0);
  g->addWidget(m_login, 1, 1);
  g->addWidget(label("&Password:", m_password), 2, 0);
  g->addWidget(m_password, 2, 1);
  auto* odbcButtons = new QHBoxLayout;
  odbcButtons->addStretch(1);
  for (QPushButton* b : {m_help, m_odbc, m_test}) odbcButtons->addWidget(b);
  g->addLayout(odbcButtons, 3, 0, 1, 2);

  auto* close = new QPushButton("Close", this);
  close->setDefault(true);
  auto* fileButtons = new QHBoxLayout;
  fileButtons->addWidget(m_select);
  fileButtons->addWidget(m_create);
  fileButtons->addStretch(1);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  bottom->addWidget(close);
  auto* v = new QVBoxLayout(this);
  v->addWidget(m_textMode);
  v->addWidget(m_odbcMode);
  v->addWidget(locationLabel);
  v->addWidget(m_location);
  v->addLayout(fileButtons);
  v->addWidget(m_odbcBox);
  v->addStretch(1);
  v->addLayout(bottom);

  // The sources and the mode button are set before showMode() reads them, and before the signals
  // below are connected, so opening refreshes the view once.
  fillSources(q(FieldView(rec.VPBODBC)));
  (rec.VirtualPhoneBook & kPhoneBookTable ? m_odbcMode : m_textMode)->setChecked(true);
  showMode();

  // One signal covers both directions: the radio buttons share a parent and exclude each other, so
  // each switch toggles m_textMode as well.
  connect(m_textMode, &QRadioButton::toggled, this, [this] { showMode(); });
  connect(m_sources, &QComboBox::currentTextChanged, this, [this] { showMode(); });
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  connect(m_select, &QPushButton::clicked, this, [this] {
    QString path = QFileDialog::getOpenFileName(this, "Select Phonebook", q(FieldView(m_rec.VPBFileName)),
                                                "Text Files (*.txt);;All Files (*)");
    // An empty path means that the file dialog was cancelled; the record keeps its file.
    if (path.isEmpty()) return;
    SetField(m_rec.VPBFileName, local(path));
    showMode();
  });
  connect(m_create, &QPushButton::clicked, this, [this] {
    DlgNewBook dlg(q(JoinPath(m_dataFolder, "phonebook.txt")), this);
    if (dlg.exec() != QDialog::Accepted) return;
    const std::string name = local(dlg.NameEdit()->text().trimmed());
    if (name.empty()) return;
    // A name as long as the field leaves no room for the terminating zero. The length is tested
    // first, so no file is created for a path that could not be stored whole.
    if (name.size() >= sizeof m_rec.VPBFileName || !CreateBookFile(name)) {
      QMessageBox::warning(this, "Create New Phone Book", "Can not create file.  Please check file path!");
      return;
    }
    SetField(m_rec.VPBFileName, name);
    showMode();
  });
  connect(m_odbc, &QPushButton::clicked, this, [this] {
    // Saved first because fillSources() clears the box, and with it a source name that was typed
    // but not yet stored.
    const QString current = m_sources->currentText();
    OpenOdbcSettings(this);
    fillSources(current);
  });
  connect(m_test, &QPushButton::clicked, this, [this] {
    QApplication::setOverrideCursor(Qt::WaitCursor);  // a connect may wait for the database
    // Tests what is in the fields now, before done() stores it. The table name has no field here;
    // it comes from the record, where showMode() has put "phonebook" if it was empty.
    const bool ok = TestTable(local(m_sources->currentText()), local(m_login->text()), local(m_password->text()),
                              std::string(FieldView(m_rec.VPBTableName)));
    // Override cursors stack, so each set needs its restore; done before the message box so that
    // the box gets the normal pointer.
    QApplication::restoreOverrideCursor();
    if (ok)
      QMessageBox::information(this, "Database Test", "Connection is Successful");
    else
      QMessageBox::warning(this, "Database Test", "Can not connect to Data Base. Please check settings!");
  });
  connect(m_help, &QPushButton::clicked, this, [this] { OpenGuidePage(this, ProgramFolder(), kGuideDatabase); });
}

// Rebuilds the list and puts select back, listed or not. Filling an empty box makes Qt pick the
// first entry, so setCurrentIndex() is called even with -1 to undo that; the unlisted name is then
// written as free text.
void CDlgBkSettings::fillSources(const QString& select) {
  m_sources->clear();
  m_sources->addItems(CLogDlg::DataSources());
  int found = m_sources->findText(select, Qt::MatchExactly);
  m_sources->setCurrentIndex(found);
  if (found < 0) m_sources->setEditText(select);
}

// Brings the visible controls and the location text in line with the mode. It also writes: an
// empty table or file name in the record gets its default here, so the text shown and the name
// stored agree. The default file is named but not created.
void CDlgBkSettings::showMode() {
  const bool odbc = m_odbcMode->isChecked();
  m_odbcBox->setVisible(odbc);
  m_select->setVisible(!odbc);
  m_create->setVisible(!odbc);
  if (odbc) {
    if (m_rec.VPBTableName[0] == '\0') SetField(m_rec.VPBTableName, "phonebook");
    m_location->setText(QString("ODBC data source: %1; Table: %2")
                            .arg(m_sources->currentText(), q(FieldView(m_rec.VPBTableName))));
  } else {
    if (m_rec.VPBFileName[0] == '\0') SetField(m_rec.VPBFileName, JoinPath(m_dataFolder, "phonebook.txt"));
    m_location->setText(q(FieldView(m_rec.VPBFileName)));
  }
}

// accept() and reject() both end here, so closing the dialog in either way stores the settings;
// there is no path that discards them.
void CDlgBkSettings::done(int r) {
  // The bit "no phone book" and the other high bits belong to the pool dialog.
  const int32_t high = m_rec.VirtualPhoneBook & 0xF0;
  if (m_odbcMode->isChecked()) {
    m_rec.VirtualPhoneBook = high | kPhoneBookTable;
    SetField(m_rec.VPBODBC, local(m_sources->currentText()));
    SetField(m_rec.VPBODBCLogin, local(m_login->text()));
    SetField(m_rec.VPBODBCPwd, local(m_password->text()));
  } else {
    // The ODBC fields are left as they were, so a later switch back to the database finds them
    // again.
    m_rec.VirtualPhoneBook = high | kPhoneBookFile;
  }
  // Turned on but never off here, so a change noted earlier survives a comparison that finds no
  // difference.
  m_changed = m_changed || locationOf(m_rec) != m_initial;
  QDialog::done(r);
}

}  // namespace quorin::monitor
