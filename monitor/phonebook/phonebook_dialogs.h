#pragma once
// The phone book and dial rules editors of a pool.
#include <QDialog>
#include <QStringList>
#include <string>

class QListWidget;
class QPushButton;

namespace quorin::monitor {

// The allowed dial-out numbers of a pool, one rule a row, edited in place and written
// back to the rules file on Apply and OK.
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

}  // namespace quorin::monitor
