// The main window and its shell offscreen: the board read from the window's first
// moment, what removing a pool and Log Options leave in the files, the log folder
// that Clear Log empties, Exit, Help, the pool rows, screen readers, the TLS page
// after outside edits and a lock file that cannot be opened.
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

#include "common/config/profile.h"
#include "common/control/control_values.h"
#include "monitor/app/shell.h"
#include "monitor/logview/log_dialogs.h"
#include "monitor/mainwindow/main_window.h"
#include "monitor/pool/pool_dialogs.h"
#include "monitor/tls/tls_page.h"
#include "tests/monitor/fakes.h"
#include "tests/support/dialog_helpers.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/url_catcher.h"

using namespace quorin;
using namespace quorin::monitor;
using namespace quorin::testing;

namespace quorin {
namespace {

// Builds a real main window over a temporary data folder, drives it through its tabs, signals and
// dialogs, and then compares the files, the control value and the widgets that result. make()
// writes Server.ini and replaces the window, init() resets the stored settings and the update
// request before a test, and cleanup() destroys the window after it. Folders and m_board outlast a
// single test, so files one test leaves are there for the next. Dialogs are modal, so a test arms
// its answer before the call that opens one.
const char kIni[] =
    "[TCPIP]\nIPPortNumber=6000\n"
    "[Pool1]\nName=MODEMS\nDesc=Office modems\n1=COM1\n"
    "[Pool2]\nName=FAX\nDesc=Fax line\n"
    "[Pool3]\nName=SPARE\nDesc=Spare\n";

QString accessibleName(QObject* o) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(o);
  return a ? a->text(QAccessible::Name) : QString();
}

// A board in shared memory under a name of its own, as the server makes it.
class SharedBoard {
 public:
  // The process number in the name keeps parallel runs apart. A block left under the same name is
  // unlinked first, since O_EXCL refuses a name that exists.
  SharedBoard() : m_name("/quorin-mon-behaviour-" + std::to_string(::getpid())) {
    ::shm_unlink(m_name.c_str());
    int fd = ::shm_open(m_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    // A new shared memory object has length zero, so it gets its full size before it is mapped.
    // Failures abort, because the QTest macros cannot report from a constructor.
    if (fd < 0 || ::ftruncate(fd, board::kBoardSize) != 0) std::abort();
    void* view = ::mmap(nullptr, board::kBoardSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (view == MAP_FAILED) std::abort();
    m_block = static_cast<uint8_t*>(view);
    board::ClearBoard(m_block);
  }
  // Unlinking takes away the name, while mappings already made elsewhere stay valid. That matters
  // because the window of the test using this board is destroyed in cleanup(), after this object
  // has gone.
  ~SharedBoard() {
    ::munmap(m_block, board::kBoardSize);
    ::shm_unlink(m_name.c_str());
  }
  void Post(const std::vector<uint8_t>& m) { board::WriteMessage(m_block, m_count, m.data(), m.size()); }
  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;
  uint8_t* m_block = nullptr;
  int32_t m_count = 0;
};

}  // namespace
}  // namespace quorin

// QTest runs the private slots in the order they are declared, with init() and cleanup() around
// each test. m_window stands after m_board, so it is also destroyed before it.
class WindowBehaviourTest : public QObject {
  Q_OBJECT
  QTemporaryDir m_root;
  std::string m_data, m_prog;
  TestBoard m_board;
  std::unique_ptr<MainWindow> m_window;

  // The old window goes before Server.ini is rewritten, so it cannot act on the new file. Without
  // a reader of its own the window reads m_board. A QVERIFY that fails in here returns from make()
  // alone; the calling test runs on.
  void make(const std::string& ini = kIni, std::unique_ptr<board::Reader> reader = nullptr) {
    m_window.reset();
    std::ofstream(m_data + "/Server.ini") << ini;
    MonitorEnv env;
    env.settingsPath = m_data + "/Server.ini";
    env.dataFolder = m_data;
    env.programFolder = m_prog;
    env.machinePorts = {{"/dev/ttyS0", "COM1"}, {"/dev/ttyS1", "COM2"}};
    env.board = reader ? std::move(reader) : m_board.Reader();
    m_window = std::make_unique<MainWindow>(std::move(env));
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
  }
  std::string ini() { return ReadText(m_data + "/Server.ini"); }
  ConfigTab* config() { return m_window->Config(); }

 private slots:
  void initTestCase() {
    QVERIFY(UseFoldersIn(m_root, m_data));
    m_prog = m_root.path().toStdString() + "/prog";
    QVERIFY(QDir().mkpath(QString::fromStdString(m_prog)));
  }
  // Stored tab and window size would carry over from test to test. The idle value gives each test
  // a known start, so a later reload or stop value must come from that test.
  void init() {
    QSettings("QuorinServer", "QuorinSvcMon").clear();
    QVERIFY(control::WriteValue(control::kUpdateSettingsQuery, control::kUpdateIdle));
  }
  void cleanup() { m_window.reset(); }

  // One message is posted before the window is made and one after it, but before the first
  // PollBoard(). The single row shows that the reading position is fixed by the time the window
  // exists, not at the first poll.
  void boardIsReadFromTheWindowsFirstMoment() {
    SharedBoard shared;
    shared.Post(quorin::testing::event("before the window"));
    make(kIni, std::make_unique<board::Reader>(shared.Name()));
    shared.Post(quorin::testing::event("right after"));  // before the first poll
    m_window->PollBoard();
    VList* act = m_window->Status()->Activity();
    QCOMPARE(act->rowCount(), 1);
    QCOMPARE(act->item(0, 8)->text(), QString("right after"));
  }

  // Rules files belong to pool names, so they must survive a removal until it is saved. The queued
  // answers are Yes to remove FAX, No to "Save changes?", Yes to remove FAX again and Yes to
  // remove SPARE.
  void removedPoolKeepsItsRulesUntilSaved() {
    std::ofstream(m_data + "/FAX_dialrules.txt") << "555*\n";
    make();
    ConfigTab* c = config();
    c->PoolList()->setCurrentItem(c->PoolList()->topLevelItem(1));
    BoxWatcher boxes({QMessageBox::Yes, QMessageBox::No, QMessageBox::Yes, QMessageBox::Yes});
    c->RemovePool();
    QVERIFY(c->Pending());
    QCOMPARE(ReadText(m_data + "/FAX_dialrules.txt"), std::string("555*\n"));
    m_window->close();  // asks, and No drops the removal
    QCOMPARE(boxes.texts.value(1), QString("Save changes?"));
    // Showing the window again reads Server.ini anew, which brings FAX back because its removal
    // was not written.
    m_window->Configure(false);
    QCOMPARE(TreeRows(c->PoolList()), (QStringList{"MODEMS", "FAX", "SPARE"}));
    QCOMPARE(ReadText(m_data + "/FAX_dialrules.txt"), std::string("555*\n"));

    c->PoolList()->setCurrentItem(c->PoolList()->topLevelItem(1));
    c->RemovePool();
    QVERIFY(m_window->SaveChanges());
    QVERIFY(!QFile::exists(QString::fromStdString(m_data + "/FAX_dialrules.txt")));
    QCOMPARE(ReadText(m_data + "/SPARE_dialrules.txt"), std::string("*\n"));
    // SPARE moves up from Pool3 to Pool2. Its rules file needs no renaming, as the file carries
    // the pool's name and not its number.
    QCOMPARE(ProfileFile::Parse(ini()).GetString("Pool2", "Name", 20), std::string("SPARE"));
    QCOMPARE(boxes.texts.size(), 3);

    // Removed and added again under the same name before the save: the file stays.
    std::ofstream(m_data + "/SPARE_dialrules.txt") << "9*\n";
    c->PoolList()->setCurrentItem(c->PoolList()->topLevelItem(1));
    c->RemovePool();
    // Armed after RemovePool(), whose question is answered by the BoxWatcher, and before
    // AddPool(), which does not return until its dialog closes.
    OnNextDialog<CDlgPool>([](CDlgPool* d) {
      d->NameEdit()->setText("SPARE");
      d->accept();
    });
    c->AddPool();
    QVERIFY(m_window->SaveChanges());
    QCOMPARE(ReadText(m_data + "/SPARE_dialrules.txt"), std::string("9*\n"));
  }

  void clearLogFindsTheServersLogFolder() {
    // Path emptied in Log Options: the logs are the server's <program folder>/Logs,
    // never the files of whatever folder the monitor runs in.
    const QString logs = QString::fromStdString(m_prog + "/Logs");
    QVERIFY(QDir().mkpath(logs));
    std::ofstream(m_prog + "/Logs/FAX.log") << "x\n";
    // A decoy working directory with a log of its own: if the empty path were taken as the current
    // folder, mine.log would be emptied and the check at the end would fail.
    ScratchDir cwd("quorin-cwd");
    std::ofstream(cwd.path() + "/mine.log") << "keep\n";
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(QString::fromStdString(cwd.path())));
    make();
    OnNextDialog<CLogDlg>([](CLogDlg* d) {
      d->Ascii()->click();
      d->PathEdit()->clear();
      d->accept();
    });
    emit config()->logOptionsRequested();
    QVERIFY(ini().find("Path=\n") != std::string::npos);
    // Both answers are armed up front, because the request opens two dialogs in a row: first the
    // question, then the choice of which logs to clear.
    OnNextDialog<QMessageBox>([](QMessageBox* b) { b->button(QMessageBox::Yes)->click(); });
    OnNextDialog<CDlgPromt>([](CDlgPromt* p) { p->AllButton()->click(); });
    emit m_window->Status()->clearLogRequested();
    QCOMPARE(ReadText(m_prog + "/Logs/FAX.log"), std::string());
    QCOMPARE(ReadText(cwd.path() + "/mine.log"), std::string("keep\n"));
    // The working directory belongs to the whole process, and the decoy folder is removed when cwd
    // goes out of scope.
    QDir::setCurrent(before);
  }

  void logOptionsWriteOnlyWhatChanged() {
    make();
    const std::string before = ini();
    OnNextDialog<CLogDlg>([](CLogDlg* d) {
      QCOMPARE(d->JournalBox()->currentIndex(), 0);  // missing: the server's own rule
      d->accept();
    });
    emit config()->logOptionsRequested();
    QCOMPARE(ini(), before);
    QCOMPARE(control::ReadValue(control::kUpdateSettingsQuery), std::optional<uint32_t>(control::kUpdateIdle));

    // Another change leaves the missing key missing; then each choice reads back
    // through the server's reader as chosen.
    const std::pair<int, int> steps[] = {{0, -1}, {2, 0}, {1, 1}, {0, -1}};
    bool first = true;
    for (auto [index, expected] : steps) {
      OnNextDialog<CLogDlg>([index, first](CLogDlg* d) {
        // Clicked on the first pass only; a click on every pass would switch the setting back and
        // forth, while each pass expects it to stay 1.
        if (first) d->DisableDial()->click();
        d->JournalBox()->setCurrentIndex(index);
        d->accept();
      });
      emit config()->logOptionsRequested();
      first = false;
      LogSettings read = ReadLogSettings(ProfileFile::Parse(ini()), m_prog, SettingsReader::kServer);
      QCOMPARE(read.journalLogging, expected);
      QCOMPARE(read.disableDialLogging, 1);
    }
    QVERIFY(ini().find("Journal") == std::string::npos);
    QCOMPARE(control::ReadValue(control::kUpdateSettingsQuery), std::optional<uint32_t>(control::kUpdateReload));
  }

  void exitEndsWithoutTheCloseFlow_data() {
    QTest::addColumn<bool>("byCode");
    QTest::newRow("Exit") << false;
    QTest::newRow("control code 4") << true;
  }
  void exitEndsWithoutTheCloseFlow() {
    QFETCH(bool, byCode);
    make();
    QTest::keyClicks(config()->PortBox(), "1");  // a pending change: Close would ask
    Shell shell(*m_window, true, true, m_prog);
    BoxWatcher boxes({QMessageBox::No});
    // Runs once exec() has started, because an exit asked for before the loop runs would have no
    // loop to end.
    QTimer::singleShot(0, this, [&] {
      if (byCode) {
        m_board.Post(state(4));
        m_window->PollBoard();
      } else {
        shell.ExitAction()->trigger();
      }
    });
    QTimer guard;  // an exit that is refused must end the loop too
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(10000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(boxes.texts, QStringList());
    QCOMPARE(control::ReadValue(control::kUpdateSettingsQuery), std::optional<uint32_t>(control::kUpdateStop));
  }

  void poolRowOpensItsProperties() {
    make();
    m_window->SelectTab(1);
    QTreeWidget* list = config()->PoolList();
    // The mouse pass opens row 1, FAX, and the keyboard pass row 2, SPARE. Different rows make
    // sure the second pass cannot succeed on a selection left by the first.
    for (bool keyboard : {false, true}) {
      const int row = keyboard ? 2 : 1;
      QString seen;
      OnNextDialog<CDlgPool>([&seen](CDlgPool* d) {
        seen = d->NameEdit()->text();
        d->reject();
      });
      const QPoint at = list->visualItemRect(list->topLevelItem(row)).center();
      if (keyboard) {
        list->setCurrentItem(list->topLevelItem(row));
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Return);
      } else {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
      }
      QCOMPARE(seen, keyboard ? QString("SPARE") : QString("FAX"));
    }
  }

  void helpOpensTheGuideWithOrWithoutATray() {
    make();
    const QString page = QString::fromStdString(m_prog + "/guide/index.htm");
    for (bool tray : {false, true}) {
      Shell shell(*m_window, tray, false, m_prog);
      UrlCatcher urls;
      {
        BoxWatcher boxes;
        shell.Help();
        QCOMPARE(boxes.texts.size(), 1);
        QVERIFY2(boxes.texts[0].contains(page), qPrintable(boxes.texts[0]));
      }
      QVERIFY(urls.urls.isEmpty());
      QVERIFY(QDir().mkpath(QString::fromStdString(m_prog + "/guide")));
      std::ofstream(page.toStdString()) << "<html></html>\n";
      shell.Help();
      QCOMPARE(urls.urls, QList<QUrl>{QUrl::fromLocalFile(page)});
      // The second pass must also start without the guide, so that it meets the message box first.
      QFile::remove(page);
    }
  }

  void labelsThatShowDataSayIt() {
    make();
    m_window->SelectTab(0);
    m_window->Status()->PoolBox()->setCurrentIndex(1);  // MODEMS
    bool found = false;
    for (QLabel* l : m_window->Status()->findChildren<QLabel*>()) {
      if (l->text().isEmpty()) continue;
      QCOMPARE(accessibleName(l), l->text().remove('&'));
      // Without this flag the loop would pass even if no label showed the pool's description.
      found = found || l->text() == "Office modems";
    }
    QVERIFY(found);
    Shell shell(*m_window, true, false, m_prog);
    QString version;
    OnNextDialog<QDialog>([&version](QDialog* d) {
      for (QLabel* l : d->findChildren<QLabel*>())
        if (l->text().startsWith("Version")) version = accessibleName(l);
      d->accept();
    });
    shell.ShowAbout();
    QCOMPARE(version, QString("Version 4.46 build 396"));
  }

  void tlsPageFollowsTheFileWhenShownAgain() {
    make();
    QVERIFY(!m_window->Tls()->UseSsl()->isChecked());
    m_window->close();
    // Written straight to the file while the window is hidden, so the page can learn of it only by
    // reading the file again.
    QVERIFY(WriteProfileString(m_data + "/Server.ini", "SSL", "Use SSL", "1"));
    m_window->Configure(false);
    QVERIFY(m_window->Tls()->UseSsl()->isChecked());
  }

  void lockFileThatCannotBeOpenedIsExplained() {
    const QString lock = QString::fromStdString(m_data + "/QuorinSvcMon.lock");
    QVERIFY(QDir().mkpath(lock));  // a folder: no file can be opened there
    const QString before = QDir::currentPath();
    BoxWatcher boxes;
    // RunMonitor() runs in this process with the test's own application object, which is why the
    // working directory is saved before and restored after it.
    QCOMPARE(RunMonitor(*qobject_cast<QApplication*>(QCoreApplication::instance())), 1);
    QDir::setCurrent(before);
    QDir().rmdir(lock);
    QCOMPARE(boxes.texts.size(), 1);
    QVERIFY2(boxes.texts[0].contains(lock) && boxes.texts[0].contains("cannot be opened"), qPrintable(boxes.texts[0]));
  }
};

int main(int argc, char** argv) {
  // Must be set before the QApplication is built, since its constructor picks the platform plugin.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  WindowBehaviourTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "window_behaviour_test.moc"
