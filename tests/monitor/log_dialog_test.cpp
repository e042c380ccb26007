// The log options dialog offscreen: enabling, the folder check, journal logging, and the
// data source list and connection test against the SQLite ODBC driver.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "common/odbc/odbc.h"
#include "monitor/logview/log_dialogs.h"

using namespace quorin;
using namespace quorin::monitor;

namespace {

class BoxWatcher {
 public:
  BoxWatcher() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      texts << box->text();
      box->button(QMessageBox::Ok)->click();
    });
    m_timer.start(5);
  }
  QStringList texts;

 private:
  QTimer m_timer;
};

std::string sqliteDriver() {
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/usr/lib", ec)) {
    auto p = dir.path() / "odbc" / "libsqlite3odbc.so";
    if (std::filesystem::exists(p, ec)) return p.string();
  }
  return {};
}

}  // namespace

class LogDialogTest : public QObject {
  Q_OBJECT
  QTemporaryDir m_root;
  std::string m_dir;

 private slots:
  void initTestCase() {
    m_dir = m_root.path().toStdString();
    std::string driver = sqliteDriver();
    if (driver.empty()) QSKIP("libsqliteodbc is not installed");
    std::ofstream(m_dir + "/odbcinst.ini") << "[LiteDrv]\nDriver=" << driver << "\n";
    std::ofstream(m_dir + "/odbc.ini") << "[QuorinLog]\nDriver=LiteDrv\nDatabase=" << m_dir << "/a.db\n\n"
                                       << "[QuorinLog2]\nDriver=LiteDrv\nDatabase=" << m_dir << "/b.db\n";
    qputenv("ODBCSYSINI", QByteArray::fromStdString(m_dir));
    qputenv("ODBCINI", QByteArray::fromStdString(m_dir + "/odbc.ini"));
  }

  void controlsFollowTheBoxes() {
    LogSettings s;
    s.asciiLogging = 1;
    s.odbcLogging = 0;
    s.odbcSource = "QuorinLog";  // a prefix of QuorinLog2: the first that begins with it
    CLogDlg dlg(s, true);
    QVERIFY(dlg.Sources()->count() >= 2);
    QCOMPARE(dlg.Sources()->currentText(), QString("QuorinLog"));
    QVERIFY(dlg.PathEdit()->isEnabled());
    QVERIFY(!dlg.TestButton()->isEnabled());
    QVERIFY(dlg.JournalBox()->isChecked());
    dlg.Ascii()->click();
    dlg.Database()->click();
    QVERIFY(!dlg.PathEdit()->isEnabled());
    QVERIFY(dlg.TestButton()->isEnabled());
  }

  void okChecksThePath() {
    std::string file = m_dir + "/afile";
    std::ofstream(file) << "x";
    LogSettings s;
    s.path = file;
    CLogDlg dlg(s, false);
    dlg.show();
    BoxWatcher boxes;
    dlg.accept();
    QCOMPARE(boxes.texts, QStringList{"Path for ASCII log incorrect!"});
    QVERIFY(dlg.isVisible());
    std::string nested = m_dir + "/logs/deeper/still";
    dlg.PathEdit()->setText(QString::fromStdString(nested));
    dlg.JournalBox()->click();
    dlg.accept();
    QVERIFY(std::filesystem::is_directory(nested));
    QCOMPARE(dlg.Settings().path, nested);
    QVERIFY(dlg.Journal());
  }

  void connectionTest() {
    LogSettings s;
    s.asciiLogging = 0;
    s.odbcLogging = 1;
    s.odbcSource = "QuorinLog2";
    {
      OdbcConnection c;
      QVERIFY(c.Open() && c.Connect("QuorinLog2", "", ""));
      OdbcStatement st;
      QVERIFY(st.Execute(c, "create table allpools (x varchar(10));"));
    }
    CLogDlg dlg(s, false);
    dlg.show();
    BoxWatcher boxes;
    QTest::mouseClick(dlg.TestButton(), Qt::LeftButton);
    dlg.Sources()->setEditText("NoSuchSource");
    QTest::mouseClick(dlg.TestButton(), Qt::LeftButton);
    dlg.accept();
    QCOMPARE(boxes.texts, (QStringList{"Connection is Successful", "Can not connect to Data Base. Please check settings!",
                                       "Settings for ODBC log incorrect!"}));
  }
};

QTEST_MAIN(LogDialogTest)
#include "log_dialog_test.moc"
