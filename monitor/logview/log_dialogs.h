#pragma once
// The log options dialog, the dialed log viewer and the clear prompt, and what
// clearing a log does to its files and tables.
#include <QDialog>
#include <QMessageBox>
#include <QStringList>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "common/config/settings_schema.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace quorin::monitor {

class CLogDlg : public QDialog {
  Q_OBJECT
 public:
  // "Help" opens the database page of the guide in programFolder.
  CLogDlg(const LogSettings& s, std::string programFolder, QWidget* parent = nullptr);
  // The system data sources that unixODBC knows, in its order: those the service sees.
  static QStringList DataSources();
  // Connects and reads the pool-wide log table; true when both worked.
  static bool TestConnection(const std::string& source, const std::string& login,
                             const std::string& password);
  // Makes sure path is a folder, creating missing parents; false for a file there.
  static bool EnsureFolder(const std::string& path);

  // journalLogging stays -1 (the server's own rule) unless another entry was chosen.
  LogSettings Settings() const { return m_s; }
  QCheckBox* DisableDial() const { return m_noDial; }
  QCheckBox* Ascii() const { return m_ascii; }
  QCheckBox* Database() const { return m_odbc; }
  // "Enable Journal Logging": default, on, off.
  QComboBox* JournalBox() const { return m_journal; }
  QLineEdit* PathEdit() const { return m_path; }
  QComboBox* Sources() const { return m_sources; }
  QLineEdit* LoginEdit() const { return m_login; }
  QLineEdit* PasswordEdit() const { return m_password; }
  QPushButton* TestButton() const { return m_test; }
  QPushButton* OdbcButton() const { return m_odbcSettings; }
  QPushButton* HelpButton() const { return m_help; }

 public slots:
  void accept() override;

 private:
  void updateEnabled();
  void fillSources(const QString& select);
  LogSettings m_s;
  std::string m_programFolder;
  QCheckBox *m_noDial, *m_ascii, *m_odbc;
  QComboBox* m_journal;
  QLineEdit *m_path, *m_login, *m_password;
  QComboBox* m_sources;
  QPushButton *m_browse, *m_test, *m_odbcSettings, *m_help;
  std::vector<std::pair<QLabel*, QWidget*>> m_labels;  // greyed with the control they name
};

// "All", "Current" or "Cancel" for Clear Log when more than one pool is configured.
class CDlgPromt : public QMessageBox {
  Q_OBJECT
 public:
  enum Choice { kCancel = 0, kCurrent = 1, kAll = 2 };
  explicit CDlgPromt(QWidget* parent = nullptr);
  // Runs the prompt; closing it counts as Cancel.
  Choice Ask();
  QPushButton* AllButton() const { return m_all; }
  QPushButton* CurrentButton() const { return m_current; }

 private:
  QPushButton *m_all, *m_current;
};

// Empties stored logs. all: every "*.log" of the log folder, and with database
// logging the tables "allpools", "dialed" and each pool's. Otherwise the file and
// table of `current` (a pool name; empty for all pools). A file or table that cannot
// be emptied is left as it is. log.path is the resolved log folder (see LogFolder).
void ClearStoredLogs(const LogSettings& log, bool all, const std::string& current,
                     const std::vector<std::string>& pools);

// The dialed calls log: the stored rows at showing, then each call as the server
// reports it, never more than 500 rows. Window-modal over the main window while shown.
class CViewLogDlg : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxRows = 500;
  static constexpr int kMaxField = 255;
  using Fields = std::array<std::string, 10>;  // Time, Duration, Phone, User, System, IP, Port, Pool, sent, received

  explicit CViewLogDlg(QWidget* parent = nullptr);
  // Loads the stored log these settings name and shows the window.
  void ShowLog(const LogSettings& log);
  // A dialed call from the status board; ignored while hidden.
  void AddRecord(const Fields& f);
  // Appends rows, dropping the oldest beyond the limit, painting suspended.
  void AddRows(const std::vector<Fields>& rows);
  // "Clear log" without its question: eraseStored also empties the file and table.
  void ClearLog(bool eraseStored);
  QTableWidget* List() const { return m_list; }
  QPushButton* ClearButton() const { return m_clear; }
  // The file the server writes dialed calls to, in a log folder.
  static std::string DialedFile(const std::string& folder);

 protected:
  void hideEvent(QHideEvent* e) override;

 private:
  void appendRow(const Fields& f);
  void onClear();
  QTableWidget* m_list;
  QPushButton* m_clear;
  LogSettings m_log;
};

}  // namespace quorin::monitor
