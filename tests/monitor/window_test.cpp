// The main window offscreen: texts, port lists, saving, pools, the connection list
// fed by a board written by the server's writer, requests, keyboard and screen readers.
#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QScrollBar>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QDir>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/config/profile.h"
#include "common/control/control_values.h"
#include "common/log/log_records.h"
#include "monitor/app/shell.h"
#include "monitor/logview/log_dialogs.h"
#include "monitor/mainwindow/main_window.h"
#include "monitor/mainwindow/metrics_group.h"
#include "tests/monitor/fakes.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/dialog_helpers.h"
#include "tests/support/layout_check.h"

using namespace quorin;
using namespace quorin::monitor;
using namespace quorin::testing;

namespace quorin {
namespace {

// Drives the main window the way a user and a server would and compares the widgets, the saved
// files and the control values. Server data goes from m_board through PollBoard() to the tabs and
// the tray, while edits go from the Configuration tab through SaveChanges() to Server.ini and a
// reload request. make() builds the window from a given ini text, after init() has cleared stored
// settings and old requests. Modal boxes and menus block the call that opens them, so their
// answers are put on a timer beforehand.
const char kIni[] =
    "[TCPIP]\nIPPortNumber=6000\n"
    "[Pool1]\nName=MODEMS\nDesc=Office modems\n1=COM10\n2=COM1\n3=COM9\n"
    "[Pool2]\nName=FAX\nDesc=Fax line\n1=COM3\n"
    "[Pool3]\nName=SPARE\nDesc=Spare\n";

QStringList items(const QListWidget* l) {
  QStringList out;
  for (int i = 0; i < l->count(); ++i) out << l->item(i)->text();
  return out;
}

// Answers the next message box with the given button.
void answerNextBox(QMessageBox::StandardButton b) {
  // The timer fires inside the event loop that the box itself runs, so the caller must open the
  // box before it returns to its own loop. It fires once, does nothing if no message box is up,
  // and needs a box that has the given button.
  QTimer::singleShot(0, [b] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->button(b)->click();
  });
}

// Clicks through the next message boxes, one button text each (without the '&').
void answerBoxes(QStringList answers) {
  // Allocated on the heap because it outlives this function; it deletes itself when the answers
  // run out or after 1000 ticks of 10 ms, about ten seconds. The lambda is mutable, as the list of
  // remaining answers is kept inside it.
  auto* timer = new QTimer;
  auto tries = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [timer, tries, answers]() mutable {
    if (answers.isEmpty() || ++*tries > 1000) {
      timer->deleteLater();
      timer->stop();
      return;
    }
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // The next box may not be open yet, so an empty tick just waits for the following one.
    if (!box) return;
    // Buttons are matched by their visible text, so that a box's own button such as "Current" can
    // be named as well as a standard one.
    for (QAbstractButton* b : box->buttons())
      if (b->text().remove('&') == answers.front()) {
        // The answer is taken off before the click, so that it cannot be given twice. The loop is
        // then left at once, because the click may close the box whose buttons it walks.
        answers.pop_front();
        b->click();
        return;
      }
  });
  timer->start(10);
}

// Presses Enter in the next message box and keeps its text.
void enterInNextBox(QString* text) {
  // The string is filled in later from the box's own loop, so it must outlive the timer. Enter
  // presses the default button, which shows what a hasty user would get.
  QTimer::singleShot(0, [text] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      *text = box->text();
      QTest::keyClick(box, Qt::Key_Return);
    }
  });
}

// The letters that Alt reaches on what the window shows now.
QStringList mnemonics(QWidget* top) {
  QStringList out;
  for (QWidget* w : VisibleControls(top)) {
    QString text;
    // A letter in a label works only through its buddy, so labels without one are passed over.
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    else if (auto* l = qobject_cast<QLabel*>(w); l && l->buddy()) text = l->text();
    // "&Enable Log" gives "e". Letters are lowered because Alt does not tell cases apart, and an
    // '&' at the very end names no letter.
    const int at = text.indexOf('&');
    if (at >= 0 && at + 1 < text.size()) out << text.mid(at + 1, 1).toLower();
  }
  return out;
}

}  // namespace
}  // namespace quorin

// The folders and m_board live through the whole run, while the window is made anew as tests ask
// for it. m_window is declared last, so it is destroyed before the board it reads.
class WindowTest : public QObject {
  Q_OBJECT
  QTemporaryDir m_root;
  std::string m_data;
  TestBoard m_board;
  std::unique_ptr<MainWindow> m_window;

  // The old window is destroyed before the file is rewritten. The rules files and logs of earlier
  // tests stay in the folders, so a test that depends on their content writes them itself.
  void make(const char* ini = kIni, bool minimize = false) {
    m_window.reset();
    std::ofstream(m_data + "/Server.ini") << ini;
    MonitorEnv env;
    env.settingsPath = m_data + "/Server.ini";
    env.dataFolder = m_data;
    env.programFolder = m_root.path().toStdString();
    // COM9 is left out on purpose, since the first pool in kIni lists it, and CNCA0 stands for a
    // port whose name is not a COM number.
    env.machinePorts = {{"/dev/ttyS0", "COM1"}, {"/dev/ttyUSB0", "COM10"}, {"/dev/ttyS1", "COM2"},
                        {"/dev/ttyS2", "COM3"}, {"CNCA0", "CNCA0"}};
    env.board = m_board.Reader();
    env.shell = true;
    env.minimize = minimize;
    m_window = std::make_unique<MainWindow>(std::move(env));
    // A window started minimized is never exposed, and waiting for it would run into the timeout.
    if (m_window->isVisible()) QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
  }
  std::string ini() { return ReadText(m_data + "/Server.ini"); }

 private slots:
  void initTestCase() {
    QVERIFY(UseFoldersIn(m_root, m_data));
  }
  void init() {
    QSettings("QuorinServer", "QuorinSvcMon").clear();
    // With the files gone, a value read later must have been written by the test at hand. One left
    // from an earlier save would let a check for a reload pass without any request.
    for (const char* v : {control::kCloseConnectionQuery, control::kUpdateSettingsQuery})
      QFile::remove(QString::fromStdString(control::ControlFolder() + "/" + v));
  }
  void cleanup() { m_window.reset(); }

  void textsTabsAndDialRules() {
    make();
    QCOMPARE(m_window->windowTitle(), QString("Quorin Server v4.46"));
    QTabWidget* tabs = m_window->Tabs();
    QCOMPARE(tabs->count(), 3);
    QCOMPARE(tabs->tabText(0), QString("Status"));
    QCOMPARE(tabs->tabText(1), QString("Configuration"));
    QCOMPARE(tabs->tabText(2), QString("SSL Encryption"));
    QCOMPARE(tabs->currentIndex(), 1);  // no stored tab: Configuration
    QVERIFY(m_window->isVisible());
    QCOMPARE(m_window->Config()->PortBox()->text(), QString("6000"));
    // The ini text names no rules, so loading a pool without a rules file must create one with the
    // single rule "*".
    for (const char* pool : {"MODEMS", "FAX", "SPARE"})
      QCOMPARE(ReadText(m_data + "/" + pool + "_dialrules.txt"), std::string("*\n"));
    QComboBox* box = m_window->Status()->PoolBox();
    // "All Pools" comes before the three pools, so a pool's index in this box is its number in the
    // file: 1 is MODEMS, 2 is FAX.
    QCOMPARE(box->count(), 4);
    QCOMPARE(box->itemText(0), QString("All Pools"));
    QVERIFY(box->isEnabled());
  }

  // With one pool there is nothing to choose: the "All Pools" entry is left out, the box is
  // disabled and the log name is that pool's. Remove is disabled too, so the last pool stays.
  void onePoolDisablesPoolBoxAndRemove() {
    make("[Pool1]\nName=ONLY\n");
    QComboBox* box = m_window->Status()->PoolBox();
    QCOMPARE(box->count(), 1);
    QCOMPARE(box->itemText(0), QString("ONLY"));
    QVERIFY(!box->isEnabled());
    QVERIFY(!m_window->Config()->RemoveButton()->isEnabled());
    QVERIFY(m_window->Config()->AddButton()->isEnabled());
    QCOMPARE(m_window->Status()->CurrentLogName(), std::string("ONLY"));
  }

  void newDevicesInThePortMapBecomeAvailable() {
    make();
    ConfigTab* c = m_window->Config();
    QVERIFY(!m_window->RefreshMachinePorts());  // no port map: the lists stay
    // Item 0 is COM2. The move is left unsaved so that the refresh below can be seen to keep it.
    c->Available()->item(0)->setSelected(true);
    QTest::mouseClick(c->ToAssigned(), Qt::LeftButton);  // an unsaved move of COM2
    std::ofstream(m_data + "/ComPorts.ini")
        << "[SERIALCOMM]\r\n/dev/ttyS0=COM1\r\n/dev/ttyUSB0=COM10\r\n/dev/ttyS1=COM2\r\n"
           "/dev/ttyS2=COM3\r\n/dev/serial/by-id/usb-new=COM11\r\n";
    QVERIFY(m_window->RefreshMachinePorts());
    // COM2 keeps its place from the unsaved move, and the order is by number, not by text, which
    // would put COM10 before COM2. CNCA0 is gone because the new map does not list it, COM3 still
    // belongs to FAX, and only COM11 is free.
    QCOMPARE(items(c->Assigned()), (QStringList{"COM1", "COM2", "COM10"}));
    QCOMPARE(items(c->Available()), (QStringList{"COM11"}));
    QVERIFY(!m_window->RefreshMachinePorts());  // unchanged file
    // A port map left in the data folder would be there for the windows of later tests.
    QFile::remove(QString::fromStdString(m_data + "/ComPorts.ini"));
  }

  void portListsMoveAndSave() {
    make();
    ConfigTab* c = m_window->Config();
    // COM9 of the pool is not on the machine; COM3 belongs to FAX and is not shown.
    QCOMPARE(items(c->Assigned()), (QStringList{"COM1", "COM10"}));
    QCOMPARE(items(c->Available()), (QStringList{"COM2", "CNCA0*"}));
    QVERIFY(!c->ToAssigned()->isEnabled());
    // Item 1 is "CNCA0*". The asterisk belongs to the display only; the saved key below holds
    // plain "CNCA0".
    c->Available()->item(1)->setSelected(true);
    QVERIFY(c->ToAssigned()->isEnabled());
    QTest::mouseClick(c->ToAssigned(), Qt::LeftButton);
    QCOMPARE(items(c->Assigned()), (QStringList{"COM1", "COM10", "CNCA0*"}));
    QVERIFY(c->Pending());
    QTest::keyClicks(c->PortBox(), "1");  // 60001
    QVERIFY(m_window->SaveChanges());
    QVERIFY(!c->Pending());
    ProfileFile pf = ProfileFile::Parse(ini());
    // The ports are numbered afresh in list order. COM10 was key 1 and becomes key 2, and COM9,
    // absent from the machine, is dropped, which leaves key 3 for CNCA0.
    QCOMPARE(pf.GetString("Pool1", "1", 30), std::string("COM1"));
    QCOMPARE(pf.GetString("Pool1", "2", 30), std::string("COM10"));
    QCOMPARE(pf.GetString("Pool1", "3", 30), std::string("CNCA0"));
    QCOMPARE(pf.GetString("Pool2", "1", 30), std::string("COM3"));
    QCOMPARE(pf.GetInt("TCPIP", "IPPortNumber", 0), 60001);
    QCOMPARE(control::ReadValue(control::kUpdateSettingsQuery), std::optional<uint32_t>(300));

    // A port above 65535 is neither written nor taken, and the user is told; the rest is saved.
    c->PortBox()->setText("70000");
    BoxWatcher boxes;
    // A refused port does not make the save fail: SaveChanges() still returns true, and both the
    // file and TcpPort() keep 60001.
    QVERIFY(m_window->SaveChanges());
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY2(boxes.texts[0].contains("\"70000\"") && boxes.texts[0].contains("1 to 65535"), qPrintable(boxes.texts[0]));
    QCOMPARE(ProfileFile::Parse(ini()).GetInt("TCPIP", "IPPortNumber", 0), 60001);
    QCOMPARE(m_window->TcpPort(), 60001);
  }

  void portBoxTakesDigitsOnly() {
    make();
    QLineEdit* port = m_window->Config()->PortBox();
    port->clear();
    // Typing goes through the box's input filter, so the letters, the dash and the blank fall away
    // and 6, 0, 0, 1 remain.
    QTest::keyClicks(port, "6a0-0x1 ");
    QCOMPARE(port->text(), QString("6001"));
    {
      BoxWatcher boxes;
      QVERIFY(m_window->SaveChanges());
      QVERIFY(boxes.texts.isEmpty());  // a good port says nothing
    }
    QCOMPARE(ProfileFile::Parse(ini()).GetInt("TCPIP", "IPPortNumber", 0), 6001);
    // setText() bypasses the filter for typing, so these two values reach the check made on
    // saving: 0 is below the range and the empty text is no number.
    for (const char* bad : {"0", ""}) {
      port->setText(bad);
      BoxWatcher refused;
      QVERIFY(m_window->SaveChanges());
      QCOMPARE(refused.texts.size(), 1);
      QCOMPARE(m_window->TcpPort(), 6001);
    }
  }

  void failedLoginKeysLoadAndSave() {
    // Missing keys show off / 10 / 15 and stay out of the file when untouched.
    make();
    ConfigTab* c = m_window->Config();
    QCOMPARE(c->FailLimitBox()->value(), 0);
    QCOMPARE(c->FailLimitBox()->text(), QString("off"));
    QCOMPARE(c->FailWindowBox()->value(), 10);
    QCOMPARE(c->BlockMinutesBox()->value(), 15);
    // Saving defaults the user did not touch must not write them, or the file would fix values
    // that it left open.
    QVERIFY(m_window->SaveChanges());
    QVERIFY(ini().find("LoginFail") == std::string::npos);

    make("[TCPIP]\nIPPortNumber=6000\nLoginFailLimit=5\nLoginFailWindow=3\nLoginBlockMinutes=60\n"
         "[Pool1]\nName=MODEMS\n1=COM1\n");
    c = m_window->Config();
    QCOMPARE(c->FailLimitBox()->value(), 5);
    QCOMPARE(c->FailWindowBox()->value(), 3);
    QCOMPARE(c->BlockMinutesBox()->value(), 60);
    QVERIFY(!c->Pending());
    c->FailLimitBox()->setFocus();
    // A key press steps 5 to 6 as a user would, and that alone must mark the tab as changed.
    // LoginFailWindow stays untouched and has to come back as 3.
    QTest::keyClick(c->FailLimitBox(), Qt::Key_Up);  // 6
    QVERIFY(c->Pending());
    c->BlockMinutesBox()->setValue(120);
    QVERIFY(m_window->SaveChanges());
    ProfileFile pf = ProfileFile::Parse(ini());
    QCOMPARE(pf.GetInt("TCPIP", "LoginFailLimit", -1), 6);
    QCOMPARE(pf.GetInt("TCPIP", "LoginFailWindow", -1), 3);
    QCOMPARE(pf.GetInt("TCPIP", "LoginBlockMinutes", -1), 120);
  }

  void metricsKeysLoadSaveAndReadBackThroughTheServersReader() {
    // Missing keys show off on 127.0.0.1 and stay out of the file when untouched.
    make();
    MetricsGroup* m = m_window->Config()->Metrics();
    QCOMPARE(m->PortBox()->text(), QString("off"));
    QCOMPARE(m->AddressBox()->text(), QString("127.0.0.1"));
    QVERIFY(m_window->SaveChanges());
    QVERIFY(ini().find("Metrics") == std::string::npos);

    make("[TCPIP]\nIPPortNumber=6000\nMetricsPort=9464\nMetricsAddress=::1\n[Pool1]\nName=MODEMS\n1=COM1\n");
    ConfigTab* c = m_window->Config();
    m = c->Metrics();
    QCOMPARE(m->PortBox()->value(), 9464);
    QCOMPARE(m->AddressBox()->text(), QString("::1"));
    QVERIFY(!c->Pending());
    m->AddressBox()->setFocus();
    m->AddressBox()->selectAll();
    QTest::keyClicks(m->AddressBox(), "0.0.0.0");
    QVERIFY(c->Pending());
    m->PortBox()->setValue(9100);
    QVERIFY(m_window->SaveChanges());
    // Read back through the same function that serves the server, so the test covers the key names
    // and formats and not just the text of the file.
    const MetricsSettings want{9100, "0.0.0.0"};
    QVERIFY(ReadMetricsSettings(ProfileFile::Parse(ini())) == want);

    // Not an address: the user is told and the stored keys stay as they were.
    m->AddressBox()->setText("metrics.example.net");
    m->PortBox()->setValue(0);
    BoxWatcher boxes;
    QVERIFY(m_window->SaveChanges());
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY(boxes.texts[0].contains("metrics.example.net"));
    QVERIFY(ReadMetricsSettings(ProfileFile::Parse(ini())) == want);
  }

  void switchingPoolsStoresPorts() {
    make();
    ConfigTab* c = m_window->Config();
    // Item 1 in the list is pool 2, because pools are numbered from 1 as in the file.
    c->PoolList()->setCurrentItem(c->PoolList()->topLevelItem(1));
    QCOMPARE(c->CurrentPool(), 2);
    QCOMPARE(items(c->Assigned()), (QStringList{"COM3"}));
    const QPoint at = c->Assigned()->visualItemRect(c->Assigned()->item(0)).center();
    // A double click by hand starts with a plain click, so both are sent. It moves COM3 out of
    // FAX.
    QTest::mouseClick(c->Assigned()->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(c->Assigned()->viewport(), Qt::LeftButton, {}, at);
    QVERIFY(c->Assigned()->count() == 0);
    // Leaving FAX stores its now empty list in memory, without a save. COM3 is therefore free and
    // is offered to the first pool.
    c->PoolList()->setCurrentItem(c->PoolList()->topLevelItem(0));
    // The first pool's missing COM9 goes the next time its lists are stored.
    QCOMPARE(items(c->Available()), (QStringList{"COM2", "COM3", "CNCA0*"}));
  }

  void removePoolThenSaveDropsLaterNames() {
    make();
    ConfigTab* c = m_window->Config();
    c->PoolList()->setCurrentItem(c->PoolList()->topLevelItem(1));
    // Each answer serves one box, so it is armed again before every RemovePool(). The refused
    // removal must leave all three pools in the list.
    answerNextBox(QMessageBox::No);
    c->RemovePool();
    QCOMPARE(c->PoolList()->topLevelItemCount(), 3);
    answerNextBox(QMessageBox::Yes);
    c->RemovePool();
    QCOMPARE(c->PoolList()->topLevelItemCount(), 2);
    QVERIFY(c->Pending());  // its rules file goes with the save
    QVERIFY(m_window->SaveChanges());
    QVERIFY(!QFile::exists(QString::fromStdString(m_data + "/FAX_dialrules.txt")));
    ProfileFile pf = ProfileFile::Parse(ini());
    // SPARE takes the number of the removed pool. Key 1 must be empty there, or SPARE would
    // inherit FAX's COM3, and the old Pool3 section must no longer name a pool.
    QCOMPARE(pf.GetString("Pool2", "Name", 20), std::string("SPARE"));
    QCOMPARE(pf.GetString("Pool2", "1", 30), std::string(""));
    QCOMPARE(pf.GetString("Pool3", "Name", 20), std::string(""));
    QCOMPARE(m_window->Status()->PoolBox()->count(), 3);
  }

  void connectionListFromTheBoard() {
    make();
    const int64_t now = FileTimeNow();
    // Start times count in steps of 100 nanoseconds, so one second is 10,000,000. The connections
    // are 100 seconds, 5 seconds, and a day and a minute old.
    const int64_t s = 10'000'000;
    m_board.Post(connectionList({{"amy", "H1", "10.0.0.1", "COM10", "MODEMS", now - 100 * s, 7, 11, 22},
                                 {"bob", "H2", "10.0.0.2", "COM3", "FAX", now - 5 * s, 8, 0, 0},
                                 {"cy", "H3", "10.0.0.3", "COM1", "MODEMS", now - (86400 + 60) * s, 9, 0, 0}}));
    m_board.Post(state(0));
    QVERIFY(m_window->PollBoard());
    m_window->SelectTab(0);
    QTreeWidget* list = m_window->Status()->ConnectionList();
    QCOMPARE(list->topLevelItemCount(), 3);
    QCOMPARE(m_window->ActiveConnectionCount(), 3);
    QTreeWidgetItem* amy = list->topLevelItem(0);
    QCOMPARE(amy->text(0), QString("amy"));
    QCOMPARE(amy->text(6), QString("22"));  // bytes sent: to the client
    QCOMPARE(amy->text(7), QString("11"));
    // The whole day drops out of the text, and only the start is compared because the seconds go
    // on counting.
    QVERIFY(list->topLevelItem(2)->text(5).startsWith("00:01:"));  // a day and a minute

    // The first click on Duration lists the newest first.
    QHeaderView* header = list->header();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(5) + 5, header->height() / 2));
    // The order follows the real age, not the text shown. As text, cy's "00:01:00" would come
    // before amy's "00:01:40", but cy is a day older and must be last.
    QCOMPARE(list->topLevelItem(0)->text(0), QString("bob"));
    QCOMPARE(list->topLevelItem(2)->text(0), QString("cy"));

    // The pool box filters.
    m_window->Status()->PoolBox()->setCurrentIndex(2);  // FAX
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(m_window->Status()->CurrentLogName(), std::string("FAX"));

    // "Close Connection" from the context menu writes the selected identifier.
    list->setCurrentItem(list->topLevelItem(0));
    // The menu runs its own loop inside the emit below, so the keys have to be scheduled first.
    // Down selects the first entry and Return triggers it.
    QTimer::singleShot(0, [] {
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        QCOMPARE(menu->actions().first()->text(), QString("Close Connection"));
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
      }
    });
    emit list->customContextMenuRequested(list->visualItemRect(list->topLevelItem(0)).center());
    // 8 is bob's identifier from the list posted above; the FAX filter leaves him as the one row.
    QCOMPARE(control::ReadValue(control::kCloseConnectionQuery), std::optional<uint32_t>(8));
  }

  void activityFromTheBoardAndEnableLog() {
    make();
    m_board.Post(quorin::testing::event("hello"));
    m_window->PollBoard();
    VList* act = m_window->Status()->Activity();
    QCOMPARE(act->rowCount(), 1);
    QCOMPARE(act->item(0, 8)->text(), QString("hello"));
    QCOMPARE(act->item(0, 0)->text().size(), 19);
    // The button is found by its text and clicked, which switches the log off. The second message
    // is still read by the poll, but it must not add a row.
    for (QAbstractButton* b : m_window->Status()->findChildren<QAbstractButton*>())
      if (b->text() == "&Enable Log") b->click();
    m_board.Post(quorin::testing::event("not shown"));
    m_window->PollBoard();
    QCOMPARE(act->rowCount(), 1);
  }

  void resetClosesEveryConnectionInTurn() {
    make();
    std::vector<Connection> live = {{"a", "", "", "COM1", "MODEMS", 0, 5, 0, 0},
                                    {"b", "", "", "COM2", "MODEMS", 0, 6, 0, 0},
                                    {"c", "", "", "COM3", "FAX", 0, 7, 0, 0}};
    m_board.Post(connectionList(live));
    m_window->PollBoard();
    // A server that acts on each close request and publishes the shorter list.
    std::vector<uint32_t> closed;
    // This timer plays the server while ResetConnections() waits, so it works only because that
    // call keeps events running. The window sees each shorter list without a PollBoard() from the
    // test.
    QTimer server;
    connect(&server, &QTimer::timeout, [&] {
      std::optional<uint32_t> id = control::ReadValue(control::kCloseConnectionQuery);
      // Zero means that no close request is waiting.
      if (!id || *id == 0) return;
      closed.push_back(*id);
      live.erase(std::remove_if(live.begin(), live.end(),
                                [&](const Connection& c) { return static_cast<uint32_t>(c.id) == *id; }),
                 live.end());
      // The shorter list is published before the request goes back to zero. In the other order the
      // window could find the request free while the board still lists the closed connection.
      m_board.Post(connectionList(live));
      control::WriteValue(control::kCloseConnectionQuery, 0);
    });
    server.start(10);
    m_window->ResetConnections();
    // One identifier at a time and in list order; a request written over one still waiting would
    // leave a gap here.
    QCOMPARE(closed, (std::vector<uint32_t>{5, 6, 7}));
    QCOMPARE(m_window->Status()->ConnectionList()->topLevelItemCount(), 0);
  }

  void removalCodeEndsTheMonitor() {
    make();
    // The spy has to be in place before the poll, because the signal is emitted while PollBoard()
    // runs.
    QSignalSpy exits(m_window.get(), &MainWindow::exitRequested);
    m_board.Post(state(4));
    m_window->PollBoard();
    QCOMPARE(exits.count(), 1);
  }

  void clearLogQuestionDefaultsToNo() {
    const std::string logs = m_root.path().toStdString() + "/enterlogs";
    QDir().mkpath(QString::fromStdString(logs));
    // Written before make(), because the activity list is filled from the log when the window is
    // built.
    std::ofstream(logs + "/allpools.log") << "2026-01-01 00:00:01\tH\t1.2.3.4\tCOM1\tMODEMS\tOPEN\t\t\tone\r\r\n";
    // The temporary string lives until the whole call has ended, so the pointer given to make()
    // stays valid while it is used.
    make((std::string(kIni) + "[LOG]\nPath=" + logs + "\n").c_str());
    VList* act = m_window->Status()->Activity();
    QCOMPARE(act->rowCount(), 1);
    QString asked;
    enterInNextBox(&asked);
    emit m_window->Status()->clearLogRequested();
    QCOMPARE(asked, QString("Should the log file (and/or database) be erased as well?"));
    QCOMPARE(act->rowCount(), 0);  // Enter is No: the list only
    QVERIFY(!ReadText(logs + "/allpools.log").empty());
  }

  void initialLoadAndClearLog() {
    const std::string logs = m_root.path().toStdString() + "/logs";
    QDir().mkpath(QString::fromStdString(logs));
    std::ofstream(logs + "/allpools.log") << "2026-01-01 00:00:01\tH\t1.2.3.4\tCOM1\tMODEMS\tOPEN\t\t\tone\r\r\n"
                                          << "2026-01-01 00:00:02\tH\t1.2.3.4\tCOM3\tFAX\tOPEN\t\t\ttwo\r\r\n";
    std::ofstream(logs + "/FAX.log") << "x\n";
    std::ofstream(logs + "/MODEMS.log") << "y\n";
    make((std::string(kIni) + "[LOG]\nPath=" + logs + "\n").c_str());
    VList* act = m_window->Status()->Activity();
    QCOMPARE(act->rowCount(), 2);
    QCOMPARE(act->item(1, 8)->text(), QString("two"));
    // The filter hides the MODEMS line and also decides which log "Current" means in the next
    // step.
    m_window->Status()->PoolBox()->setCurrentIndex(2);  // FAX
    QCOMPARE(act->rowCount(), 1);

    // Yes, then "Current": the list and FAX.log are emptied, nothing else.
    answerBoxes({"Yes", "Current"});
    emit m_window->Status()->clearLogRequested();
    // The store is asked and not the rows, which at this point show FAX entries only.
    QCOMPARE(act->Store().Stored(), 0u);
    QCOMPARE(ReadText(logs + "/FAX.log"), std::string());
    QCOMPARE(ReadText(logs + "/MODEMS.log"), std::string("y\n"));
    // Yes, then "All": every log file.
    answerBoxes({"Yes", "All"});
    emit m_window->Status()->clearLogRequested();
    QCOMPARE(ReadText(logs + "/MODEMS.log"), std::string());
    QCOMPARE(ReadText(logs + "/allpools.log"), std::string());
  }

  void dialedViewerShowsCallsAsTheServerReportsThem() {
    const std::string logs = m_root.path().toStdString() + "/dialedlogs";
    QDir().mkpath(QString::fromStdString(logs));
    std::ofstream(logs + "/Dialed.log") << "2026-12-14 08:00:00\t00:01:00\t5551234\talice\r\n";
    make((std::string(kIni) + "[LOG]\nPath=" + logs + "\n").c_str());
    CViewLogDlg* viewer = m_window->DialedViewer();
    emit m_window->Status()->viewDialedLogRequested();
    QVERIFY(viewer->isVisible());
    QCOMPARE(viewer->windowModality(), Qt::WindowModal);  // the main window waits meanwhile
    QCOMPARE(viewer->List()->rowCount(), 1);
    // The braces zero the record, so the text fields not set below are empty and terminated.
    DialedTraceRecord r{};
    r.kind = kDialedTraceKind;
    r.value = 808;
    SetTraceText(r.timestamp, "2026-12-14 09:00:00");
    SetTraceText(r.duration, "00:02:00");
    SetTraceText(r.phone, "5559876");
    SetTraceText(r.pool, "FAX");
    SetTraceText(r.brecive, "4096");
    // The board carries plain bytes, so the record is copied whole into a message of exactly its
    // size.
    std::vector<uint8_t> message(sizeof r);
    std::memcpy(message.data(), &r, sizeof r);
    m_board.Post(message);
    m_window->PollBoard();
    QCOMPARE(viewer->List()->rowCount(), 2);
    // Row 0 came from Dialed.log when the viewer opened, and the record from the board is added
    // below it. The columns checked are time, phone, pool and brecive, at 0, 2, 7 and 9.
    QCOMPARE(viewer->List()->item(1, 0)->text(), QString("2026-12-14 09:00:00"));
    QCOMPARE(viewer->List()->item(1, 2)->text(), QString("5559876"));
    QCOMPARE(viewer->List()->item(1, 7)->text(), QString("FAX"));
    QCOMPARE(viewer->List()->item(1, 9)->text(), QString("4096"));
    viewer->close();
    QCOMPARE(viewer->List()->rowCount(), 0);
    m_board.Post(message);  // hidden: not kept
    m_window->PollBoard();
    QCOMPARE(viewer->List()->rowCount(), 0);
  }

  void closeAsksToSaveTypedChanges() {
    for (const char* answer : {"No", "Yes"}) {
      // Each pass writes the ini text again, so the port starts from 6000 whichever answer came
      // before.
      make();
      QLineEdit* port = m_window->Config()->PortBox();
      port->clear();
      QTest::keyClicks(port, "7001");
      QVERIFY(m_window->Config()->Pending());
      answerBoxes({answer});
      m_window->close();
      QVERIFY(!m_window->isVisible());
      QCOMPARE(ProfileFile::Parse(ini()).GetInt("TCPIP", "IPPortNumber", 0),
               std::string(answer) == "Yes" ? 7001 : 6000);
    }
  }

  void showingAgainDropsUnsavedEdits() {
    make();
    ConfigTab* c = m_window->Config();
    m_window->close();  // hides: a tray exists
    QVERIFY(!m_window->isVisible());
    c->PortBox()->setText("7000");
    // Set by hand, so the test does not depend on which edit signals the tab listens to.
    c->SetPending(true);
    // Showing the window again loads the file without asking, which drops both the typed 7000 and
    // the mark.
    m_window->Configure(false);
    QVERIFY(m_window->isVisible());
    QVERIFY(!c->Pending());
    QCOMPARE(c->PortBox()->text(), QString("6000"));
  }

  void windowSizeIsOneForEveryTabAndRemembered() {
    make();
    m_window->SelectTab(0);
    m_window->resize(1100, 750);
    for (int tab : {1, 2, 0, 1}) {
      m_window->SelectTab(tab);
      QCOMPARE(m_window->size(), QSize(1100, 750));  // no jump from tab to tab
      // Equal minimum and maximum sizes would mean a fixed window.
      QVERIFY(m_window->minimumSize() != m_window->maximumSize());  // resizable on each
    }
    m_window->close();
    QSettings settings("QuorinServer", "QuorinSvcMon");
    QCOMPARE(settings.value("WinWidth").toInt(), 1100);
    QCOMPARE(settings.value("WinHeight").toInt(), 750);
    // The loop above ended on tab 1, and closing stores that tab together with the size.
    QCOMPARE(settings.value("WinTab").toInt(), 1);
    // The stored settings are cleared between tests, not between windows, so this second window
    // must take up the size the first one stored.
    make();
    QCOMPARE(m_window->size(), QSize(1100, 750));
    // Not below the minimum.
    m_window->resize(100, 100);
    QVERIFY(m_window->width() >= 414 && m_window->height() >= 500);
  }

  void firstWindowShowsEveryActivityColumn() {
    make();
    m_window->SelectTab(0);
    // The size it asks for (the screen may cut it) leaves no column behind a scroll bar.
    m_window->resize(m_window->sizeHint());
    QCoreApplication::processEvents();
    VList* act = m_window->Status()->Activity();
    // Forty entries overflow the list, and the vertical scroll bar then takes some of the width
    // that the columns need.
    for (int i = 0; i < 40; ++i) act->AddEntry(ActivityRecord{});  // a vertical scroll bar too
    QCoreApplication::processEvents();
    QCOMPARE(act->horizontalScrollBar()->maximum(), 0);
    // A new window gets its full preferred width only where the screen has room for it, so on a
    // narrow screen this check is left out.
    if (QGuiApplication::primaryScreen()->availableSize().width() >= m_window->sizeHint().width()) {
      make();
      QCOMPARE(m_window->width(), m_window->sizeHint().width());
    }
  }

  void everyControlIsWholeOnEveryTab() {
    for (int tab : {0, 1, 2}) {
      // A new window for each tab, so that sizes tried on one tab cannot affect the next.
      make();
      m_window->SelectTab(tab);
      const QStringList faults = LayoutFaultsAtDefaultAndMinimum(m_window.get());
      QVERIFY2(faults.isEmpty(), qPrintable(QString("tab %1: ").arg(tab) + faults.join("\n")));
    }
  }

  void serverStateAndWhatSaveDid() {
    make(kIni, true);
    Shell shell(*m_window, true, false, m_root.path().toStdString());
    auto* tray = shell.findChild<QSystemTrayIcon*>();
    QVERIFY(tray);
    // An ordinary message about connections, even with none open, is enough to count the server as
    // running.
    m_board.Post(connections(0, 0));
    m_window->PollBoard();
    QCOMPARE(m_window->ServerStateLabel()->text(), QString("Server: running"));
    QCOMPARE(tray->toolTip(), QString("Quorin Server: running"));

    // A server that takes the reload request.
    QTimer server;
    // Plays a server that takes the reload request and sets the value back to idle. The note's
    // final text depends on that change, so the test waits for it with the event loop running.
    connect(&server, &QTimer::timeout, [] {
      if (control::ReadValue(control::kUpdateSettingsQuery) == std::optional<uint32_t>(control::kUpdateReload))
        control::WriteValue(control::kUpdateSettingsQuery, control::kUpdateIdle);
    });
    server.start(20);
    QVERIFY(m_window->SaveChanges());
    QTRY_COMPARE_WITH_TIMEOUT(m_window->SaveNote()->text(), QString("Saved. The server reloaded the settings."), 5000);
    server.stop();

    m_board.Post(state(1));  // the server stops
    m_window->PollBoard();
    QCOMPARE(m_window->ServerStateLabel()->text(), QString("Server: stopped"));
    QCOMPARE(tray->toolTip(), QString("Quorin Server: stopped"));
    // With the server known to be stopped, the note is final as soon as the save returns, and
    // nothing has to be waited for.
    QVERIFY(m_window->SaveChanges());
    QCOMPARE(m_window->SaveNote()->text(),
             QString("Saved. The server is not running; it reads the settings when it starts."));
    const QStringList faults = LayoutFaultsAtDefaultAndMinimum(m_window.get());  // the note fits
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join("\n")));

    m_board.Post(state(2));
    // This makes kStatePolls + 1 polls: the first takes the message just posted, and the remaining
    // kStatePolls find nothing new, which is the silence that counts as not reachable.
    for (int i = 0; i <= kStatePolls; ++i) m_window->PollBoard();  // then silence
    QCOMPARE(tray->toolTip(), QString("Quorin Server: not reachable"));
  }

  void traySingleClickShowsTheWindow() {
    make(kIni, true);  // "-minimize", never activated
    Shell shell(*m_window, true, false, m_root.path().toStdString());
    QVERIFY(!m_window->isVisible());
    // A click on the tray icon shows even a window that was never activated, unlike
    // DisplayStatus(), which leaves such a window hidden.
    emit shell.findChild<QSystemTrayIcon*>()->activated(QSystemTrayIcon::Trigger);
    QVERIFY(m_window->isVisible());
  }

  void keyboard() {
    make();
    // Shortcuts such as F1 reach a window only while it is active.
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    QSignalSpy help(m_window.get(), &MainWindow::helpRequested);
    QTest::keyClick(m_window.get(), Qt::Key_F1);
    QCOMPARE(help.count(), 1);
    // Close, Help and About have letters of their own on every tab.
    for (int tab : {0, 1, 2}) {
      m_window->SelectTab(tab);
      QStringList letters = mnemonics(m_window.get());
      for (QAbstractButton* b : {m_window->CloseButton(), m_window->HelpButton(), m_window->AboutButton()})
        QVERIFY2(b->text().contains('&'), qPrintable(b->text()));
      // A letter used twice would be ambiguous: Alt would no longer press one definite control.
      // The sizes differ as soon as one letter repeats.
      QStringList unique = letters;
      unique.removeDuplicates();
      QVERIFY2(unique.size() == letters.size(), qPrintable(QString("tab %1: ").arg(tab) + letters.join(' ')));
    }
    // The connection list shows its order.
    m_window->SelectTab(0);
    QHeaderView* header = m_window->Status()->ConnectionList()->header();
    QVERIFY(header->isSortIndicatorShown());
    QCOMPARE(header->sortIndicatorSection(), 0);
    // The click lands five pixels inside section 5 at half the header's height, away from the
    // border that resizes columns.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(5) + 5, header->height() / 2));
    QCOMPARE(header->sortIndicatorSection(), 5);
    const Qt::SortOrder first = header->sortIndicatorOrder();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(5) + 5, header->height() / 2));
    // A second click on the same column turns the order round, whichever way the first one sorted.
    QVERIFY(header->sortIndicatorOrder() != first);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},  // "Bytes Sent" does not sort
                      QPoint(header->sectionViewportPosition(6) + 5, header->height() / 2));
    QCOMPARE(header->sortIndicatorSection(), 5);
    // Esc hides the window as Close does.
    QTest::keyClick(m_window.get(), Qt::Key_Escape);
    QVERIFY(!m_window->isVisible());
  }

  void trayMenuAndExitRule() {
    for (bool allowExit : {false, true}) {
      make(kIni, true);
      QVERIFY(!m_window->isVisible());  // "-minimize": only the tray
      Shell shell(*m_window, true, allowExit, m_root.path().toStdString());
      QStringList texts;
      for (QAction* a : shell.TrayMenu()->actions()) texts << a->text();
      QStringList expected{"Display Status", "Configure", "Help", "About"};
      // Exit is offered only when the shell is built with allowExit, and then as the last entry.
      if (allowExit) expected << "Exit";
      QCOMPARE(texts, expected);
      QCOMPARE(shell.TrayMenu()->defaultAction()->text(), QString("Display Status"));
      if (allowExit) {
        QVERIFY(shell.ExitAction()->isEnabled());
        m_board.Post(connections(1, 1));
        m_window->PollBoard();
        QVERIFY(!shell.ExitAction()->isEnabled());  // greyed while a client is connected
        m_board.Post(connections(0, 0));
        m_window->PollBoard();
        QVERIFY(shell.ExitAction()->isEnabled());
      }
    }
    // Not yet activated: "Display Status" does not show the window, "Configure" does.
    m_window->DisplayStatus();
    QVERIFY(!m_window->isVisible());
    m_window->Configure(true);
    QVERIFY(m_window->isVisible());
  }

  void secondStartActivatesTheFirst() {
    make(kIni, true);
    Shell shell(*m_window, true, false, m_root.path().toStdString());
    const std::string lockPath = m_data + "/QuorinSvcMon.lock";
    InstanceLock first(lockPath);
    QVERIFY(first.Held());
    // Both locks are taken in this one process, so the lock has to refuse a second holder even
    // there and not just between processes.
    InstanceLock second(lockPath);
    QVERIFY(!second.Held());
    const QString sock = QString::fromStdString(m_data + "/QuorinServerMon.sock");
    QVERIFY(shell.Listen(sock));
    QVERIFY(SendActivation(sock));
    // The activation arrives through the event loop, so the check is repeated until the window
    // shows, for at most 15 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->isVisible(), 15000);
    QVERIFY(m_window->Activated());
    m_window->close();
    m_window->DisplayStatus();  // activated now: shows again
    QVERIFY(m_window->isVisible());
  }

  void everyControlHasANameAndATabStop() {
    make();
    for (int tab : {0, 1}) {
      m_window->SelectTab(tab);
      for (QWidget* w : m_window->findChildren<QWidget*>()) {
        // Only controls on the current tab that can take the focus are checked. isVisibleTo() goes
        // by the window, so controls on the other tabs are skipped.
        if (!w->isVisibleTo(m_window.get()) || w->focusPolicy() == Qt::NoFocus) continue;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        QVERIFY2(a && !a->text(QAccessible::Name).isEmpty(), w->metaObject()->className());
      }
    }
    // Keyboard order on the Configuration tab follows the layout.
    ConfigTab* c = m_window->Config();
    QList<QWidget*> expected = {c->PortBox(), c->PoolList(), c->AddButton(), c->RemoveButton(),
                                c->Available(), c->ToAssigned(), c->ToAvailable(), c->Assigned()};
    QList<QWidget*> chain;
    QWidget* w = c->PortBox();
    // The focus chain is a ring, so the walk is limited to 200 steps. Widgets not in the expected
    // list are passed over, and a control missing from the ring leaves the chain short, which
    // fails the comparison.
    for (int i = 0; i < 200 && chain.size() < expected.size(); ++i, w = w->nextInFocusChain())
      if (expected.contains(w) && !chain.contains(w)) chain << w;
    QCOMPARE(chain, expected);
  }
};

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  WindowTest t;
  // qExec() returns the number of failed tests, so the program ends with zero only when all of
  // them passed.
  return QTest::qExec(&t, argc, argv);
}

#include "window_test.moc"
