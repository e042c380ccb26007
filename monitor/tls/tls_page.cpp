// The SSL Encryption page.
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>
#include <strings.h>

#include "common/control/control_values.h"
#include "common/platform/paths.h"
#include "common/tls/cssl.h"
#include "monitor/tls/tls_page.h"

namespace quorin::monitor {
namespace {

// This order is shared by m_family, the flag arrays in showSettings() and collect(), and the index
// constants below; change them together.
constexpr const char* kFamilyNames[5] = {"RC4*", "3DES*", "CAMELLIA", "CHACHA20", "AES"};
constexpr int kRc4 = 0, k3Des = 1, kCam = 2, kCha = 3, kAes = 4;
// Indexes in the strength lists, where Low is 0.
constexpr int kMedium = 1, kHigh = 2;

// Settings text is held as local 8-bit bytes; collect() converts the other way with toLocal8Bit().
QString q(const std::string& s) { return QString::fromLocal8Bit(s.data(), static_cast<int>(s.size())); }

// Tells a missing key from an empty one: a key without a value still counts as present. Case is
// ignored.
bool hasKey(const ProfileFile& pf, const char* key) {
  for (const auto& [k, v] : pf.Entries("SSL"))
    if (strcasecmp(k.c_str(), key) == 0) return true;
  return false;
}

}  // namespace

// Builds the controls and their layout but reads no settings; Load() does that. The signals are
// connected last, because filling a combo box already changes its index and would otherwise run
// onChange() on a half-built page.
CtbSheet3::CtbSheet3(std::string settingsPath, std::string programFolder, QWidget* parent)
    : QWidget(parent), m_settingsPath(std::move(settingsPath)), m_programFolder(std::move(programFolder)) {
  m_useSsl = new QCheckBox(" Require SSL/TLS  Encryption", this);
  m_method = new QComboBox(this);
  // The position gives the stored method: index + 1. "TLS version 1.3 only" at index 2 is method
  // 3, the value DisplayedCiphers tests for, so a new entry must not shift the others.
  m_method->addItems({"TLSv1.x or SSLv3", "TLS version 1.3 or 1.2", "TLS version 1.3 only",
                      "TLS version 1.x (any)", "SSL version 3 only"});
  m_method->setAccessibleName("Method");
  m_min = new QComboBox(this);
  m_max = new QComboBox(this);
  for (QComboBox* c : {m_min, m_max}) c->addItems({"Low", "Medium", "High"});
  m_minLabel = new QLabel("Mi&nimum:", this);
  m_maxLabel = new QLabel("Ma&ximum:", this);
  m_minLabel->setBuddy(m_min);
  m_maxLabel->setBuddy(m_max);
  m_minText = new QLabel(this);
  m_maxText = new QLabel(this);
  for (int i = 0; i < 5; ++i) m_family[i] = new QCheckBox(kFamilyNames[i], this);
  m_note = new QLabel(
      "* The RC4 and 3DES ciphers have been depreciated and will be removed\n"
      "from future versions of the OpenSSL Toolkit.",
      this);
  m_display = new QPushButton("&Display Ciphers", this);
  m_file = new QLineEdit(this);
  m_file->setAccessibleName("Certificate File");
  m_choose = new QPushButton("Choose &File", this);
  m_pwd = new QPushButton("Change certificate &password", this);
  m_apply = new QPushButton("&Apply", this);
  m_restore = new QPushButton("&Restore Default Settings", this);

  auto* protocol = new QGroupBox("Protocol", this);
  auto* pv = new QVBoxLayout(protocol);
  pv->addWidget(m_method);
  auto* strength = new QGroupBox("Cipher Strength", this);
  auto* sg = new QGridLayout(strength);
  sg->addWidget(m_minLabel, 0, 0);
  sg->addWidget(m_min, 0, 1);
  sg->addWidget(m_minText, 0, 2);
  sg->addWidget(m_maxLabel, 1, 0);
  sg->addWidget(m_max, 1, 1);
  sg->addWidget(m_maxText, 1, 2);
  sg->setColumnStretch(2, 1);
  auto* families = new QGroupBox("Ciphers", this);
  auto* fg = new QGridLayout(families);
  // RC4, 3DES, CAMELLIA on the first row; CHACHA20 and AES on the second.
  for (int i = 0; i < 5; ++i) fg->addWidget(m_family[i], i / 3, i % 3);
  fg->addWidget(m_note, 2, 0, 1, 3);
  fg->addWidget(m_display, 3, 0, 1, 3, Qt::AlignLeft);
  auto* cert = new QGroupBox("Certificate File: ", this);
  auto* cg = new QGridLayout(cert);
  cg->addWidget(m_file, 0, 0, 1, 2);
  cg->addWidget(m_choose, 1, 0);
  cg->addWidget(m_pwd, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_apply);
  buttons->addWidget(m_restore);
  buttons->addStretch(1);
  auto* v = new QVBoxLayout(this);
  v->addWidget(m_useSsl);
  v->addWidget(protocol);
  v->addWidget(strength);
  v->addWidget(families);
  v->addWidget(cert);
  v->addStretch(1);
  v->addLayout(buttons);

  connect(m_useSsl, &QCheckBox::toggled, this, &CtbSheet3::onChange);
  for (QCheckBox* b : m_family) connect(b, &QCheckBox::toggled, this, &CtbSheet3::onChange);
  for (QComboBox* c : {m_method, m_min, m_max})
    connect(c, &QComboBox::currentIndexChanged, this, &CtbSheet3::onChange);
  // textEdited reports typing but not setText(), so showSettings() does not trigger it and
  // chooseFile() has to call onChange() itself.
  connect(m_file, &QLineEdit::textEdited, this, &CtbSheet3::onChange);
  connect(m_display, &QPushButton::clicked, this, &CtbSheet3::displayCiphers);
  connect(m_choose, &QPushButton::clicked, this, &CtbSheet3::chooseFile);
  connect(m_pwd, &QPushButton::clicked, this, &CtbSheet3::changePassword);
  connect(m_apply, &QPushButton::clicked, this, &CtbSheet3::Apply);
  connect(m_restore, &QPushButton::clicked, this, &CtbSheet3::restoreDefaults);
}

void CtbSheet3::Load() {
  ProfileFile pf = ProfileFile::Load(m_settingsPath);
  TlsSettings s = ReadTlsSettings(pf, m_programFolder, SettingsReader::kMonitor);
  showSettings(s);
  m_changed = false;
  // write() collects from the controls first, so it may only run after showSettings() has filled
  // them.
  if (!hasKey(pf, "Certificate file") || !hasKey(pf, "Certificate Password")) {
    if (!write())
      QMessageBox::warning(this, "Quorin Server", QString("Error: could not write %1.").arg(q(m_settingsPath)));
  }
}

// Calls updateEnabled() and not onChange(), so a change of rights alone does not mark the page as
// changed.
void CtbSheet3::SetAdministrator(bool on) {
  m_admin = on;
  updateEnabled();
}

// Takes over the whole of s, including the password, which has no control on the page. While
// m_filling is set, onChange() does nothing; otherwise the first control set would make collect()
// copy the old state of the remaining ones into m_s.
void CtbSheet3::showSettings(const TlsSettings& s) {
  m_s = s;
  m_filling = true;
  m_useSsl->setChecked(s.useSsl != 0);
  m_method->setCurrentIndex(s.method - 1);
  m_min->setCurrentIndex(s.minStrength);
  m_max->setCurrentIndex(s.maxStrength);
  const int flags[5] = {s.rc4, s.des3, s.cam, s.cha, s.aes};
  for (int i = 0; i < 5; ++i) m_family[i]->setChecked(flags[i] != 0);
  m_file->setText(q(s.certificateFile));
  m_filling = false;
  // Runs after the guard is released; it may raise the maximum, and its collect() brings that
  // correction into m_s.
  updateEnabled();
}

// The working copy follows the controls; a disabled box keeps its value.
void CtbSheet3::collect() {
  m_s.useSsl = m_useSsl->isChecked() ? 1 : 0;
  m_s.method = m_method->currentIndex() + 1;
  m_s.minStrength = m_min->currentIndex();
  m_s.maxStrength = m_max->currentIndex();
  int* flags[5] = {&m_s.rc4, &m_s.des3, &m_s.cam, &m_s.cha, &m_s.aes};
  for (int i = 0; i < 5; ++i) *flags[i] = m_family[i]->isChecked() ? 1 : 0;
  // The password is left alone here: it enters m_s only through showSettings() and
  // changePassword().
  m_s.certificateFile = m_file->text().toLocal8Bit().toStdString();
}

void CtbSheet3::onChange() {
  if (m_filling) return;
  updateEnabled();
  m_changed = true;
}

// Brings the page into a consistent state after a change: strength order, texts, enabled controls
// and finally the working copy, so Working() is current once it returns.
void CtbSheet3::updateEnabled() {
  m_filling = true;
  // The maximum never stays below the minimum: with minimum High (2) and maximum Medium (1), the
  // maximum becomes 2. Setting the index emits a signal, and m_filling keeps that from re-entering
  // through onChange().
  if (m_max->currentIndex() < m_min->currentIndex()) m_max->setCurrentIndex(m_min->currentIndex());
  m_filling = false;
  m_minText->setText(StrengthText(m_min->currentIndex()));
  m_maxText->setText(StrengthText(m_max->currentIndex()));
  const bool tls = m_admin && m_useSsl->isChecked();
  m_useSsl->setEnabled(m_admin);
  for (QWidget* w : std::initializer_list<QWidget*>{m_method, m_min, m_max, m_minLabel, m_maxLabel, m_minText,
                                                    m_maxText, m_file, m_choose, m_pwd, m_display, m_note})
    w->setEnabled(tls);
  // Apply and Restore stay usable without TLS: switching it off must be savable too.
  m_apply->setEnabled(m_admin);
  m_restore->setEnabled(m_admin);
  const int lo = m_min->currentIndex(), hi = m_max->currentIndex();
  bool on[5] = {};
  // A family can be ticked only if the range reaches a strength it belongs to. Low to Medium
  // enables all but CHACHA20, High to High only CAMELLIA, CHACHA20 and AES, Medium to High all
  // five, and Low to Low none.
  if (tls && lo <= kMedium && hi >= kMedium) on[kRc4] = on[k3Des] = on[kCam] = on[kAes] = true;
  if (tls && hi == kHigh) on[kAes] = on[kCha] = on[kCam] = true;
  for (int i = 0; i < 5; ++i) m_family[i]->setEnabled(on[i]);
  collect();
}

// With TLS off nothing is checked, so a bad certificate cannot prevent switching it off. Otherwise
// the ciphers are tested before the certificate, and only the first problem is reported.
bool CtbSheet3::CheckSettings() {
  collect();
  if (!m_s.useSsl) return true;
  const char* problem = nullptr;
  if (!CiphersSelected(m_s))
    problem = "No Encryption Ciphers are selected";
  else if (!CertificateLoads(m_s.certificateFile, m_s.certificatePassword))
    problem = "Certificate file or/and Certificate password incorrect!";
  if (problem == nullptr) return true;
  QMessageBox::critical(this, "SSL/TLS Encryption", problem);
  return false;
}

// Each failure or refusal returns with m_changed still set, so a later call tries again instead of
// reporting that nothing needed saving.
bool CtbSheet3::Apply() {
  if (!m_changed) return true;
  if (!CheckSettings()) return false;
  std::error_code ec;
  // The error_code form does not throw; a path that cannot be examined counts as missing. With TLS
  // on, CheckSettings() has just loaded the file, so in practice the question comes up with TLS
  // off.
  if (!std::filesystem::exists(m_s.certificateFile, ec) &&
      QMessageBox::warning(this, "Save SLL Settings", "Certificate file does not exist. Save Settings?",
                           QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return false;
  if (!write()) {
    QMessageBox::warning(this, "Quorin Server", QString("Error: could not write %1.").arg(q(m_settingsPath)));
    return false;
  }
  m_changed = false;
  // Requested only after the file is written, so that the reload finds the new values.
  control::RequestUpdate(control::kUpdateReload);
  return true;
}

bool CtbSheet3::write() {
  collect();
  return WriteTlsSettings(m_settingsPath, m_s);
}

// Lists the ciphers for the choice on the page, saved or not.
void CtbSheet3::displayCiphers() {
  collect();
  CCipherDlg dlg(DisplayedCiphers(m_s), this);
  dlg.exec();
}

void CtbSheet3::changePassword() {
  CSSLPwdDlg dlg(q(m_s.certificatePassword), this);
  // The new password stays in the working copy until Apply() writes it.
  if (dlg.exec() == QDialog::Accepted) m_s.certificatePassword = dlg.Password().toLocal8Bit().toStdString();
  m_changed = true;
}

void CtbSheet3::chooseFile() {
  QString path = QFileDialog::getOpenFileName(this, "Certificate File", m_file->text(),
                                              "X509 files (*.pem);;All Files (*)");
  // An empty path means the file dialog was cancelled; the old name stays.
  if (path.isEmpty()) return;
  m_file->setText(path);
  onChange();
}

// Only fills the page with the defaults; the file keeps its settings until Apply().
void CtbSheet3::restoreDefaults() {
  if (QMessageBox::warning(this, "Restore Default Settings",
                           "Are you sure you want to restore the default encryption settings?",
                           QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  TlsSettings d;
  d.certificateFile = JoinPath(m_programFolder, "sample.pem");
  d.certificatePassword = kDefaultCertificatePassword;
  // Medium to Medium leaves the CHACHA20 box disabled, yet it stays ticked and its 1 is kept, so
  // it takes effect once the maximum is raised to High.
  d.minStrength = 1;
  d.maxStrength = 1;
  d.useSsl = 1;
  d.method = 1;
  d.rc4 = 0;
  d.des3 = 0;
  d.cam = 0;
  d.cha = 1;
  d.aes = 1;
  showSettings(d);
  // Set by hand, because showSettings() silences onChange() while it fills the controls.
  m_changed = true;
}

}  // namespace quorin::monitor
