// The access list editor offscreen, over fake users and groups of nss_wrapper: loading,
// filters, moves both ways, Advanced Add, Apply, and the round trip from the pool dialog.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <pwd.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "common/control/control_values.h"
#include "monitor/access/access_dialog.h"
#include "monitor/mainwindow/main_window.h"
#include "monitor/pool/pool_dialogs.h"
#include "tests/monitor/fakes.h"
#include "tests/support/dialog_helpers.h"
#include "tests/support/scratch_folder.h"

using namespace quorin;
using namespace quorin::monitor;
using namespace quorin::testing;

// Each slot builds its own dialog over the shared account source. The dialogs save through
// saver(), except in the round trip, where the real window writes the settings file.
class AccessDialogTest : public QObject {
  Q_OBJECT
  std::unique_ptr<AccountSource> m_src = SystemAccounts();
  QString m_host;
  // What the last Apply handed over; both keep their values from one slot to the next.
  std::string m_saved, m_savedDomain;

  // Stands in for writing the settings and reports success. The function holds this object's
  // pointer, so it must not outlive the test object.
  CDlgAccess::SaveFn saver() {
    return [this](const std::string& list, const std::string& domain) {
      m_saved = list;
      m_savedDomain = domain;
      return true;
    };
  }

 private slots:
  // Qt Test runs this before the other slots, and a skip here skips them as well.
  void initTestCase() {
    if (!getpwnam("alice")) QSKIP("needs nss_wrapper's fake accounts (not under a sanitizer)");
    m_host = QString::fromStdString(m_src->ComputerName());
    QCOMPARE(m_host, QString("QHOST"));
  }

  void opensWithAuthenticatedUsersAndFilters() {
    // an unknown account and a part without a kind letter are dropped
    CDlgAccess dlg(*m_src, "AS-1-5-11;AS-1-22-1-9999;S-1-22-1-5001", "", saver());
    // Of the three parts only the first is left.
    QCOMPARE(TreeRows(dlg.AllowedList()).size(), 1);
    QCOMPARE(dlg.AllowedList()->topLevelItem(0)->toolTip(0), QString("Group"));
    QCOMPARE(dlg.DomainBox()->currentText(), QString("Local computer"));
    QStringList all = TreeRows(dlg.AvailableList());
    for (const char* name : {"alice", "bob", "carol", "modemusers", "faxusers"})
      QVERIFY2(all.contains(m_host + "\\" + name), qPrintable(all.join(",")));
    QVERIFY(!all.contains(dlg.AllowedList()->topLevelItem(0)->text(0)));  // not offered twice
    QVERIFY(std::is_sorted(all.begin(), all.end()));

    // The box starts checked, so this click turns the users off: bob goes and the groups stay. The
    // next click turns the groups off too, which leaves nothing to offer.
    dlg.ShowUsers()->click();
    QStringList groups = TreeRows(dlg.AvailableList());
    QVERIFY(groups.contains(m_host + "\\modemusers"));
    QVERIFY(!groups.contains(m_host + "\\bob"));
    dlg.ShowGroups()->click();
    QVERIFY(TreeRows(dlg.AvailableList()).isEmpty());
  }

  void movesBothWaysAndApply() {
    CDlgAccess dlg(*m_src, "AS-1-5-11", "", saver());
    QString alice = m_host + "\\alice";
    SelectRow(dlg.AvailableList(), alice);
    QTest::mouseClick(dlg.AllowButton(), Qt::LeftButton);
    QVERIFY(TreeRows(dlg.AllowedList()).contains(alice));
    QVERIFY(!TreeRows(dlg.AvailableList()).contains(alice));
    // A bare name and one with the computer's name in front reach the same account. Adding it
    // again still returns true but makes no new row, so the three rows are the original entry,
    // alice and modemusers.
    QVERIFY(dlg.AddByName("modemusers"));
    QVERIFY(dlg.AddByName(m_host + "\\modemusers"));  // already allowed: nothing new
    QVERIFY(!dlg.AddByName("nosuchaccount"));
    QCOMPARE(TreeRows(dlg.AllowedList()).size(), 3);
    QTest::mouseClick(dlg.ApplyButton(), Qt::LeftButton);
    // Entries keep the order in which they were added. In the last numbers alice is user 5001 and
    // modemusers is group 6000.
    QCOMPARE(m_saved, std::string("AS-1-5-11;AS-1-22-1-5001;BS-1-22-2-6000"));
    QCOMPARE(m_savedDomain, std::string("Local computer"));
    SelectRow(dlg.AllowedList(), alice);
    QTest::mouseClick(dlg.DisallowButton(), Qt::LeftButton);
    QVERIFY(TreeRows(dlg.AvailableList()).contains(alice));
    // The model follows the move at once, without another Apply.
    QCOMPARE(dlg.Model().AccessListText(), std::string("AS-1-5-11;BS-1-22-2-6000"));
  }

  void advancedAddPrompt() {
    CDlgAccess dlg(*m_src, "", "", saver());
    dlg.show();
    // Set up before the click, because it answers the prompt that the click opens.
    OnNextDialog<QInputDialog>([](QInputDialog* in) {
      in->setTextValue("bob");
      in->accept();
    });
    QTest::mouseClick(dlg.AdvancedAddButton(), Qt::LeftButton);
    QCOMPARE(TreeRows(dlg.AllowedList()), QStringList{m_host + "\\bob"});
    QVERIFY(!TreeRows(dlg.AvailableList()).contains(m_host + "\\bob"));
  }

  void roundTripFromThePoolDialog() {
    QTemporaryDir root;
    std::string data = root.path().toStdString();
    // Points the data and configuration folders into the temporary folder, so the test leaves the
    // user's own settings alone.
    qputenv("QUORIN_DATA_DIR", QByteArray::fromStdString(data));
    qputenv("XDG_CONFIG_HOME", root.path().toUtf8() + "/config");
    QVERIFY(control::EnsureControlFolder());
    // Starts from idle, so that the reload found at the end must come from this run.
    QVERIFY(control::WriteValue(control::kUpdateSettingsQuery, control::kUpdateIdle));
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // window is built.
    std::ofstream(data + "/Server.ini") << "[TCPIP]\nIPPortNumber=6000\n[Pool1]\nName=MODEMS\nAuth=2\n"
                                           "AccessSID=AS-1-5-11\n";
    TestBoard board;
    MonitorEnv env;
    env.settingsPath = data + "/Server.ini";
    env.dataFolder = data;
    env.programFolder = data;
    env.board = board.Reader();
    MainWindow w(std::move(env));
    ConfigTab* tab = w.Config();
    // The checks inside the handlers prove nothing if the handlers are not run, so this flag is
    // tested afterwards.
    bool sawEditor = false;
    OnNextDialog<CDlgPool>([&](CDlgPool* pool) {
      pool->DescEdit()->setText("edited");
      QCOMPARE(pool->CredentialsButton()->text().remove('&'), QString("Edit Access List"));
      // Registered inside the pool dialog's handler and before the click, since the editor opens
      // while the pool dialog is still up.
      OnNextDialog<CDlgAccess>([&](CDlgAccess* acc) {
        sawEditor = true;
        QVERIFY(acc->AddByName("alice"));
        for (QPushButton* b : acc->findChildren<QPushButton*>())
          if (b->text() == "OK") b->click();
      });
      pool->CredentialsButton()->click();
      // Cancels the pool dialog after the editor's OK. The access list must already be in the file
      // by then, while the changed description is dropped.
      pool->reject();
    });
    tab->EditPool();
    QVERIFY(sawEditor);
    std::string ini = ReadText(data + "/Server.ini");
    QVERIFY2(ini.find("AccessSID=AS-1-5-11;AS-1-22-1-5001") != std::string::npos, ini.c_str());
    QVERIFY(ini.find("DefDomain=Local computer") != std::string::npos);
    // Saving the access list also asks for a reload, although the pool dialog itself was
    // cancelled.
    QCOMPARE(control::ReadValue(control::kUpdateSettingsQuery).value_or(0), control::kUpdateReload);
    QVERIFY(!tab->Pending());
    QCOMPARE(ini.find("edited"), std::string::npos);  // the pool dialog was cancelled
  }
};

// The class with Q_OBJECT is defined in a .cpp file, so its moc output has to be included after it
// for the program to link.
QTEST_MAIN(AccessDialogTest)
#include "access_dialog_test.moc"
