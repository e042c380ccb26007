// The cipher list and certificate password dialogs, and the OpenSSL checks of the page.
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QVBoxLayout>
#include <algorithm>

#include "common/tls/cssl.h"
#include "monitor/tls/tls_page.h"

namespace quorin::monitor {
namespace {

constexpr int kTls13Only = 3;                 // "Method" of "TLS version 1.3 only"
constexpr int kCheckMethod = 4;               // TLS 1.0 and higher
constexpr int kAnyProtocol = 1;               // no protocol limits
// Counted in bytes of the local 8-bit form: under UTF-8, twelve letters of two bytes each make 24
// and are refused.
constexpr int kMaxStoredPasswordLength = 22;  // what the scrambled form can hold

// DisplayedCiphers and CiphersSelected both start from this string, so the list shown and the
// check before saving follow the same strengths and families.
std::string cipherString(const TlsSettings& s) {
  return BuildCipherList(s.minStrength, s.maxStrength, s.rc4, s.des3, s.cam, s.cha, s.aes);
}

}  // namespace

QString StrengthText(int strength) {
  switch (strength) {
    case 0:
      return "40/56/64 bits";
    case 1:
      return "128 bits (or depreciated)";
    case 2:
      return "Greater then 128 bits";
    // Also covers -1, the index of a combo box with nothing chosen.
    default:
      return QString();
  }
}

// Sets the cipher string on a client of the chosen method and reads back the names its session
// offers, so OpenSSL itself decides what is listed. A string it refuses gives an empty result,
// which CCipherDlg shows as a line of its own.
std::vector<std::string> DisplayedCiphers(const TlsSettings& s) {
  std::string list = cipherString(s);
  // In an OpenSSL cipher string a leading minus takes suites out of those selected before it, so
  // this part has to come last.
  if (s.method == kTls13Only) list += "-TLSv1:";
  CSSL_Client client(s.method);
  if (client.SetContextCipherList(list.c_str()) != 1) return {};
  std::vector<std::string> names = client.SessionCipherNames();
  // The TLS 1.3 suites stay in the session whatever the string says: show only those
  // of the families chosen.
  std::erase_if(names, [&s](const std::string& n) {
    // True removes the name. With aes 0 and cha 1, both AES suites go and
    // TLS_CHACHA20_POLY1305_SHA256 stays.
    if (!s.aes && (n == "TLS_AES_256_GCM_SHA384" || n == "TLS_AES_128_GCM_SHA256")) return true;
    return !s.cha && n == "TLS_CHACHA20_POLY1305_SHA256";
  });
  return names;
}

// Uses kCheckMethod instead of s.method, so the answer depends on the strengths and families
// alone.
bool CiphersSelected(const TlsSettings& s) {
  CSSL_Client client(kCheckMethod);
  if (client.SetContextCipherList(cipherString(s).c_str()) != 1) return false;
  return !client.SessionCipherNames().empty();
}

// One PEM file has to hold both the certificate and its private key. The password is set first
// because an encrypted key needs it while loading; the chain stops at the first step that fails.
bool CertificateLoads(const std::string& file, const std::string& password) {
  CSSL_Server server(-1, kAnyProtocol);
  return server.SetPassword(password.c_str()) == 1 &&
         server.SetCertificateFile(file.c_str()) == 1 && server.SetPrivateKeyFile(file.c_str()) == 1;
}

CCipherDlg::CCipherDlg(const std::vector<std::string>& names, QWidget* parent) : QDialog(parent) {
  setWindowTitle("Cipher List");
  m_list = new QListWidget(this);
  m_list->setAccessibleName("Ciphers");
  for (const std::string& n : names) m_list->addItem(QString::fromStdString(n));
  // The notice is an ordinary item, so List() then counts 1 although no cipher is available.
  if (names.empty()) m_list->addItem("No Avalable Ciphers!");
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  auto* v = new QVBoxLayout(this);
  v->addWidget(m_list);
  v->addWidget(buttons);
  resize(360, 320);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

// Both edits start with the current password, so OK without typing passes the comparison and keeps
// it.
CSSLPwdDlg::CSSLPwdDlg(const QString& password, QWidget* parent) : QDialog(parent) {
  setWindowTitle("Quorin Server - Certificate Password");
  m_password = new QLineEdit(password, this);
  m_confirm = new QLineEdit(password, this);
  for (QLineEdit* e : {m_password, m_confirm}) e->setEchoMode(QLineEdit::Password);
  auto* form = new QFormLayout;
  form->addRow("&Password:", m_password);
  form->addRow("&Confirm Password:", m_confirm);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  auto* v = new QVBoxLayout(this);
  v->addLayout(form);
  v->addWidget(buttons);
  setMinimumWidth(340);
  connect(buttons, &QDialogButtonBox::accepted, this, &CSSLPwdDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CSSLPwdDlg::reject);
}

QString CSSLPwdDlg::Password() const { return m_password->text(); }

// Either failed check returns before QDialog::accept(), which leaves the dialog open with both
// entries intact for correction.
void CSSLPwdDlg::accept() {
  if (m_password->text() != m_confirm->text()) {
    QMessageBox::critical(this, "Certificate Password", "Password confirmation not correct!");
    return;
  }
  // A longer password could not be stored, and the server would go on with the old one.
  if (m_password->text().toLocal8Bit().size() > kMaxStoredPasswordLength) {
    QMessageBox::critical(this, "Certificate Password",
                          "The certificate password can have at most 22 characters.");
    return;
  }
  QDialog::accept();
}

}  // namespace quorin::monitor
