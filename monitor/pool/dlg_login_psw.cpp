// The login/password dialog; in password-only form the login is hidden and empty.
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>

#include "monitor/pool/pool_dialogs.h"

namespace quorin::monitor {

// Asks for a password twice, with or without a login, and hands the values back through m_result.
// The fields start with the caller's values, both password fields alike, so an untouched dialog
// passes the comparison in accept(). m_result is filled there and nowhere else, so callers should
// read it after an accepted exec().
CDlgLoginPsw::CDlgLoginPsw(bool passwordOnly, const QString& login, const QString& password,
                           QWidget* parent)
    : QDialog(parent), m_passwordOnly(passwordOnly) {
  setWindowTitle("Change Password");
  m_login = new QLineEdit(login, this);
  m_login->setMaxLength(50);
  m_psw = new QLineEdit(password, this);
  m_confirm = new QLineEdit(password, this);
  for (QLineEdit* e : {m_psw, m_confirm}) {
    e->setMaxLength(30);
    e->setEchoMode(QLineEdit::Password);
  }
  m_login->setAccessibleName("Login");
  m_psw->setAccessibleName("Password");
  m_confirm->setAccessibleName("Confirm Password");
  auto* form = new QFormLayout;
  form->addRow("&Login:", m_login);
  form->addRow("&Password:", m_psw);
  form->addRow("&Confirm Password:", m_confirm);
  // Hides the whole row, label included; the field still exists and keeps its text.
  if (passwordOnly) form->setRowVisible(m_login, false);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &CDlgLoginPsw::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CDlgLoginPsw::reject);
  auto* v = new QVBoxLayout(this);
  v->addLayout(form);
  v->addWidget(buttons);
  (passwordOnly ? m_psw : m_login)->setFocus();
}

// A mismatch returns before the base accept(), so the dialog stays open with the typed text and
// m_result is untouched. Two empty passwords match and are accepted.
void CDlgLoginPsw::accept() {
  if (m_psw->text() != m_confirm->text()) {
    QMessageBox::warning(this, QString(), "Passwords do not match!");
    return;
  }
  m_result.login = m_passwordOnly ? QString() : m_login->text();
  m_result.password = m_psw->text();
  QDialog::accept();
}

}  // namespace quorin::monitor
