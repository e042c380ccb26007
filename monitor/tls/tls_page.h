#pragma once
// The SSL Encryption page: the [SSL] keys of Server.ini, checked with OpenSSL before
// they are saved, with the cipher list and the certificate password dialogs.
#include <QDialog>
#include <QWidget>
#include <string>
#include <vector>

#include "common/config/settings_schema.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace quorin::monitor {

// Strength texts beside the strength lists (0 Low, 1 Medium, 2 High).
QString StrengthText(int strength);

// The ciphers "Display Ciphers" lists for these settings, in OpenSSL's order.
std::vector<std::string> DisplayedCiphers(const TlsSettings& s);
// True when the cipher string of the settings leaves at least one cipher.
bool CiphersSelected(const TlsSettings& s);
// True when the certificate file and its key load with the password.
bool CertificateLoads(const std::string& file, const std::string& password);

// The cipher list dialog: what the current choice allows.
class CCipherDlg : public QDialog {
  Q_OBJECT
 public:
  CCipherDlg(const std::vector<std::string>& names, QWidget* parent = nullptr);
  QListWidget* List() const { return m_list; }

 private:
  QListWidget* m_list;
};

// The certificate password entry: two password edits that must agree.
class CSSLPwdDlg : public QDialog {
  Q_OBJECT
 public:
  CSSLPwdDlg(const QString& password, QWidget* parent = nullptr);
  QString Password() const;
  QLineEdit* PasswordEdit() const { return m_password; }
  QLineEdit* ConfirmEdit() const { return m_confirm; }

 public slots:
  void accept() override;

 private:
  QLineEdit *m_password, *m_confirm;
};

class CtbSheet3 : public QWidget {
  Q_OBJECT
 public:
  CtbSheet3(std::string settingsPath, std::string programFolder, QWidget* parent = nullptr);

  // Reads [SSL] with the monitor's defaults and shows it; writes the whole section
  // when the certificate keys are missing, so the file then holds what is shown.
  void Load();
  // Without administrator rights nothing on the page can be changed.
  void SetAdministrator(bool on);
  bool Changed() const { return m_changed; }
  // The checks before saving, with their messages; true when the page may be left.
  bool CheckSettings();
  // Saves a changed page after its checks and asks the server to reload.
  // True when nothing needed saving or the settings were written.
  bool Apply();
  // The settings as the controls show them.
  const TlsSettings& Working() const { return m_s; }

  QCheckBox* UseSsl() const { return m_useSsl; }
  QComboBox* Method() const { return m_method; }
  QComboBox* MinStrength() const { return m_min; }
  QComboBox* MaxStrength() const { return m_max; }
  QLabel* MinText() const { return m_minText; }
  QLabel* MaxText() const { return m_maxText; }
  // RC4, 3DES, CAMELLIA, CHACHA20, AES
  QCheckBox* Family(int i) const { return m_family[i]; }
  QLineEdit* CertificateFile() const { return m_file; }
  QPushButton* DisplayCiphersButton() const { return m_display; }
  QPushButton* ChooseFileButton() const { return m_choose; }
  QPushButton* PasswordButton() const { return m_pwd; }
  QPushButton* ApplyButton() const { return m_apply; }
  QPushButton* RestoreButton() const { return m_restore; }

 private:
  void showSettings(const TlsSettings& s);
  void collect();
  void onChange();
  void updateEnabled();
  void displayCiphers();
  void changePassword();
  void chooseFile();
  void restoreDefaults();
  bool write();

  std::string m_settingsPath, m_programFolder;
  TlsSettings m_s;
  bool m_changed = false;
  bool m_admin = true;
  bool m_filling = false;

  QCheckBox* m_useSsl;
  QComboBox *m_method, *m_min, *m_max;
  QLabel *m_minText, *m_maxText, *m_minLabel, *m_maxLabel, *m_note;
  QCheckBox* m_family[5];
  QLineEdit* m_file;
  QPushButton *m_display, *m_choose, *m_pwd, *m_apply, *m_restore;
};

}  // namespace quorin::monitor
