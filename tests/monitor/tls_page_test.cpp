// The SSL Encryption page offscreen, against real OpenSSL and the generated sample.pem:
// defaults written on a fresh file, enabling, the checks before saving, the stored
// password forms, the cipher list, and the main window keeping a page that fails them.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <deque>
#include <functional>
#include <fstream>
#include <sstream>

#include "common/control/control_values.h"
#include "common/tls/cssl.h"
#include "monitor/mainwindow/main_window.h"
#include "monitor/tls/tls_page.h"
#include "tests/support/scratch_folder.h"

using namespace quorin;
using namespace quorin::monitor;
using namespace quorin::testing;

namespace quorin {
namespace {

const std::string kProgram = QUORIN_PROGRAM_DIR;

// Answers whatever modal window the page opens: message boxes with `answer` (or OK),
// the password dialog with the next queued pair (Cancel when none is left), and the
// cipher list by taking its lines.
class Responder {
 public:
  Responder() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] { answerOne(); });
    m_timer.start(5);
  }
  QStringList texts;  // message box texts, each with its caption first
  std::vector<QStringList> lists;
  std::deque<std::pair<QString, QString>> passwords;
  QMessageBox::StandardButton answer = QMessageBox::Yes;

 private:
  // Clicked once this timer slot has returned: a click that opens another modal window
  // would otherwise run that window's loop inside the slot, where the timer cannot fire.
  void later(QAbstractButton* b) {
    m_clicking = true;
    QMetaObject::invokeMethod(b, [this, b] { m_clicking = false, b->click(); }, Qt::QueuedConnection);
  }
  void answerOne() {
    if (m_clicking) return;
    QWidget* w = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      texts << box->windowTitle() + ": " + box->text();
      QAbstractButton* b = box->button(answer);
      later(b ? b : box->button(QMessageBox::Ok));
    } else if (auto* pwd = qobject_cast<CSSLPwdDlg*>(w)) {
      if (passwords.empty()) return pwd->reject();
      pwd->PasswordEdit()->setText(passwords.front().first);
      pwd->ConfirmEdit()->setText(passwords.front().second);
      passwords.pop_front();
      later(pwd->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok));
    } else if (auto* ciphers = qobject_cast<CCipherDlg*>(w)) {
      QStringList l;
      for (int i = 0; i < ciphers->List()->count(); ++i) l << ciphers->List()->item(i)->text();
      lists.push_back(l);
      ciphers->accept();
    }
  }
  QTimer m_timer;
  bool m_clicking = false;
};

}  // namespace
}  // namespace quorin

class TlsPageTest : public QObject {
  Q_OBJECT
  QTemporaryDir m_root;
  std::string m_data, m_ini;

  std::unique_ptr<CtbSheet3> page(const std::string& ini) {
    std::ofstream(m_ini, std::ios::trunc) << ini;
    auto p = std::make_unique<CtbSheet3>(m_ini, kProgram);
    p->Load();
    return p;
  }
  ProfileFile file() const { return ProfileFile::Load(m_ini); }

 private slots:
  void initTestCase() {
    QVERIFY(m_root.isValid());
    m_data = m_root.path().toStdString() + "/data";
    QDir().mkpath(QString::fromStdString(m_data));
    m_ini = m_data + "/Server.ini";
    qputenv("QUORIN_DATA_DIR", QByteArray::fromStdString(m_data));
    qputenv("XDG_CONFIG_HOME", m_root.path().toUtf8() + "/config");
    QVERIFY(control::EnsureControlFolder());
  }
  void init() { QFile::remove(QString::fromStdString(control::ControlFolder() + "/" + control::kUpdateSettingsQuery)); }

  void freshFileGetsTheMonitorDefaults() {
    auto p = page("[TCPIP]\nIPPortNumber=6000\n");
    QVERIFY(!p->UseSsl()->isChecked());
    QCOMPARE(p->Method()->currentText(), QString("TLSv1.x or SSLv3"));
    QCOMPARE(p->MinStrength()->currentIndex(), 1);
    QCOMPARE(p->MaxStrength()->currentIndex(), 2);
    for (int i = 0; i < 5; ++i) QVERIFY(p->Family(i)->isChecked());
    QCOMPARE(p->CertificateFile()->text(), QString::fromStdString(kProgram + "/sample.pem"));
    QVERIFY(!p->Changed());
    // The section was written whole, and the server now reads the monitor's values.
    ProfileFile pf = file();
    QCOMPARE(pf.GetInt("TCPIP", "IPPortNumber", 0), 6000);
    TlsSettings srv = ReadTlsSettings(pf, "/elsewhere");
    QCOMPARE(srv.minStrength, 1);
    QCOMPARE(srv.rc4, 1);
    QCOMPARE(srv.des3, 1);
    QCOMPARE(srv.method, 1);
    QCOMPARE(srv.certificateFile, kProgram + "/sample.pem");
    QCOMPARE(srv.certificatePassword, std::string(kDefaultCertificatePassword));
    QCOMPARE(pf.GetString("SSL", "Certificate Password", 100), EncodeCertificatePassword("qindralu"));

    // Present keys are left alone; lower-case digits read as the default password.
    std::string stored = EncodeCertificatePassword("secret");
    std::string lower = QString::fromStdString(stored).toLower().toStdString();
    p = page("[SSL]\nCertificate file=/x.pem\nCertificate Password=" + lower + "\nMethod=3\nUse SSL=1\n");
    QCOMPARE(p->Working().certificatePassword, std::string(kDefaultCertificatePassword));
    QCOMPARE(p->Method()->currentText(), QString("TLS version 1.3 only"));
    QVERIFY(ReadText(m_ini).find("Min Strength") == std::string::npos);

    // Restore Default Settings fills the page after its question; nothing is written yet.
    const std::string before = ReadText(m_ini);
    Responder r;
    QTest::mouseClick(p->RestoreButton(), Qt::LeftButton);
    QCOMPARE(r.texts, QStringList{"Restore Default Settings: Are you sure you want to restore the default encryption settings?"});
    const TlsSettings& d = p->Working();
    QCOMPARE((std::vector<int>{d.minStrength, d.maxStrength, d.useSsl, d.method, d.rc4, d.des3, d.cam, d.cha, d.aes}),
             (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 1, 1}));
    QCOMPARE(d.certificateFile, kProgram + "/sample.pem");
    QCOMPARE(d.certificatePassword, std::string(kDefaultCertificatePassword));
    QVERIFY(p->Changed());
    QCOMPARE(ReadText(m_ini), before);
  }

  void enablingFollowsTheStrengthRange() {
    auto p = page("[SSL]\nUse SSL=1\nCertificate file=/x.pem\nCertificate Password=00\n");
    struct Case {
      int min, max;
      int shownMax;
      const char* enabled;  // RC4 3DES CAMELLIA CHACHA20 AES
    };
    const Case cases[] = {
        {2, 0, 2, "00111"},  // maximum below the minimum: raised to it
        {0, 0, 0, "00000"},
        {0, 1, 1, "11101"},
        {1, 2, 2, "11111"},
        {2, 2, 2, "00111"},
    };
    for (const Case& c : cases) {
      p->MinStrength()->setCurrentIndex(c.min);
      p->MaxStrength()->setCurrentIndex(c.max);
      QCOMPARE(p->MaxStrength()->currentIndex(), c.shownMax);
      QString got;
      for (int i = 0; i < 5; ++i) got += p->Family(i)->isEnabled() ? '1' : '0';
      QCOMPARE(got, QString(c.enabled));
      QCOMPARE(p->MinText()->text(), StrengthText(c.min));
    }
    QCOMPARE(StrengthText(2), QString("Greater then 128 bits"));
    QVERIFY(p->Changed());
    // Without TLS required only the switch and the save buttons remain; boxes keep values.
    p->UseSsl()->click();
    for (QWidget* w : std::initializer_list<QWidget*>{p->Method(), p->MinStrength(), p->Family(4),
                                                      p->CertificateFile(), p->DisplayCiphersButton()})
      QVERIFY(!w->isEnabled());
    QVERIFY(p->Family(4)->isChecked());
    QVERIFY(p->ApplyButton()->isEnabled());
    p->SetAdministrator(false);
    QVERIFY(!p->UseSsl()->isEnabled());
    QVERIFY(!p->ApplyButton()->isEnabled());
  }

  void applyRefusesWhatDoesNotLoad() {
    const std::string pem = kProgram + "/sample.pem";
    const std::string good = "[SSL]\nUse SSL=1\nCertificate file=" + pem + "\nCertificate Password=" +
                             EncodeCertificatePassword("qindralu") + "\n";
    struct Case {
      const char* name;
      std::string ini;
      std::function<void(CtbSheet3&)> change;
      QString message;
    };
    const Case cases[] = {
        {"no cipher", good, [](CtbSheet3& p) { p.MinStrength()->setCurrentIndex(0), p.MaxStrength()->setCurrentIndex(0); },
         "SSL/TLS Encryption: No Encryption Ciphers are selected"},
        {"missing certificate", good, [](CtbSheet3& p) { p.CertificateFile()->setText("/nonexistent/q.pem"), p.Family(0)->click(); },
         "SSL/TLS Encryption: Certificate file or/and Certificate password incorrect!"},
        {"wrong password", "[SSL]\nUse SSL=1\nCertificate file=" + pem + "\nCertificate Password=" +
                               EncodeCertificatePassword("wrong") + "\n",
         [](CtbSheet3& p) { p.Family(0)->click(); },
         "SSL/TLS Encryption: Certificate file or/and Certificate password incorrect!"},
    };
    for (const Case& c : cases) {
      auto p = page(c.ini);
      const std::string before = ReadText(m_ini);
      Responder r;
      c.change(*p);
      QVERIFY2(!p->Apply(), c.name);
      QCOMPARE(r.texts, QStringList{c.message});
      QCOMPARE(ReadText(m_ini), before);
      QVERIFY(p->Changed());
    }

    // The certificate and password that load are saved, and the server asked to reload.
    auto p = page(good);
    Responder r;
    p->Family(1)->click();  // 3DES off
    p->Method()->setCurrentIndex(1);
    QTest::mouseClick(p->ApplyButton(), Qt::LeftButton);
    QVERIFY(r.texts.isEmpty());
    QVERIFY(!p->Changed());
    TlsSettings srv = ReadTlsSettings(file(), kProgram);
    QCOMPARE(srv.des3, 0);
    QCOMPARE(srv.method, 2);
    QCOMPARE(srv.useSsl, 1);
    QCOMPARE(control::ReadValue(control::kUpdateSettingsQuery), std::optional<uint32_t>(300));

    // Without TLS a missing certificate file is a question, and No keeps the file.
    p = page("[SSL]\nCertificate file=/nonexistent/q.pem\nCertificate Password=00\n");
    const std::string before = ReadText(m_ini);
    r.answer = QMessageBox::No;
    p->Family(0)->click();
    p->MinStrength()->setCurrentIndex(2);
    QVERIFY(!p->Apply());
    QCOMPARE(r.texts.last(), QString("Save SLL Settings: Certificate file does not exist. Save Settings?"));
    QCOMPARE(ReadText(m_ini), before);
  }

  void storedPasswordForms() {
    auto p = page("[SSL]\nCertificate file=/x.pem\nCertificate Password=" + EncodeCertificatePassword("old") + "\n");
    Responder r;
    const QString p22(22, 'k'), p23(23, 'k');
    r.passwords = {{"abc", "abd"}, {p23, p23}, {p22, p22}};
    r.answer = QMessageBox::Yes;  // the certificate file does not exist: save anyway
    p->UseSsl()->click();  // the certificate controls work only with TLS required
    QTest::mouseClick(p->PasswordButton(), Qt::LeftButton);
    p->UseSsl()->click();  // and without it the password need not load a certificate
    QCOMPARE(r.texts.value(0), QString("Certificate Password: Password confirmation not correct!"));
    QCOMPARE(r.texts.value(1), QString("Certificate Password: The certificate password can have at most 22 characters."));
    QCOMPARE(p->Working().certificatePassword, p22.toStdString());
    QVERIFY(p->Apply());
    std::string stored = file().GetString("SSL", "Certificate Password", 200);
    QCOMPARE(stored.size(), size_t(46));
    QCOMPARE(stored, EncodeCertificatePassword(p22.toStdString()));
    QCOMPARE(ReadTlsSettings(file(), kProgram).certificatePassword, p22.toStdString());
    QVERIFY(EncodeCertificatePassword(p23.toStdString()).empty());

    // Cancel keeps the password but marks the page, as any visit of the dialog does.
    p = page("[SSL]\nUse SSL=1\nCertificate file=/x.pem\nCertificate Password=" + stored + "\n");
    QVERIFY(!p->Changed());
    QTest::mouseClick(p->PasswordButton(), Qt::LeftButton);
    QCOMPARE(p->Working().certificatePassword, p22.toStdString());
    QVERIFY(p->Changed());
  }

  void displayCiphersListsWhatOpenSslSelects() {
    auto p = page("[SSL]\nUse SSL=1\nCertificate file=/x.pem\nCertificate Password=00\n");
    Responder r;
    QTest::mouseClick(p->DisplayCiphersButton(), Qt::LeftButton);
    // Method 3: TLS 1.3 only; AES and CHACHA20 off take the three TLS 1.3 suites away.
    p->Method()->setCurrentIndex(2);
    p->Family(4)->click();
    p->Family(3)->click();
    QTest::mouseClick(p->DisplayCiphersButton(), Qt::LeftButton);
    p->MinStrength()->setCurrentIndex(0);
    p->MaxStrength()->setCurrentIndex(0);
    QTest::mouseClick(p->DisplayCiphersButton(), Qt::LeftButton);
    QCOMPARE(r.lists.size(), size_t(3));
    QVERIFY(r.lists[0].contains("TLS_AES_256_GCM_SHA384"));
    QVERIFY(r.lists[0].contains("TLS_CHACHA20_POLY1305_SHA256"));
    QVERIFY(r.lists[0].contains("ECDHE-RSA-AES128-GCM-SHA256"));
    QVERIFY(!r.lists[1].isEmpty());
    for (const char* suite : {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"})
      QVERIFY(!r.lists[1].contains(suite));
    QVERIFY(!r.lists[1].join(":").contains("CHACHA"));
    QCOMPARE(r.lists[2], QStringList{"No Avalable Ciphers!"});
  }

  void windowKeepsAPageThatFailsItsChecks() {
    QSettings("QuorinServer", "QuorinSvcMon").clear();
    std::ofstream(m_ini, std::ios::trunc) << "[Pool1]\nName=MODEMS\n";
    MonitorEnv env;
    env.settingsPath = m_ini;
    env.dataFolder = m_data;
    env.programFolder = kProgram;
    env.shell = true;
    MainWindow w(std::move(env));
    CtbSheet3* p = w.Tls();
    QVERIFY(p);
    w.SelectTab(2);
    Responder r;
    p->UseSsl()->click();
    p->CertificateFile()->setText("/nonexistent/q.pem");
    w.Tabs()->setCurrentIndex(0);
    QCOMPARE(w.Tabs()->currentIndex(), 2);
    QVERIFY(!w.close());
    QCOMPARE(w.Tabs()->currentIndex(), 2);
    QCOMPARE(r.texts.size(), 2);
    QCOMPARE(ReadTlsSettings(file(), kProgram).useSsl, 0);
    // Fixed, the page is saved on leaving it.
    p->CertificateFile()->setText(QString::fromStdString(kProgram + "/sample.pem"));
    w.Tabs()->setCurrentIndex(1);
    QCOMPARE(w.Tabs()->currentIndex(), 1);
    QVERIFY(!p->Changed());
    QCOMPARE(ReadTlsSettings(file(), kProgram).useSsl, 1);
    QCOMPARE(r.texts.size(), 2);
  }
};

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  TlsPageTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "tls_page_test.moc"
