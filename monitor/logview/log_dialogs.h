#pragma once
// The log options dialog: text logs, database logging and its test, journal logging.
#include <QDialog>
#include <QStringList>
#include <string>
#include <utility>
#include <vector>

#include "common/config/settings_schema.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorin::monitor {

class CLogDlg : public QDialog {
  Q_OBJECT
 public:
  CLogDlg(const LogSettings& s, bool journal, QWidget* parent = nullptr);
  // System and user data sources that unixODBC knows, in its order.
  static QStringList DataSources();
  // Connects and reads the pool-wide log table; true when both worked.
  static bool TestConnection(const std::string& source, const std::string& login,
                             const std::string& password);
  // Makes sure path is a folder, creating missing parents; false for a file there.
  static bool EnsureFolder(const std::string& path);

  LogSettings Settings() const { return m_s; }
  bool Journal() const { return m_journal; }
  QCheckBox* DisableDial() const { return m_noDial; }
  QCheckBox* Ascii() const { return m_ascii; }
  QCheckBox* Database() const { return m_odbc; }
  QCheckBox* JournalBox() const { return m_journalBox; }
  QLineEdit* PathEdit() const { return m_path; }
  QComboBox* Sources() const { return m_sources; }
  QLineEdit* LoginEdit() const { return m_login; }
  QLineEdit* PasswordEdit() const { return m_password; }
  QPushButton* TestButton() const { return m_test; }

 public slots:
  void accept() override;

 private:
  void updateEnabled();
  LogSettings m_s;
  bool m_journal;
  QCheckBox *m_noDial, *m_ascii, *m_odbc, *m_journalBox;
  QLineEdit *m_path, *m_login, *m_password;
  QComboBox* m_sources;
  QPushButton *m_browse, *m_test;
  std::vector<std::pair<QLabel*, QWidget*>> m_labels;  // greyed with the control they name
};

}  // namespace quorin::monitor
