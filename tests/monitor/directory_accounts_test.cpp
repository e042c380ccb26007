// The access list editor on a domain member, offscreen: domains, users and groups
// come from a throwaway slapd, directory accounts survive the round trip through the
// stored list, and a domain the directory cannot list leaves the editor working.
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <stdlib.h>

#include <memory>

#include "monitor/access/access_dialog.h"
#include "tests/support/dialog_helpers.h"
#include "tests/support/slapd_fixture.h"

using namespace quorin;
using namespace quorin::monitor;
using namespace quorin::testing;
using quorin::testing::LdifContainer;
using quorin::testing::LdifCrossRef;
using quorin::testing::LdifUser;

namespace quorin {
namespace {

constexpr const char* kBase = "dc=qtest,dc=example";
std::string g_dir;  // the slapd's folder, named before the first directory call

std::string group(const std::string& cn, uint32_t rid, const char* groupType) {
  Sid sid = *SidFromText("S-1-5-21-1-2-3-" + std::to_string(rid));
  return "dn: cn=" + cn + ",cn=Users," + kBase + "\nobjectClass: qtestEntry\ncn: " + cn +
         "\nobjectCategory: group\ngroupType: " + groupType + "\nobjectSid:: " +
         quorin::testing::LdifBase64(SidToBytes(sid)) + "\n\n";
}

std::string domainLdif() {
  const std::string cfg = std::string("cn=Configuration,") + kBase;
  const std::string parts = "cn=Partitions," + cfg;
  std::string l = std::string("dn: ") + kBase + "\nobjectClass: dcObject\nobjectClass: organization\no: q\ndc: qtest\n\n";
  l += LdifContainer(cfg, "Configuration") + LdifContainer(parts, "Partitions");
  l += LdifCrossRef(parts, "QTEST", kBase);
  l += LdifCrossRef(parts, "OTHER", std::string("ou=Other,") + kBase);
  l += LdifCrossRef(parts, "BROKEN", std::string("ou=Gone,") + kBase);  // names no existing entry
  l += LdifContainer(std::string("cn=Users,") + kBase, "Users");
  l += LdifUser(std::string("cn=dave,cn=Users,") + kBase, "dave", 1104);
  l += LdifUser(std::string("cn=frank,cn=Users,") + kBase, "frank", 1105);
  l += LdifUser(std::string("cn=svc,cn=Users,") + kBase, "svc", 1106, "805306369");  // no normal account
  l += group("modemusers", 1200, "-2147483646");
  l += group("Administrators", 1201, "-2147483643");  // the system's own: bit 0 set
  l += std::string("dn: ou=Other,") + kBase + "\nobjectClass: organizationalUnit\nou: Other\n\n";
  l += LdifUser(std::string("cn=erin,ou=Other,") + kBase, "erin", 2001);
  return l;
}

// Directory accounts come in the server's order; the tests compare them sorted.
QStringList rows(const QTreeWidget* l) {
  QStringList out = TreeRows(l);
  out.sort();
  return out;
}

}  // namespace
}  // namespace quorin

class DirectoryAccountsTest : public QObject {
  Q_OBJECT
  std::unique_ptr<quorin::testing::Slapd> m_slapd;
  std::string m_saved, m_savedDomain;

  CDlgAccess::SaveFn saver() {
    return [this](const std::string& list, const std::string& domain) {
      m_saved = list;
      m_savedDomain = domain;
      return true;
    };
  }

 private slots:
  void initTestCase() {
    m_slapd = std::make_unique<quorin::testing::Slapd>(
        g_dir, kBase, std::string("dn:\nconfigurationNamingContext: cn=Configuration,") + kBase + "\n", domainLdif());
    if (!m_slapd->error().empty()) QSKIP(m_slapd->error().c_str());
  }
  void cleanupTestCase() { m_slapd.reset(); }

  void domainAccountsRoundTrip() {
    auto src = SystemAccounts();
    QStringList domains;
    {
      CDlgAccess dlg(*src, "AS-1-5-21-1-2-3-1104;AS-1-5-21-1-2-3-9999", "qtest", saver());
      for (int i = 1; i < dlg.DomainBox()->count(); ++i) domains << dlg.DomainBox()->itemText(i);
      QCOMPARE(dlg.DomainBox()->itemText(0), QString("Local computer"));
      domains.sort();  // the directory's order
      QCOMPARE(domains, (QStringList{"BROKEN", "OTHER", "QTEST"}));
      QCOMPARE(dlg.DomainBox()->currentText(), QString("QTEST"));
      // dave is allowed; the unknown SID is dropped.
      QCOMPARE(rows(dlg.AllowedList()), QStringList{"QTEST\\dave"});
      QStringList available = rows(dlg.AvailableList());
      QVERIFY2(available.contains("QTEST\\frank") && available.contains("QTEST\\modemusers"),
               qPrintable(available.join(", ")));
      for (const char* absent : {"QTEST\\dave", "QTEST\\svc", "QTEST\\Administrators", "OTHER\\erin"})
        QVERIFY2(!available.contains(absent), absent);

      SelectRow(dlg.AvailableList(), "QTEST\\frank");
      QTest::mouseClick(dlg.AllowButton(), Qt::LeftButton);
      QVERIFY(dlg.AddByName("QTEST\\modemusers"));
      QVERIFY(!dlg.AddByName("QTEST\\nobody"));
      QTest::mouseClick(dlg.ApplyButton(), Qt::LeftButton);
    }
    QCOMPARE(m_saved, std::string("AS-1-5-21-1-2-3-1104;AS-1-5-21-1-2-3-1105;BS-1-5-21-1-2-3-1200"));
    QCOMPARE(m_savedDomain, std::string("QTEST"));

    // Opened again from what was stored: the same accounts, the group as a group.
    CDlgAccess again(*src, m_saved, m_savedDomain, saver());
    QCOMPARE(rows(again.AllowedList()), (QStringList{"QTEST\\dave", "QTEST\\frank", "QTEST\\modemusers"}));
    QCOMPARE(again.Model().Allowed()[2].kind, static_cast<int>(kDomainGroup));
    QVERIFY(!rows(again.AvailableList()).contains("QTEST\\frank"));
    // Another domain lists its own accounts.
    CDlgAccess other(*src, "", "other", saver());
    QCOMPARE(other.DomainBox()->currentText(), QString("OTHER"));
    QStringList others = rows(other.AvailableList());
    QVERIFY2(others.contains("OTHER\\erin") && !others.contains("QTEST\\frank"), qPrintable(others.join(", ")));
  }

  void unreadableDomainLeavesTheEditorWorking() {
    auto src = SystemAccounts();
    CDlgAccess dlg(*src, "", "QTEST", saver());
    {
      BoxWatcher boxes;
      dlg.DomainBox()->setCurrentText("BROKEN");
      QCOMPARE(boxes.texts.size(), 1);
    }
    QVERIFY(QApplication::activeModalWidget() == nullptr || QApplication::activeModalWidget() == &dlg);
    QCOMPARE(dlg.AvailableList()->topLevelItemCount(), 0);
    dlg.DomainBox()->setCurrentText("QTEST");
    QVERIFY(rows(dlg.AvailableList()).contains("QTEST\\dave"));
    QVERIFY(dlg.Model().Loaded(dlg.DomainBox()->findText("QTEST")));
  }
};

int main(int argc, char** argv) {
  // libldap reads its settings once: this run's own directory, the process's
  // identity as SASL EXTERNAL, nothing of the machine's.
  char pattern[] = "/tmp/quorin-mondir-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  g_dir = std::string(pattern) + "/slapd";
  ::unsetenv("LDAPNOINIT");
  ::setenv("LDAPURI", quorin::testing::LdapiUri(g_dir + "/ldapi").c_str(), 1);
  ::setenv("LDAPSASL_MECH", "EXTERNAL", 1);
  ::setenv("LDAPRC", "/dev/null", 1);
  ::setenv("LDAPCONF", "/dev/null", 1);
  int rc = 0;
  {
    QApplication app(argc, argv);
    DirectoryAccountsTest t;
    rc = QTest::qExec(&t, argc, argv);
  }
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return rc;
}

#include "directory_accounts_test.moc"
