// The log dialogs offscreen against the SQLite ODBC driver: log options (enabling, the
// folder check, journal logging, the system data sources, ODBC and Help, the connection
// test creating the pool-wide table), the dialed log viewer (row limit, live calls, Clear
// log) and the clear prompt.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/log/log_tables.h"
#include "common/odbc/odbc.h"
#include "monitor/logview/log_dialogs.h"
#include "tests/support/dialog_helpers.h"
#include "tests/support/layout_check.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/url_catcher.h"

using namespace quorin;
using namespace quorin::monitor;
using namespace quorin::testing;

namespace quorin {
namespace {

// Looks one level below /usr/lib, where multiarch systems keep their libraries, for example
// /usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so. With the error code passed in, a missing
// /usr/lib gives an empty loop instead of an exception. An empty result makes initTestCase skip
// the tests.
std::string sqliteDriver() {
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/usr/lib", ec)) {
    auto p = dir.path() / "odbc" / "libsqlite3odbc.so";
    if (std::filesystem::exists(p, ec)) return p.string();
  }
  return {};
}

// Runs one statement on a connection of its own, so no test depends on a connection left by
// another. The values, if there are any, go to the ? marks of the text in order. False means that
// the connection or the statement failed.
bool run(const std::string& source, const std::string& text, std::vector<std::string_view> values = {}) {
  OdbcConnection c;
  if (!c.Open() || !c.Connect(source, "", "")) return false;
  OdbcStatement st;
  return values.empty() ? st.Execute(c, text) : st.ExecuteWith(c, text, values);
}

// Gives -1 when the source cannot be reached, the table does not exist or no row comes back, so a
// test can tell a missing table (-1) from an empty one (0). ODBC counts columns from 1.
int rowCount(const std::string& source, const std::string& table) {
  OdbcConnection c;
  OdbcStatement st;
  if (!c.Open() || !c.Connect(source, "", "") || !st.Execute(c, "select count(*) from " + QuoteSqlIdentifier(table)))
    return -1;
  return st.Fetch() ? std::stoi(st.ColumnText(1)) : -1;
}

// Adds one complete call of ten fields. A failing QVERIFY in a helper marks the test as failed but
// returns only from the helper, so the calling test runs on to its next check.
void addDialed(const std::string& source, const std::string& time) {
  std::vector<std::string_view> v = {time, "00:01:00", "5551234", "alice", "H", "10.0.0.1", "COM1", "MODEMS", "10", "20"};
  QVERIFY(run(source,
              "insert into dialed (Timestamp_, Duration_, Phone_, Users_, System_, IP_, Port_, Pool_, BSent_, BRecive_) "
              "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              v));
}

}  // namespace
}  // namespace quorin

// The tests share one folder and two SQLite databases, a.db behind QuorinLog and b.db behind
// QuorinLog2, and what one test stores is still there for the next. Tests that need a known table
// therefore drop and recreate it in QuorinLog2. QuorinLog must stay without an allpools table
// until testCreatesThePoolWideTable has run, so other tests should write to QuorinLog2.
class LogDialogTest : public QObject {
  Q_OBJECT
  QTemporaryDir m_root;
  std::string m_dir;

 private slots:
  // Builds a private ODBC setup. unixODBC finds the drivers and system sources through ODBCSYSINI
  // and the user's sources through ODBCINI, so both are set before any test opens a connection and
  // the machine's own configuration stays out. A skip here skips every test of the class.
  void initTestCase() {
    m_dir = m_root.path().toStdString();
    std::string driver = sqliteDriver();
    if (driver.empty()) QSKIP("libsqliteodbc is not installed");
    std::ofstream(m_dir + "/odbcinst.ini") << "[LiteDrv]\nDriver=" << driver << "\n";
    std::ofstream(m_dir + "/odbc.ini") << "[QuorinLog]\nDriver=LiteDrv\nDatabase=" << m_dir << "/a.db\n\n"
                                       << "[QuorinLog2]\nDriver=LiteDrv\nDatabase=" << m_dir << "/b.db\n";
    // A user's own source: the service never sees it, so the dialog must not offer it.
    std::ofstream(m_dir + "/user.ini") << "[QuorinUserOnly]\nDriver=LiteDrv\nDatabase=" << m_dir << "/u.db\n";
    qputenv("ODBCSYSINI", QByteArray::fromStdString(m_dir));
    qputenv("ODBCINI", QByteArray::fromStdString(m_dir + "/user.ini"));
  }

  // The stored source exists only in the user's file, so no row of the list matches it and the
  // index is -1. Accepting must still hand the name back, or opening the dialog and pressing OK
  // would lose the setting. The journal value -1, neither 0 nor 1, has to survive in the same way.
  void sourcesAreTheSystemOnesAndAStoredNameStays() {
    QCOMPARE(CLogDlg::DataSources(), (QStringList{"QuorinLog", "QuorinLog2"}));
    LogSettings s;
    s.asciiLogging = 0;
    s.odbcSource = "QuorinUserOnly";
    CLogDlg dlg(s, m_dir);
    QCOMPARE(dlg.Sources()->currentIndex(), -1);
    dlg.accept();  // database logging off: nothing is checked, nothing dropped
    QCOMPARE(dlg.Settings().odbcSource, std::string("QuorinUserOnly"));
    QCOMPARE(dlg.Settings().journalLogging, -1);
  }

  // An untouched dialog gives back what it was given, so OK writes nothing: an unset
  // source stayed unset only while no data source was configured.
  void anUnsetSourceStaysUnset() {
    LogSettings s;
    s.asciiLogging = 0;  // no log folder to ask about
    CLogDlg dlg(s, m_dir);
    QCOMPARE(dlg.Sources()->currentIndex(), -1);
    dlg.accept();
    QCOMPARE(dlg.Settings().odbcSource, std::string());
    // Comparing the whole structure also catches any other field that the dialog might fill in on
    // its own.
    QVERIFY(dlg.Settings() == s);
  }

  // The order matters: Help is pressed first while the page is missing, which must give a message
  // naming the expected file, and again once the page exists. The list of opened addresses is
  // compared at the end with exactly two entries, which also proves that the first press opened
  // nothing.
  void odbcAndHelpButtons() {
    LogSettings s;
    s.odbcLogging = 1;
    CLogDlg dlg(s, m_dir);
    dlg.show();
    UrlCatcher urls;
    const QString page = QString::fromStdString(m_dir + "/guide/database.htm");
    {
      BoxWatcher boxes;
      QTest::mouseClick(dlg.HelpButton(), Qt::LeftButton);
      QCOMPARE(boxes.texts.size(), 1);
      QVERIFY2(boxes.texts[0].contains(page), qPrintable(boxes.texts[0]));
    }
    std::filesystem::create_directories(m_dir + "/guide");
    std::ofstream(page.toStdString()) << "<html></html>\n";
    QTest::mouseClick(dlg.HelpButton(), Qt::LeftButton);
    // Row 1 is QuorinLog2. Choosing something other than the first row shows that the selection is
    // really restored after the ODBC button refills the list.
    dlg.Sources()->setCurrentIndex(1);
    QTest::mouseClick(dlg.OdbcButton(), Qt::LeftButton);
    QCOMPARE(urls.urls, (QList<QUrl>{QUrl::fromLocalFile(page), QUrl::fromLocalFile(QString::fromStdString(m_dir + "/odbc.ini"))}));
    QCOMPARE(dlg.Sources()->currentText(), QString("QuorinLog2"));  // kept over the refill
  }

  void controlsFollowTheBoxes() {
    LogSettings s;
    s.asciiLogging = 1;
    s.odbcLogging = 0;
    s.odbcSource = "QuorinLog";  // a prefix of QuorinLog2: the first that begins with it
    s.journalLogging = 1;
    CLogDlg dlg(s, m_dir);
    QVERIFY(dlg.Sources()->count() >= 2);
    QCOMPARE(dlg.Sources()->currentText(), QString("QuorinLog"));
    QVERIFY(dlg.PathEdit()->isEnabled());
    QVERIFY(!dlg.TestButton()->isEnabled());
    QVERIFY(!dlg.OdbcButton()->isEnabled());
    QCOMPARE(dlg.JournalBox()->currentText(), QString("On"));
    // The two clicks invert the starting state: file logging goes from on to off and database
    // logging from off to on, so each dependent control is seen both enabled and disabled.
    dlg.Ascii()->click();
    dlg.Database()->click();
    QVERIFY(!dlg.PathEdit()->isEnabled());
    QVERIFY(dlg.TestButton()->isEnabled());
    QVERIFY(dlg.OdbcButton()->isEnabled());
  }

  void everyControlIsWholeAtDefaultAndMinimum() {
    LogSettings s;
    s.asciiLogging = 1;
    s.path = m_dir;
    CLogDlg dlg(s, m_dir);
    const QStringList faults = LayoutFaultsAtDefaultAndMinimum(&dlg);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join("\n")));
  }

  // The path first names an ordinary file, which can never serve as a folder, so OK must complain
  // and leave the dialog open. A path that does not exist yet is no error: OK creates it with all
  // its parents.
  void okChecksThePath() {
    std::string file = m_dir + "/afile";
    std::ofstream(file) << "x";
    LogSettings s;
    s.path = file;
    s.journalLogging = 0;
    CLogDlg dlg(s, m_dir);
    // The dialog has to be shown, or the later isVisible check could not tell a refused OK from an
    // accepted one.
    dlg.show();
    BoxWatcher boxes;
    dlg.accept();
    QCOMPARE(boxes.texts, QStringList{"Path for ASCII log incorrect!"});
    QVERIFY(dlg.isVisible());
    std::string nested = m_dir + "/logs/deeper/still";
    dlg.PathEdit()->setText(QString::fromStdString(nested));
    dlg.JournalBox()->setCurrentIndex(1);
    dlg.accept();
    QVERIFY(std::filesystem::is_directory(nested));
    QCOMPARE(dlg.Settings().path, nested);
    QCOMPARE(dlg.Settings().journalLogging, 1);
  }

  // Three messages are expected in order: the test with a working source, the test with an unknown
  // one, and OK with that unknown source still entered.
  void connectionTest() {
    LogSettings s;
    s.asciiLogging = 0;
    s.odbcLogging = 1;
    s.odbcSource = "QuorinLog2";
    {
      OdbcConnection c;
      QVERIFY(c.Open() && c.Connect("QuorinLog2", "", ""));
      OdbcStatement st;
      // The table already exists with a column that has nothing to do with the log, and the
      // connection test must still succeed.
      QVERIFY(st.Execute(c, "create table allpools (x varchar(10));"));
    }
    CLogDlg dlg(s, m_dir);
    dlg.show();
    BoxWatcher boxes;
    QTest::mouseClick(dlg.TestButton(), Qt::LeftButton);
    // The source box is editable, so a name that is not in the list can be typed.
    dlg.Sources()->setEditText("NoSuchSource");
    QTest::mouseClick(dlg.TestButton(), Qt::LeftButton);
    dlg.accept();
    QCOMPARE(boxes.texts, (QStringList{"Connection is Successful", "Can not connect to Data Base. Please check settings!",
                                       "Settings for ODBC log incorrect!"}));
  }

  void testCreatesThePoolWideTable() {
    LogSettings s;
    s.asciiLogging = 0;
    s.odbcLogging = 1;
    s.odbcSource = "QuorinLog";
    // This makes sure that the table found after the test was created by the button and not left
    // by another test.
    QCOMPARE(rowCount("QuorinLog", "allpools"), -1);  // a fresh database
    CLogDlg dlg(s, m_dir);
    dlg.show();
    BoxWatcher boxes;
    QTest::mouseClick(dlg.TestButton(), Qt::LeftButton);
    QCOMPARE(boxes.texts, QStringList{"Connection is Successful"});
    // the table the server logs into, with its columns
    QVERIFY(run("QuorinLog", "select Timestamp_, System_, Comment_ from allpools"));
    // The count is 0 and not -1: the table is there, and the connection test left no trial row in
    // it.
    QCOMPARE(rowCount("QuorinLog", "allpools"), 0);
  }

  // The file holds 501 numbered lines and a last one, 502 in all. Keeping the newest 500 drops t0
  // and t1, so the first row shown is t2. One live call then pushes out t2 and t3 becomes the
  // first row.
  void viewerKeepsTheNewest500RowsAndTakesLiveCalls() {
    const std::string folder = m_dir + "/dialedlogs";
    std::filesystem::create_directories(folder);
    {
      std::ofstream out(folder + "/Dialed.log");
      for (int i = 0; i < 501; ++i) out << "t" << i << "\t00:00:0" << (i % 10) << "\t555\r\n";
      // a long field is cut, fields beyond the tenth are ignored
      out << "last\t" << std::string(300, 'x') << "\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\r\n";
    }
    LogSettings s;
    s.asciiLogging = 1;
    s.odbcLogging = 0;
    s.path = folder;
    CViewLogDlg viewer;
    viewer.AddRecord({"hidden"});  // nothing while hidden
    viewer.ShowLog(s);
    QTableWidget* list = viewer.List();
    QCOMPARE(viewer.windowTitle(), QString("Quorin Server Log Viewer - Dialed"));
    QCOMPARE(list->columnCount(), 10);
    QCOMPARE(list->horizontalHeaderItem(9)->text(), QString("Bytes Received"));
    QCOMPARE(list->rowCount(), 500);
    QCOMPARE(list->item(0, 0)->text(), QString("t2"));
    QCOMPARE(list->item(499, 0)->text(), QString("last"));
    // The field of 300 characters is cut to 255.
    QCOMPARE(list->item(499, 1)->text().size(), 255);
    // The line has twelve fields and the list ten columns, so the last column shows the tenth
    // field and 11 and 12 appear nowhere.
    QCOMPARE(list->item(499, 9)->text(), QString("10"));

    viewer.AddRecord({"2026-12-14 10:00:00", "00:02:00", "5550000", "bob", "H", "10.0.0.2", "COM3", "FAX", "1", "2"});
    QCOMPARE(list->rowCount(), 500);
    QCOMPARE(list->item(0, 0)->text(), QString("t3"));
    QCOMPARE(list->item(499, 7)->text(), QString("FAX"));
    viewer.hide();
    // Hiding empties the list, so the next ShowLog does not add to old rows.
    QCOMPARE(list->rowCount(), 0);

    // from the database when it logs
    QVERIFY(run("QuorinLog2", "drop table if exists dialed"));
    QVERIFY(run("QuorinLog2", LogTableCreateStatement(kDialedTable, LogTableKind::Dialed)));
    addDialed("QuorinLog2", "2026-12-14 09:00:00");
    addDialed("QuorinLog2", "2026-12-14 09:30:00");
    // File logging stays on and the folder still holds its 502 lines. The two rows expected below
    // show that the database is read in preference to the file.
    s.odbcLogging = 1;
    s.odbcSource = "QuorinLog2";
    viewer.ShowLog(s);
    QCOMPARE(list->rowCount(), 2);
    QCOMPARE(list->item(1, 0)->text(), QString("2026-12-14 09:30:00"));
    QCOMPARE(list->item(1, 9)->text(), QString("20"));
  }

  // Walks through the three answers to the question with one entry in the file and one in the
  // table. Cancel changes nothing, No empties only the window, and Yes empties the file and the
  // table as well.
  void viewerClearLog() {
    const std::string folder = m_dir + "/clearlogs";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/Dialed.log") << "t\t1\r\n";
    QVERIFY(run("QuorinLog2", "drop table if exists dialed"));
    QVERIFY(run("QuorinLog2", LogTableCreateStatement(kDialedTable, LogTableKind::Dialed)));
    addDialed("QuorinLog2", "2026-12-14 09:00:00");
    LogSettings s;
    s.asciiLogging = 1;
    s.odbcLogging = 1;
    s.odbcSource = "QuorinLog2";
    s.path = folder;
    CViewLogDlg viewer;
    viewer.ShowLog(s);
    QCOMPARE(viewer.List()->rowCount(), 1);
    {
      // The answers are used in order, one for each box: Cancel for the first click, No for the
      // second.
      BoxWatcher boxes({QMessageBox::Cancel, QMessageBox::No});
      QTest::mouseClick(viewer.ClearButton(), Qt::LeftButton);
      QCOMPARE(viewer.List()->rowCount(), 1);  // Cancel
      QTest::mouseClick(viewer.ClearButton(), Qt::LeftButton);
      // Index 1 is the box of the second click. value gives an empty string if that box never
      // came, so the comparison fails instead of reading past the end of the list.
      QCOMPARE(boxes.texts.value(1), QString("Should the log file (and/or database) be erased as well?"));
    }
    QCOMPARE(viewer.List()->rowCount(), 0);
    QCOMPARE(ReadText(folder + "/Dialed.log"), std::string("t\t1\r\n"));
    QCOMPARE(rowCount("QuorinLog2", "dialed"), 1);
    {
      BoxWatcher boxes({QMessageBox::Yes});
      QTest::mouseClick(viewer.ClearButton(), Qt::LeftButton);
    }
    QCOMPARE(ReadText(folder + "/Dialed.log"), std::string());
    QCOMPARE(rowCount("QuorinLog2", "dialed"), 0);
    // No log folder: the table is emptied all the same.
    addDialed("QuorinLog2", "2026-12-14 10:00:00");
    // File logging is still on but has no folder. ClearLog is called directly with true, the
    // choice to erase the stored log, so no question comes up.
    s.path.clear();
    viewer.ShowLog(s);
    viewer.ClearLog(true);
    QCOMPARE(rowCount("QuorinLog2", "dialed"), 0);
  }

  void viewerClearQuestionDefaultsToNo() {
    const std::string folder = m_dir + "/enterlogs";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/Dialed.log") << "t\t1\r\n";
    LogSettings s;
    s.asciiLogging = 1;
    s.path = folder;
    CViewLogDlg viewer;
    viewer.ShowLog(s);
    QCOMPARE(viewer.List()->rowCount(), 1);
    // The click below does not return until the box is closed, so the key press is queued
    // beforehand and runs in the box's own event loop. It goes to the box itself and reaches
    // whichever button is the default.
    QTimer::singleShot(0, [] {
      if (QWidget* box = QApplication::activeModalWidget()) QTest::keyClick(box, Qt::Key_Return);
    });
    QTest::mouseClick(viewer.ClearButton(), Qt::LeftButton);
    // The empty list shows that the box was answered with No and not with Cancel, which would have
    // kept the row.
    QCOMPARE(viewer.List()->rowCount(), 0);
    QCOMPARE(ReadText(folder + "/Dialed.log"), std::string("t\t1\r\n"));  // Enter is No
  }

  // Checks the three answers of the prompt first, then what each choice erases. The calls to
  // ClearStoredLogs build on each other: every step looks at logs that the earlier steps left
  // filled.
  void clearPromptAndStoredLogs() {
    {
      CDlgPromt prompt;
      QCOMPARE(prompt.windowTitle(), QString("Confirmation"));
      QCOMPARE(prompt.text(), QString("Clear all log files, or current log?"));
      // Ask blocks until a button is pressed, so each click is queued before the call. One prompt
      // serves all three rounds, which shows that an earlier answer does not stick.
      QTimer::singleShot(0, &prompt, [&prompt] { prompt.CurrentButton()->click(); });
      QCOMPARE(prompt.Ask(), CDlgPromt::kCurrent);
      QTimer::singleShot(0, &prompt, [&prompt] { prompt.AllButton()->click(); });
      QCOMPARE(prompt.Ask(), CDlgPromt::kAll);
      QTimer::singleShot(0, &prompt, [&prompt] { prompt.button(QMessageBox::Cancel)->click(); });
      QCOMPARE(prompt.Ask(), CDlgPromt::kCancel);
    }
    const std::string folder = m_dir + "/poollogs";
    std::filesystem::create_directories(folder);
    for (const char* f : {"FAX.log", "MODEMS.log", "allpools.log", "Dialed.log"}) std::ofstream(folder + "/" + f) << "x\n";
    // a pool name that is no identifier stays a name
    const std::vector<std::string> pools = {"MODEMS", "FAX", "A\"B"};
    // Every table gets one row, so a later count of 1 means untouched and 0 means emptied. The
    // names are quoted because the double quote inside the last pool name would otherwise break
    // the statement.
    for (const std::string& t : {std::string("allpools"), std::string("dialed"), pools[0], pools[1], pools[2]}) {
      QVERIFY(run("QuorinLog2", "drop table if exists " + QuoteSqlIdentifier(t)));
      QVERIFY(run("QuorinLog2", "create table " + QuoteSqlIdentifier(t) + " (x varchar(10))"));
      QVERIFY(run("QuorinLog2", "insert into " + QuoteSqlIdentifier(t) + " values ('1')"));
    }
    LogSettings s;
    s.odbcLogging = 1;
    s.odbcSource = "QuorinLog2";
    s.path = folder;
    // With false only the named pool is cleared, in its file and in its table. MODEMS keeps both.
    ClearStoredLogs(s, false, "FAX", pools);
    QCOMPARE(ReadText(folder + "/FAX.log"), std::string());
    QCOMPARE(ReadText(folder + "/MODEMS.log"), std::string("x\n"));
    QCOMPARE(rowCount("QuorinLog2", "FAX"), 0);
    QCOMPARE(rowCount("QuorinLog2", "MODEMS"), 1);
    // Joined to the log folder, the name ../outside leads to exactly this file, so it would be
    // emptied if the pool name were used unchecked.
    std::ofstream(m_dir + "/outside.log") << "x\n";
    ClearStoredLogs(s, false, "../outside", pools);  // no file outside the log folder
    QCOMPARE(ReadText(m_dir + "/outside.log"), std::string("x\n"));
    ClearStoredLogs(s, false, "", pools);  // all pools: the pool-wide log
    QCOMPARE(ReadText(folder + "/allpools.log"), std::string());
    QCOMPARE(rowCount("QuorinLog2", "allpools"), 0);
    // Clearing the current log leaves the dialed calls alone, even when the pool-wide log is the
    // one cleared.
    QCOMPARE(rowCount("QuorinLog2", "dialed"), 1);
    // With true the given pool name no longer limits anything. FAX and allpools were emptied
    // above, so the checks look at the logs that were still filled, among them the table whose
    // name holds a quote.
    ClearStoredLogs(s, true, "FAX", pools);
    for (const char* f : {"MODEMS.log", "Dialed.log"}) QCOMPARE(ReadText(folder + "/" + f), std::string());
    for (const std::string& t : {std::string("dialed"), pools[0], pools[2]}) QCOMPARE(rowCount("QuorinLog2", t), 0);
  }
};

QTEST_MAIN(LogDialogTest)
#include "log_dialog_test.moc"
