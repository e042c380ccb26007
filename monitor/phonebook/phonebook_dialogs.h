#pragma once
// The phone book and dial rules editors of a pool.
#include <QDialog>
#include <QStringList>
#include <string>

#include "common/config/pool.h"
#include "common/odbc/odbc.h"
#include "common/phonebook/phonebook.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace quorin::monitor {

// The allowed dial-out numbers of a pool, one rule a row, edited in place and written
// back to the rules file on Apply and OK (which stays open when the write fails).
class CPhoneBook : public QDialog {
  Q_OBJECT
 public:
  explicit CPhoneBook(std::string path, QWidget* parent = nullptr);
  // Rules of a file's text: every non-empty line between CR and LF, unchanged.
  static QStringList SplitRules(const std::string& text);

  QListWidget* List() const { return m_list; }
  QPushButton* AddButton() const { return m_add; }
  QPushButton* EditButton() const { return m_edit; }
  QPushButton* DeleteButton() const { return m_delete; }
  QPushButton* ApplyButton() const { return m_apply; }

 public slots:
  // Writes every row as one CR LF line; false (after telling the user) when it cannot.
  bool Apply();
  void accept() override;

 private:
  std::string m_path;
  QListWidget* m_list;
  QPushButton *m_add, *m_edit, *m_delete, *m_apply;
};

// ---- virtual phone book ----

// Where a pool's phone book lives: a text file or an ODBC table. Changes the record
// only when it closes, however it closes.
class CDlgBkSettings : public QDialog {
  Q_OBJECT
 public:
  CDlgBkSettings(PoolRecord& rec, std::string dataFolder, QWidget* parent = nullptr);
  // Opens or creates path, keeping an existing file as it is.
  static bool CreateBookFile(const std::string& path);
  // Connects and reads the table, creating it when missing; true when both worked.
  static bool TestTable(const std::string& source, const std::string& login, const std::string& password,
                        const std::string& table);

  QRadioButton* TextMode() const { return m_textMode; }
  QRadioButton* OdbcMode() const { return m_odbcMode; }
  QLabel* Location() const { return m_location; }
  QPushButton* SelectButton() const { return m_select; }
  QPushButton* CreateButton() const { return m_create; }
  QComboBox* Sources() const { return m_sources; }
  QLineEdit* LoginEdit() const { return m_login; }
  QLineEdit* PasswordEdit() const { return m_password; }
  QPushButton* TestButton() const { return m_test; }
  QPushButton* OdbcButton() const { return m_odbc; }
  // True once closing changed the record.
  bool Changed() const { return m_changed; }

  void done(int r) override;

 private:
  void showMode();
  void fillSources(const QString& select);
  PoolRecord& m_rec;
  std::string m_dataFolder;
  std::string m_initial;  // the record's location fields at the start
  bool m_changed = false;
  QRadioButton *m_textMode, *m_odbcMode;
  QLabel* m_location;
  QPushButton *m_select, *m_create, *m_help, *m_odbc, *m_test;
  QComboBox* m_sources;
  QLineEdit *m_login, *m_password;
  QWidget* m_odbcBox;
};

// The name of a new phone book file.
class DlgNewBook : public QDialog {
  Q_OBJECT
 public:
  DlgNewBook(const QString& proposed, QWidget* parent = nullptr);
  QLineEdit* NameEdit() const { return m_name; }

 private:
  QLineEdit* m_name;
};

// One entry. OK refuses what the store cannot keep as typed.
class CDlgNewEntry : public QDialog {
  Q_OBJECT
 public:
  CDlgNewEntry(const PhoneBookEntry& entry, bool textStore, QWidget* parent = nullptr);
  // Why the store cannot keep the pair, or empty when it can.
  static QString Problem(const QString& id, const QString& real, bool textStore);
  PhoneBookEntry Entry() const;
  QLineEdit* IdEdit() const { return m_id; }
  QLineEdit* RealEdit() const { return m_real; }

 public slots:
  void accept() override;

 private:
  bool m_textStore;
  QLineEdit *m_id, *m_real;
};

// The entries of a pool's phone book. A table changes at each action, a text file once
// when the dialog closes. Nothing is shown or written when the book cannot be loaded.
class CDlgVBook : public QDialog {
  Q_OBJECT
 public:
  explicit CDlgVBook(const PoolRecord& rec, QWidget* parent = nullptr);
  bool Loaded() const { return m_loaded; }
  const PhoneBook& Book() const { return m_book; }
  // Tells the user and returns Rejected at once when the book could not be loaded.
  int exec() override;

  QTreeWidget* List() const { return m_list; }
  QPushButton* NewButton() const { return m_new; }
  QPushButton* EditButton() const { return m_edit; }
  QPushButton* RemoveButton() const { return m_remove; }

  void done(int r) override;

 private:
  bool tableStore() const { return (m_rec.VirtualPhoneBook & kPhoneBookTable) != 0; }
  void fillList(int select);
  void updateButtons();
  void reload();
  // The duplicate and empty checks; true when entry may replace row `row` (-1: a new one).
  bool acceptable(const PhoneBookEntry& entry, int row);
  bool change(const std::string& statement, std::initializer_list<std::string_view> values);
  void newEntry();
  void editEntry();
  void removeEntry();

  PoolRecord m_rec;
  PhoneBook m_book;
  bool m_loaded = false;
  OdbcConnection m_db;
  QTreeWidget* m_list;
  QPushButton *m_new, *m_edit, *m_remove;
};

}  // namespace quorin::monitor
