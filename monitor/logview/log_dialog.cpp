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
#include <sql.h>
#include <sqlext.h>
#include <filesystem>

#include "common/log/log_tables.h"
#include "common/odbc/odbc.h"
#include "monitor/logview/log_dialogs.h"

namespace quorin::monitor {

QStringList CLogDlg::DataSources() {
  QStringList out;
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return out;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLCHAR name[SQL_MAX_DSN_LENGTH + 1], desc[256];
  SQLSMALLINT nameLen = 0, descLen = 0;
  SQLUSMALLINT dir = SQL_FETCH_FIRST;
  for (int i = 0; i < 10000; ++i) {
    SQLRETURN rc = SQLDataSources(env, dir, name, sizeof name, &nameLen, desc, sizeof desc, &descLen);
    if (!SQL_SUCCEEDED(rc)) break;
    out << QString::fromLocal8Bit(reinterpret_cast<const char*>(name));
    dir = SQL_FETCH_NEXT;
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return out;
}

bool CLogDlg::TestConnection(const std::string& source, const std::string& login, const std::string& password) {
  OdbcConnection conn;
  if (!conn.Open() || !conn.Connect(source, login, password)) return false;
  OdbcStatement stmt;
  if (stmt.Execute(conn, "SELECT * FROM ALLPOOLS;")) return true;
  // A fresh database: make the table the server would log into, then read it.
  OdbcStatement create;
  if (!create.Execute(conn, LogTableCreateStatement(kAllPoolsTable, LogTableKind::Events))) return false;
  return stmt.Execute(conn, "SELECT * FROM " + QuoteSqlIdentifier(kAllPoolsTable) + ";");
}

bool CLogDlg::EnsureFolder(const std::string& path) {
  std::error_code ec;
  if (path.empty()) return false;
  if (std::filesystem::is_directory(path, ec)) return true;
  if (std::filesystem::exists(path, ec)) return false;
  return std::filesystem::create_directories(path, ec) && !ec;
}

CLogDlg::CLogDlg(const LogSettings& s, bool journal, QWidget* parent)
    : QDialog(parent), m_s(s), m_journal(journal) {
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
  m_journalBox = new QCheckBox("Enable Journal Logging", this);
  m_noDial->setChecked(s.disableDialLogging != 0);
  m_ascii->setChecked(s.asciiLogging != 0);
  m_odbc->setChecked(s.odbcLogging != 0);
  m_journalBox->setChecked(journal);
  m_sources->addItems(DataSources());
  int found = m_sources->findText(QString::fromStdString(s.odbcSource), Qt::MatchStartsWith);
  m_sources->setCurrentIndex(found);
  if (found < 0) m_sources->setEditText(QString());

  auto* g = new QGridLayout;
  g->addWidget(m_noDial, 0, 0, 1, 2);
  g->addWidget(m_ascii, 1, 0, 1, 2);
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
  g->addWidget(label("Pass&word:", m_password), 9, 0);
  g->addWidget(m_password, 10, 0);
  g->addWidget(m_journalBox, 11, 0, 1, 2);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  auto* v = new QVBoxLayout(this);
  v->addLayout(g);
  v->addWidget(buttons);
  updateEnabled();

  connect(m_ascii, &QCheckBox::toggled, this, &CLogDlg::updateEnabled);
  connect(m_odbc, &QCheckBox::toggled, this, &CLogDlg::updateEnabled);
  connect(m_browse, &QPushButton::clicked, this, [this] {
    QString dir = QFileDialog::getExistingDirectory(this, "Select Log Folder", m_path->text());
    if (!dir.isEmpty()) m_path->setText(dir);
  });
  connect(m_test, &QPushButton::clicked, this, [this] {
    if (TestConnection(m_sources->currentText().toStdString(), m_login->text().toStdString(),
                       m_password->text().toStdString()))
      QMessageBox::information(this, "Database Test", "Connection is Successful");
    else
      QMessageBox::critical(this, "Database Test", "Can not connect to Data Base. Please check settings!");
  });
  connect(buttons, &QDialogButtonBox::accepted, this, &CLogDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CLogDlg::reject);
}

void CLogDlg::updateEnabled() {
  for (QWidget* w : std::initializer_list<QWidget*>{m_path, m_browse}) w->setEnabled(m_ascii->isChecked());
  for (QWidget* w : std::initializer_list<QWidget*>{m_sources, m_login, m_password, m_test})
    w->setEnabled(m_odbc->isChecked());
  for (auto [l, buddy] : m_labels) l->setEnabled(buddy->isEnabled());
}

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
  m_journal = m_journalBox->isChecked();
  QDialog::accept();
}

}  // namespace quorin::monitor
