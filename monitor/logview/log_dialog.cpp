// The log options dialog.
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "common/log/log_tables.h"
#include "common/odbc/odbc.h"
#include "monitor/help/help.h"
#include "monitor/logview/log_dialogs.h"

namespace quorin::monitor {

QStringList CLogDlg::DataSources() {
  // The service sees system data sources only; a user's own would pass Test here
  // and fail in the server.
  QStringList out;
  for (const std::string& name : OdbcSystemDataSources()) out << QString::fromLocal8Bit(name.c_str());
  return out;
}

// Proves that the log table can be read, not just that the login works. It can change the
// database: a table created here stays after the test. The statements are declared after conn, so
// they are destroyed before the connection they run on.
bool CLogDlg::TestConnection(const std::string& source, const std::string& login, const std::string& password) {
  OdbcConnection conn;
  if (!conn.Open() || !conn.Connect(source, login, password)) return false;
  OdbcStatement stmt;
  // Any failure of this query is treated as a missing table; if the cause is another one, the
  // create or the second read has to fail for the test to say so.
  if (stmt.Execute(conn, "SELECT * FROM ALLPOOLS;")) return true;
  // A fresh database: make the table the server would log into, then read it.
  OdbcStatement create;
  if (!create.Execute(conn, LogTableCreateStatement(kAllPoolsTable, LogTableKind::Events))) return false;
  return stmt.Execute(conn, "SELECT * FROM " + QuoteSqlIdentifier(kAllPoolsTable) + ";");
}

// True when path is a folder at the end, with missing parents created on the way. An empty path or
// an existing file of that name gives false. The error_code overloads report file system errors
// through the result instead of throwing.
bool CLogDlg::EnsureFolder(const std::string& path) {
  std::error_code ec;
  if (path.empty()) return false;
  if (std::filesystem::is_directory(path, ec)) return true;
  if (std::filesystem::exists(path, ec)) return false;
  return std::filesystem::create_directories(path, ec) && !ec;
}

// Fills the widgets from s, lays them out and connects the signals last. Edits stay in the widgets
// until accept() copies them to m_s, so Cancel leaves the settings alone.
CLogDlg::CLogDlg(const LogSettings& s, std::string programFolder, QWidget* parent)
    : QDialog(parent), m_s(s), m_programFolder(std::move(programFolder)) {
  setWindowTitle("Quorin Server - Log Options");
  m_noDial = new QCheckBox("Disable Dial logging and Dial blocking", this);
  m_ascii = new QCheckBox("Enable logging to ascii logs", this);
  m_path = new QLineEdit(QString::fromStdString(s.path), this);
  m_path->setAccessibleName("Log Files Path");
  // A usual log folder shows whole, and the button row has room for its buttons.
  m_path->setMinimumWidth(m_path->fontMetrics().averageCharWidth() * 40);
  m_browse = new QPushButton("&Browse", this);
  m_odbc = new QCheckBox("Enable logging to database", this);
  m_sources = new QComboBox(this);
  m_sources->setEditable(true);
  m_sources->setAccessibleName("ODBC Data Source");
  m_login = new QLineEdit(QString::fromStdString(s.login), this);
  m_login->setAccessibleName("Login");
  m_password = new QLineEdit(QString::fromStdString(s.password), this);
  m_password->setEchoMode(QLineEdit::Password);
  m_password->setAccessibleName("Password");
  m_test = new QPushButton("&Test", this);
  m_odbcSettings = new QPushButton("O&DBC", this);
  // Missing, the key means "on for the service under systemd": that must stay choosable.
  m_journal = new QComboBox(this);
  m_journal->addItems({"Default (on for the service under systemd)", "On", "Off"});
  m_journal->setAccessibleName("Enable Journal Logging");
  m_noDial->setChecked(s.disableDialLogging != 0);
  m_ascii->setChecked(s.asciiLogging != 0);
  m_odbc->setChecked(s.odbcLogging != 0);
  // Maps the stored value to the list's order: -1 gives index 0 (default), 1 gives 1 (on), 0 gives
  // 2 (off). accept() holds the reverse table, so both must change together with the items.
  m_journal->setCurrentIndex(s.journalLogging < 0 ? 0 : s.journalLogging != 0 ? 1 : 2);
  m_sources->addItems(DataSources());
  const QString stored = QString::fromStdString(s.odbcSource);
  // An exact match wins; otherwise the first name that begins with the stored text is taken,
  // ignoring case. A stored "Log" would select "LogData", and OK would then save the full name.
  int found = m_sources->findText(stored, Qt::MatchExactly);
  // Every name begins with "": an unset source must not take the first in the list.
  if (found < 0 && !stored.isEmpty()) found = m_sources->findText(stored, Qt::MatchStartsWith);
  // Needed even when found is -1: filling an empty combo box selects its first entry, and -1
  // undoes that.
  m_sources->setCurrentIndex(found);
  // A configured source the list lacks is kept: OK must not drop it.
  if (found < 0) m_sources->setEditText(stored);

  auto* g = new QGridLayout;
  g->addWidget(m_noDial, 0, 0, 1, 2);
  g->addWidget(m_ascii, 1, 0, 1, 2);
  // Makes a label whose shortcut key moves the focus to buddy, and records the pair so that
  // updateEnabled() can grey both together.
  auto label = [this](const char* text, QWidget* buddy) {
    auto* l = new QLabel(text, this);
    l->setBuddy(buddy);
    m_labels.push_back({l, buddy});
    return l;
  };
  g->addWidget(label("Log Files &Path:", m_path), 2, 0, 1, 2);
  g->addWidget(m_path, 3, 0);
  g->addWidget(m_browse, 3, 1);
  g->addWidget(m_odbc, 4, 0, 1, 2);
  g->addWidget(label("ODBC &Data Source:", m_sources), 5, 0, 1, 2);
  g->addWidget(m_sources, 6, 0);
  g->addWidget(m_test, 6, 1);
  g->addWidget(label("&Login:", m_login), 7, 0);
  g->addWidget(m_login, 8, 0);
  g->addWidget(m_odbcSettings, 8, 1);
  g->addWidget(label("Pass&word:", m_password), 9, 0);
  g->addWidget(m_password, 10, 0);
  // Not made with label(): the journal choice depends on neither check box, so this label has no
  // state to follow.
  auto* journalLabel = new QLabel("Enable &Journal Logging:", this);
  journalLabel->setBuddy(m_journal);
  g->addWidget(journalLabel, 11, 0, 1, 2);
  g->addWidget(m_journal, 12, 0);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  m_help = buttons->addButton("&Help", QDialogButtonBox::HelpRole);
  auto* v = new QVBoxLayout(this);
  v->addLayout(g);
  v->addWidget(buttons);
  // Called by hand because the check boxes were set before their toggled signals were connected.
  // It must come after the labels are made, or they would miss the first update.
  updateEnabled();

  connect(m_ascii, &QCheckBox::toggled, this, &CLogDlg::updateEnabled);
  connect(m_odbc, &QCheckBox::toggled, this, &CLogDlg::updateEnabled);
  connect(m_browse, &QPushButton::clicked, this, [this] {
    QString dir = QFileDialog::getExistingDirectory(this, "Select Log Folder", m_path->text());
    // A cancelled folder dialog returns an empty string; the path already entered then stays.
    if (!dir.isEmpty()) m_path->setText(dir);
  });
  connect(m_test, &QPushButton::clicked, this, [this] {
    // Tests what the fields hold now, saved or not.
    if (TestConnection(m_sources->currentText().toStdString(), m_login->text().toStdString(),
                       m_password->text().toStdString()))
      QMessageBox::information(this, "Database Test", "Connection is Successful");
    else
      QMessageBox::critical(this, "Database Test", "Can not connect to Data Base. Please check settings!");
  });
  connect(m_odbcSettings, &QPushButton::clicked, this, [this] {
    // Taken before the list is rebuilt, since clearing the combo box also clears its edit text.
    const QString current = m_sources->currentText();
    OpenOdbcSettings(this);
    fillSources(current);
  });
  connect(m_help, &QPushButton::clicked, this, [this] { OpenGuidePage(this, m_programFolder, kGuideDatabase); });
  connect(buttons, &QDialogButtonBox::accepted, this, &CLogDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CLogDlg::reject);
}

// Reloads the list and puts the given text back. Unlike the constructor it looks for no prefix
// match, so a half-typed name is not replaced by a longer one.
void CLogDlg::fillSources(const QString& select) {
  m_sources->clear();
  m_sources->addItems(DataSources());
  const int found = m_sources->findText(select, Qt::MatchExactly);
  m_sources->setCurrentIndex(found);
  if (found < 0) m_sources->setEditText(select);
}

void CLogDlg::updateEnabled() {
  for (QWidget* w : std::initializer_list<QWidget*>{m_path, m_browse}) w->setEnabled(m_ascii->isChecked());
  for (QWidget* w : std::initializer_list<QWidget*>{m_sources, m_login, m_password, m_test, m_odbcSettings})
    w->setEnabled(m_odbc->isChecked());
  // Runs after the two loops above, because each label copies the state its buddy has just been
  // given.
  for (auto [l, buddy] : m_labels) l->setEnabled(buddy->isEnabled());
}

// Both checks come before the first write to m_s. When one fails, the dialog stays open with the
// settings unchanged, though a folder or table made by a check remains. An option that is off
// skips its check, but its fields are still stored, so they are there when it is switched on
// again.
void CLogDlg::accept() {
  if (m_ascii->isChecked() && !EnsureFolder(m_path->text().toStdString())) {
    QMessageBox::warning(this, QString(), "Path for ASCII log incorrect!");
    return;
  }
  if (m_odbc->isChecked() && !TestConnection(m_sources->currentText().toStdString(),
                                             m_login->text().toStdString(), m_password->text().toStdString())) {
    QMessageBox::warning(this, QString(), "Settings for ODBC log incorrect!");
    return;
  }
  m_s.disableDialLogging = m_noDial->isChecked() ? 1 : 0;
  m_s.asciiLogging = m_ascii->isChecked() ? 1 : 0;
  m_s.odbcLogging = m_odbc->isChecked() ? 1 : 0;
  m_s.path = m_path->text().toStdString();
  m_s.odbcSource = m_sources->currentText().toStdString();
  m_s.login = m_login->text().toStdString();
  m_s.password = m_password->text().toStdString();
  constexpr int kJournalOfIndex[] = {-1, 1, 0};
  // Index 0 gives -1, 1 gives 1 and 2 gives 0. The clamp turns the index -1 of a box without a
  // selection into 0, the default, and keeps the lookup inside the table.
  m_s.journalLogging = kJournalOfIndex[std::clamp(m_journal->currentIndex(), 0, 2)];
  // The base class closes the dialog with the accepted result; calling accept() unqualified here
  // would recurse.
  QDialog::accept();
}

}  // namespace quorin::monitor
