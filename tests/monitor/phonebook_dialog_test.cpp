// The virtual phone book dialogs offscreen, driven through their widgets, against a text
// file and a table of the SQLite ODBC driver; what they write is read back with the
// loader the server uses.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/control/control_values.h"
#include "common/odbc/odbc.h"
#include "common/phonebook/phonebook.h"
#include "monitor/mainwindow/main_window.h"
#include "monitor/phonebook/phonebook_dialogs.h"
#include "monitor/pool/pool_dialogs.h"
#include "tests/monitor/fakes.h"
#include "tests/odbc/databases.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/url_catcher.h"
#include "tests/support/dialog_helpers.h"

using namespace quorin;
using namespace quorin::monitor;
using namespace quorin::testing;

namespace quorin {
namespace {

// Plays a script on the modal windows that open while it lives: each new modal window
// gets the next step, run from the event loop so that a step may open another modal.
// A window with no step left is rejected and noted, so a test fails instead of hanging.
class Modals {
 public:
  using Step = std::function<void(QWidget*)>;
  // A timer looks for the active modal window, because exec() blocks the test code that opened it.
  // Each window found takes one step from the front of the queue, so steps must be queued before
  // the click that opens the window.
  Modals() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      // The same window is seen again on later ticks while it stays open, and must not use up a
      // second step.
      if (!w || w == m_last || !w->isVisible()) return;
      m_last = w;
      Step step = m_steps.empty() ? Step([this](QWidget* u) {
        unexpected << u->windowTitle();
        QMetaObject::invokeMethod(u, "reject", Qt::QueuedConnection);
      })
                                  : m_steps.front();
      // Taken off before the step runs: a step that opens another modal blocks until that one
      // closes, and the inner window must find its own step at the front.
      if (!m_steps.empty()) m_steps.pop_front();
      QPointer<QWidget> guard(w);
      // Posting the step lets this handler return, so the timer goes on ticking while the step
      // waits in a nested event loop. The guard covers a window destroyed in between.
      QTimer::singleShot(0, w, [step, guard] {
        if (guard) step(guard);
      });
    });
    m_timer.start(5);
  }
  Modals& Then(Step s) {
    m_steps.push_back(std::move(s));
    return *this;
  }
  // A message box: its text is kept, answer is clicked.
  Modals& Box(QMessageBox::StandardButton answer = QMessageBox::Ok) {
    // The box must offer the button asked for, since button() returns null for any other. The text
    // is read before the click, as the click closes the box.
    return Then([this, answer](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (!box) return void(unexpected << w->windowTitle());
      texts << box->text();
      captions << box->windowTitle();
      box->button(answer)->click();
    });
  }
  // The entry dialog: both edits typed, then OK.
  Modals& Entry(const QString& id, const QString& real) {
    return Then([this, id, real](QWidget* w) {
      auto* dlg = qobject_cast<CDlgNewEntry*>(w);
      if (!dlg) return void(unexpected << w->windowTitle());
      // Records what the dialog was opened with before it is overwritten, so a test can check the
      // prefilled values.
      seen << dlg->IdEdit()->text() + "|" + dlg->RealEdit()->text();
      dlg->IdEdit()->setText(id);
      dlg->RealEdit()->setText(real);
      dlg->accept();
    });
  }
  // For a dialog that is still open once a message box above it has closed. m_last then no longer
  // points to the dialog, so it counts as new and takes a step.
  Modals& Reject() {
    return Then([](QWidget* w) { QMetaObject::invokeMethod(w, "reject"); });
  }
  // True once the steps are handed out, whether or not they met the right window. Tests therefore
  // check unexpected as well.
  bool Done() const { return m_steps.empty(); }

  // These grow as long as the object lives, so later checks in a test skip the earlier entries
  // with mid().
  QStringList texts, captions, unexpected, seen;

 private:
  std::deque<Step> m_steps;
  QPointer<QWidget> m_last;  // a window at the same address later is a new one
  QTimer m_timer;
};

PoolRecord textPool(const std::string& path) {
  PoolRecord r{};
  SetField(r.Name, "MODEMS");
  r.VirtualPhoneBook = kPhoneBookFile;
  SetField(r.VPBFileName, path);
  return r;
}

PoolRecord tablePool(const std::string& table) {
  PoolRecord r{};
  SetField(r.Name, "MODEMS");
  r.VirtualPhoneBook = kPhoneBookTable;
  SetField(r.VPBODBC, testing::TestDatabases::kLite);
  SetField(r.VPBTableName, table);
  return r;
}

// Edit and Remove work on the current row and stay disabled until there is one.
void select(CDlgVBook& dlg, int row) { dlg.List()->setCurrentItem(dlg.List()->topLevelItem(row)); }

PhoneBook reread(const PoolRecord& r) {
  PhoneBook b;
  // A failed load yields an entry no test expects. Otherwise it would pass for an empty book
  // wherever PhoneBook{} is compared.
  if (LoadPhoneBook(r, b) != 1) b.push_back({"<not loaded>", ""});
  return b;
}

}  // namespace
}  // namespace quorin

// Qt Test runs initTestCase first and then the other slots in order of declaration. They share one
// folder and one set of databases, so what a slot writes is still there for those after it.
class PhoneBookDialogTest : public QObject {
  Q_OBJECT
  QTemporaryDir m_root;
  std::string m_data;
  std::unique_ptr<testing::TestDatabases> m_db;

 private slots:
  void initTestCase() {
    QVERIFY(UseFoldersIn(m_root, m_data));
    m_db = std::make_unique<testing::TestDatabases>();
  }

  void locationModesAndDefaults_data() {
    QTest::addColumn<int>("start");
    QTest::addColumn<bool>("toOdbc");
    QTest::addColumn<int>("stored");
    QTest::newRow("nothing set, text") << 0 << false << 1;
    QTest::newRow("nothing set, odbc") << 0 << true << 2;
    // 129 is 128 + 1. Choosing ODBC turns the low part from 1 to 2 and leaves 128 alone, giving
    // 130.
    QTest::newRow("switched off keeps bit") << 129 << true << 130;
    QTest::newRow("odbc back to text") << 2 << false << 1;
  }
  void locationModesAndDefaults() {
    QFETCH(int, start);
    QFETCH(bool, toOdbc);
    QFETCH(int, stored);
    PoolRecord r{};
    SetField(r.Name, "POOL7");
    r.VirtualPhoneBook = start;
    // The dialog edits r in place, so the record must outlive it and can be checked after closing.
    CDlgBkSettings dlg(r, m_data);
    // Needed for the visibility checks below: isVisible() is false for every child of a window
    // that is not shown.
    dlg.show();
    QCOMPARE(dlg.windowTitle(), QString("Virtual Phone Book for POOL7"));
    QCOMPARE(dlg.OdbcMode()->isChecked(), (start & 2) != 0);
    (toOdbc ? dlg.OdbcMode() : dlg.TextMode())->click();
    QCOMPARE(dlg.Sources()->isVisible(), toOdbc);
    QCOMPARE(dlg.CreateButton()->isVisible(), !toOdbc);
    if (toOdbc) {
      QVERIFY(dlg.Sources()->findText(testing::TestDatabases::kLite) >= 0);
      dlg.Sources()->setCurrentText(testing::TestDatabases::kLite);
      dlg.LoginEdit()->setText("dial");
      dlg.PasswordEdit()->setText("pa'ss");
      // The record named no table, so the table name phonebook is the dialog's default.
      QCOMPARE(dlg.Location()->text(), QString("ODBC data source: quorin_lite; Table: phonebook"));
    } else {
      QCOMPARE(dlg.Location()->text().toStdString(), m_data + "/phonebook.txt");
    }
    dlg.reject();  // closing in any way stores
    QVERIFY(dlg.Changed());
    QCOMPARE(r.VirtualPhoneBook, stored);
    if (toOdbc) {
      QCOMPARE(QByteArray(r.VPBTableName), QByteArray("phonebook"));
      QCOMPARE(QByteArray(r.VPBODBC), QByteArray("quorin_lite"));
      QCOMPARE(QByteArray(r.VPBODBCPwd), QByteArray("pa'ss"));
    } else {
      QCOMPARE(std::string(r.VPBFileName), m_data + "/phonebook.txt");
    }
  }

  void helpOpensTheDatabasePageOfTheGuide() {
    SetProgramFolderForTest(m_data);
    const std::string page = m_data + "/guide/database.htm";
    QDir().mkpath(QString::fromStdString(m_data + "/guide"));
    std::ofstream(page) << "<html></html>\n";
    PoolRecord r = tablePool("phonebook");
    CDlgBkSettings dlg(r, m_data);
    dlg.show();
    // Receives the address the Help button opens, so no browser starts.
    UrlCatcher urls;
    for (QPushButton* b : dlg.findChildren<QPushButton*>())
      if (b->text().remove('&') == "Help") QTest::mouseClick(b, Qt::LeftButton);
    // Reset before the comparison, because a failing QCOMPARE leaves the function at once and
    // later tests would keep this folder.
    SetProgramFolderForTest("");
    QCOMPARE(urls.urls, QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(page))});
  }

  void createNewBookAndTestDatabase() {
    const std::string kept = m_data + "/kept.txt";
    std::ofstream(kept) << "A,1\n";
    PoolRecord r = textPool("");
    CDlgBkSettings dlg(r, m_data);
    dlg.show();
    // Makes a step that types a path into the new book dialog and accepts it.
    auto name = [](const std::string& text) {
      return [text](QWidget* w) {
        auto* d = qobject_cast<DlgNewBook*>(w);
        if (!d) return;
        QCOMPARE(d->windowTitle(), QString("Quorin Server - Create New Phone Book"));
        d->NameEdit()->setText(QString::fromStdString(text));
        d->accept();
      };
    };
    Modals modals;
    // The first name serves the first click on Create; the second name and the box serve the
    // second. The blanks around the first path must be trimmed for the location to equal kept.
    modals.Then(name("  " + kept + "  ")).Then(name(m_data + "/no/such/folder/x.txt")).Box();
    QTest::mouseClick(dlg.CreateButton(), Qt::LeftButton);
    QCOMPARE(dlg.Location()->text().toStdString(), kept);
    QCOMPARE(ReadText(kept), std::string("A,1\n"));  // an existing file is kept as it is
    QTest::mouseClick(dlg.CreateButton(), Qt::LeftButton);
    QCOMPARE(modals.texts, QStringList{"Can not create file.  Please check file path!"});
    QCOMPARE(modals.captions, QStringList{"Create New Phone Book"});
    // A failed create leaves the earlier location in place.
    QCOMPARE(dlg.Location()->text().toStdString(), kept);

    // Test: the table is made when missing; a source that does not exist fails.
    dlg.OdbcMode()->click();
    dlg.Sources()->setCurrentText(testing::TestDatabases::kLite);
    // One box for each of the two clicks on Test.
    modals.Box().Box();
    QTest::mouseClick(dlg.TestButton(), Qt::LeftButton);
    dlg.Sources()->setCurrentText("NoSuchSource");
    QTest::mouseClick(dlg.TestButton(), Qt::LeftButton);
    QCOMPARE(modals.texts.mid(1), (QStringList{"Connection is Successful",
                                               "Can not connect to Data Base. Please check settings!"}));
    QCOMPARE(modals.captions.mid(1), (QStringList{"Database Test", "Database Test"}));
    QCOMPARE(reread(tablePool("phonebook")), PhoneBook{});
    QVERIFY(modals.unexpected.isEmpty());
  }

  void textBookAddEditRemove() {
    const std::string path = m_data + "/book.txt";
    std::ofstream(path) << "Office, 5551000\n";
    const PoolRecord r = textPool(path);
    {
      CDlgVBook dlg(r);
      dlg.show();
      QCOMPARE(dlg.List()->topLevelItemCount(), 1);
      QVERIFY(dlg.NewButton()->isEnabled());
      QCOMPARE(dlg.NewButton()->text().remove('&'), QString("New Entry "));
      QVERIFY(!dlg.EditButton()->isEnabled() && !dlg.RemoveButton()->isEnabled());
      Modals m;
      // Six clicks on New, each starting with an Entry. After a duplicate or an empty field the
      // entry dialog is already gone when the box closes. After a too long text or a comma it is
      // still open, becomes the active window again and needs the Reject. 33 characters are one
      // more than allowed.
      m.Entry("O'Brien", "555'2000")                                   // apostrophes as typed
          .Entry("Office", "1").Box()                                  // duplicate
          .Entry("office", "5553000")                                  // other letter case: new
          .Entry("", "1").Box()                                        // empty
          .Entry(QString(33, 'x'), "1").Box().Reject()                 // too long: stays open
          .Entry("a,b", "1").Box().Reject();                           // a comma splits the line
      for (int i = 0; i < 6; ++i) QTest::mouseClick(dlg.NewButton(), Qt::LeftButton);
      QVERIFY2(m.Done() && m.unexpected.isEmpty(), qPrintable(m.unexpected.join(",")));
      QCOMPARE(m.texts, (QStringList{"Virtual Phone ID Office already exists!",
                                     "Virtual Phone Id or/and Real Phone Number is empty!",
                                     "Virtual Phone ID and Real Phone Number can have at most 32 characters each!",
                                     "Virtual Phone ID and Real Phone Number can not contain a comma in a text "
                                     "phone book!"}));
      // Office, O'Brien and office: the three refused clicks and the duplicate added nothing.
      QCOMPARE(dlg.List()->topLevelItemCount(), 3);
      QCOMPARE(ReadText(path), std::string("Office, 5551000\n"));  // written on close only

      select(dlg, 2);
      QVERIFY(dlg.EditButton()->isEnabled() && dlg.RemoveButton()->isEnabled());
      m.Entry("O'Brien", "1").Box().Entry("Home", "5554000");  // taken by another row, then fine
      QTest::mouseClick(dlg.EditButton(), Qt::LeftButton);
      select(dlg, 2);
      QTest::mouseClick(dlg.EditButton(), Qt::LeftButton);
      // The six clicks on New left six records before these. Both edits open with the same values,
      // so the refused one changed nothing.
      QCOMPARE(m.seen.mid(6), (QStringList{"office|5553000", "office|5553000"}));
      select(dlg, 0);
      // The first Remove is answered No and keeps the row, the second is answered Yes.
      m.Box(QMessageBox::No).Box(QMessageBox::Yes);
      QTest::mouseClick(dlg.RemoveButton(), Qt::LeftButton);
      QCOMPARE(dlg.List()->topLevelItemCount(), 3);
      select(dlg, 0);
      QTest::mouseClick(dlg.RemoveButton(), Qt::LeftButton);
      // Four boxes came from adding and one from the refused edit, hence 5.
      QCOMPARE(m.texts.mid(5), (QStringList{"Are you sure you wish to delete this entry? ",
                                            "Are you sure you wish to delete this entry? "}));
      QVERIFY(m.unexpected.isEmpty());
      dlg.accept();
    }
    QCOMPARE(ReadText(path), std::string("O'Brien,555'2000\nHome,5554000\n"));
    QCOMPARE(reread(r), (PhoneBook{{"O'Brien", "555'2000"}, {"Home", "5554000"}}));
    {
      CDlgVBook dlg(r);
      dlg.show();
      Modals m;
      m.Box(QMessageBox::Yes).Box(QMessageBox::Yes);
      for (int i = 0; i < 2; ++i) {
        // Row 0 both times, since the second entry moves up once the first is removed.
        select(dlg, 0);
        QTest::mouseClick(dlg.RemoveButton(), Qt::LeftButton);
      }
      dlg.reject();  // closing the window writes too
    }
    QCOMPARE(ReadText(path), std::string());
  }

  void tableBookAddEditRemove() {
    // A table name that needs quoting; values with apostrophes stay as typed.
    const PoolRecord r = tablePool("my \"book\"; drop");
    // Loading makes the table when it is missing, so the dialog below starts with an empty list.
    QCOMPARE(reread(r), PhoneBook{});  // created empty
    CDlgVBook dlg(r);
    dlg.show();
    QCOMPARE(dlg.List()->topLevelItemCount(), 0);
    Modals m;
    m.Entry("O'Brien", "555'1000").Entry("x'); delete from phonebook; --", "1").Entry("Home, flat", "5,4");
    for (int i = 0; i < 3; ++i) QTest::mouseClick(dlg.NewButton(), Qt::LeftButton);
    // Commas are fine in a table.
    QCOMPARE(reread(r), (PhoneBook{{"O'Brien", "555'1000"}, {"x'); delete from phonebook; --", "1"},
                                   {"Home, flat", "5,4"}}));
    select(dlg, 0);
    // The edited entry keeps its place, so it is still row 0 when the table is read back.
    m.Entry("O'Brien's", "555'1001");
    QTest::mouseClick(dlg.EditButton(), Qt::LeftButton);
    QCOMPARE(reread(r)[0], (PhoneBookEntry{"O'Brien's", "555'1001"}));
    select(dlg, 1);
    m.Box(QMessageBox::Yes);
    QTest::mouseClick(dlg.RemoveButton(), Qt::LeftButton);
    QVERIFY2(m.Done() && m.unexpected.isEmpty(), qPrintable(m.unexpected.join(",")));
    const PhoneBook expected{{"O'Brien's", "555'1001"}, {"Home, flat", "5,4"}};
    QCOMPARE(dlg.Book(), expected);
    QCOMPARE(reread(r), expected);

    // A row that does not reach the table is not shown as if it had: the list is read again.
    {
      // Drops the table behind the dialog's back over a second connection. The block closes that
      // connection before the dialog writes again.
      OdbcConnection c;
      QVERIFY(c.Open() && c.Connect(testing::TestDatabases::kLite, "", ""));
      OdbcStatement drop;
      QVERIFY(drop.Execute(c, "drop table " + QuoteSqlIdentifier(FieldView(r.VPBTableName))));
    }
    m.Entry("Lost", "1");
    QTest::mouseClick(dlg.NewButton(), Qt::LeftButton);
    // The insert fails and the dialog loads the book anew, which makes an empty table. The two
    // older entries are gone from the list as well.
    QCOMPARE(dlg.List()->topLevelItemCount(), 0);
    QCOMPARE(reread(r), PhoneBook{});
    dlg.accept();
  }

  void unloadableBookIsNotTouched() {
    const std::string missing = m_data + "/missing/book.txt";
    PoolRecord bad = tablePool("phonebook");
    SetField(bad.VPBODBC, "NoSuchSource");
    for (const PoolRecord& r : {textPool(missing), bad}) {
      CDlgVBook dlg(r);
      QVERIFY(!dlg.Loaded());
      Modals m;
      m.Box();
      // exec() reports the failed load in a box and returns Rejected, without waiting for input in
      // the dialog itself.
      QCOMPARE(dlg.exec(), int(QDialog::Rejected));
      QCOMPARE(m.texts, QStringList{"Can not load \"Virtual Phone Book\" entries. Please Check Settings!"});
      QCOMPARE(m.captions, QStringList{"Quorin Server Virtual Phone Book"});
      // Even closing with OK must write nothing here, or the empty list would replace entries that
      // merely could not be read.
      dlg.done(QDialog::Accepted);
    }
    QVERIFY(!QFile::exists(QString::fromStdString(missing)));
  }

  void unwritableFileAsksBeforeClosing() {
    const std::string path = m_data + "/gone/book.txt";
    QDir().mkpath(QString::fromStdString(m_data + "/gone"));
    std::ofstream(path) << "A,1\n";
    CDlgVBook dlg(textPool(path));
    dlg.show();
    // Removing the folder makes the write fail whatever rights the test runs with.
    QDir(QString::fromStdString(m_data + "/gone")).removeRecursively();
    Modals m;
    // No keeps the dialog open, Yes closes it without the file being written. Nothing was edited,
    // yet accept() still tries to write.
    m.Box(QMessageBox::No).Box(QMessageBox::Yes);
    dlg.accept();
    QVERIFY(dlg.isVisible());  // the user kept the changes on screen
    dlg.accept();
    QVERIFY(!dlg.isVisible());
    QCOMPARE(m.texts.size(), 2);
    QVERIFY(m.texts[0].startsWith("Can not write to phone book file"));
  }

  void openedFromMainWindowAndPoolDialog() {
    const std::string book = m_data + "/main.txt";
    std::ofstream(book) << "Office,5551000\n";
    std::ofstream(m_data + "/Server.ini") << "[TCPIP]\nIPPortNumber=6000\n[Pool1]\nName=MODEMS\nVirtualPhoneBook=1\n"
                                          << "VPBFileName=" << book << "\n";
    TestBoard board;
    MonitorEnv env;
    env.settingsPath = m_data + "/Server.ini";
    env.dataFolder = m_data;
    env.programFolder = m_root.path().toStdString();
    env.board = board.Reader();
    MainWindow w(std::move(env));
    w.SelectTab(1);
    Modals m;
    m.Then([&m](QWidget* d) {
       auto* book = qobject_cast<CDlgVBook*>(d);
       if (!book) return void(m.unexpected << d->windowTitle());
       // This click blocks until the entry dialog closes, and that dialog takes the Entry step
       // queued next. Only then does accept() write the book.
       QTest::mouseClick(book->NewButton(), Qt::LeftButton);
       book->accept();
     }).Entry("Home", "5552000");
    for (QPushButton* b : w.Config()->findChildren<QPushButton*>())
      if (b->text().remove('&') == "Phone Book") b->click();
    // The book is written as soon as its dialog closes, while Server.ini waits for SaveChanges().
    QCOMPARE(ReadText(book), std::string("Office,5551000\nHome,5552000\n"));
    QVERIFY(w.Config()->Pending());

    // The pool dialog's button: the location moves to a table, its password stored protected.
    m.Then([&m](QWidget* d) {
       auto* pool = qobject_cast<CDlgPool*>(d);
       if (!pool) return void(m.unexpected << d->windowTitle());
       // Opens the settings dialog from within this step, so the step after it runs first and the
       // pool dialog is accepted last.
       QTest::mouseClick(pool->ConfigurePhoneBook(), Qt::LeftButton);
       pool->accept();
     }).Then([&m](QWidget* d) {
      auto* s = qobject_cast<CDlgBkSettings*>(d);
      if (!s) return void(m.unexpected << d->windowTitle());
      s->OdbcMode()->click();
      s->Sources()->setCurrentText(testing::TestDatabases::kLite);
      s->PasswordEdit()->setText("s3cret-pw");
      s->accept();
    });
    // Returns only after both dialogs have closed, so the checks below need no waiting.
    w.Config()->EditPool();
    QVERIFY2(m.Done() && m.unexpected.isEmpty(), qPrintable(m.unexpected.join(",")));
    QVERIFY(w.SaveChanges());
    const std::string ini = ReadText(m_data + "/Server.ini");
    QVERIFY2(ini.find("VirtualPhoneBook=2") != std::string::npos, ini.c_str());
    QVERIFY(ini.find("VPBODBC=quorin_lite") != std::string::npos);
    QVERIFY(ini.find("VPBTableName=phonebook") != std::string::npos);
    QVERIFY(ini.find("VPBODBCPwd=QP1:") != std::string::npos);
    // The plain password must not turn up anywhere in the file, under whatever key.
    QVERIFY(ini.find("s3cret-pw") == std::string::npos);
  }
};

// Creates the QApplication the widgets need and runs the slots. The moc file is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(PhoneBookDialogTest)
#include "phonebook_dialog_test.moc"
