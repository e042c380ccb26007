// The pool properties dialog, its password dialog and the schedule grid, offscreen and
// driven through their widgets; Add and Properties from the main window.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "common/config/settings_schema.h"
#include "common/control/control_values.h"
#include "monitor/mainwindow/main_window.h"
#include "monitor/logview/log_dialogs.h"
#include "monitor/phonebook/phonebook_dialogs.h"
#include "monitor/pool/pool_dialogs.h"
#include "tests/monitor/fakes.h"
#include "tests/support/dialog_helpers.h"
#include "tests/support/layout_check.h"
#include "tests/support/scratch_folder.h"

using namespace quorin;
using namespace quorin::monitor;
using namespace quorin::testing;

namespace quorin {
namespace {

// Clears the whole record first, so it must run before a test sets other fields. VirtualPhoneBook
// 128 is the 0x80 bit, which means the pool doesn't use the phone book: ticking that box in the
// dialog clears the bit.
void setName(PoolRecord& r, const char* name) {
  std::memset(&r, 0, sizeof r);
  SetField(r.Name, name);
  r.BlockDialOut = 1;
  r.VirtualPhoneBook = 128;
  r.DefFlow = 2;
  r.Auth = PoolAuth(0);
}

// Lets an int column of a data table carry the settings that aren't a number: -1 becomes the
// by-rule setting and -2 the whole-frame one. Other values go through the key reader, so 0 gives
// off and 40 a fixed 40 ms.
GatherSetting storedGathering(int stored) {
  if (stored == -1) return GatherSetting::ByRule();
  if (stored == -2) return GatherSetting::Frame();
  return GatherSetting::FromKeyValue(stored);
}

// A check box takes clicks on its box and text only: click near its left edge.
void tick(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); }

// Finds the button by its text with the mnemonic ampersand removed, and stops at the first match.
// QFAIL returns from this helper alone, so a caller goes on running after the failure is recorded.
void clickOk(QDialog* dlg) {
  for (QPushButton* b : dlg->findChildren<QPushButton*>())
    if (b->text().remove('&') == "OK") return QTest::mouseClick(b, Qt::LeftButton);
  QFAIL("no OK button");
}

void clickCancel(QDialog* dlg) {
  for (QPushButton* b : dlg->findChildren<QPushButton*>())
    if (b->text().remove('&') == "Cancel") return QTest::mouseClick(b, Qt::LeftButton);
  QFAIL("no Cancel button");
}

}  // namespace
}  // namespace quorin

// Works on a pool table in memory. Rows 1 and 2 hold the pools MODEMS and A1; a test that wants a
// new pool opens the dialog on row 3 or 4, which have no name yet. The table is rebuilt for each
// test, but the data folder lasts for the whole run, so files one test writes are still there for
// the next and the tests use different pool names or overwrite what they need.
class PoolDialogTest : public QObject {
  Q_OBJECT
  QTemporaryDir m_root;
  // Set once in initTestCase. It has no trailing slash, so paths are built by adding "/name".
  std::string m_data;
  std::unique_ptr<PoolTableCopy> m_t;

 private slots:
  void initTestCase() {
    QVERIFY(UseFoldersIn(m_root, m_data));
  }
  // Qt Test runs this before each test function and again before each data row, so a pool stored
  // by one row of okChecksInOrder can't turn up as a duplicate in the next.
  void init() {
    m_t = std::make_unique<PoolTableCopy>();
    setName(m_t->rec[1], "MODEMS");
    setName(m_t->rec[2], "A1");
  }

  void newPoolIsPreparedAndStoredUpperCase() {
    CDlgPool dlg(*m_t, 3, m_data, false);
    // A reference into the table, not a copy: the checks before OK show that the constructor
    // already prepares the row itself, and those after OK see what the dialog stored there.
    const PoolRecord& r = m_t->rec[3];
    QCOMPARE(QByteArray(r.AccessSID), QByteArray("AS-1-5-11"));
    QCOMPARE(r.BlockDialOut, 1);
    QCOMPARE(r.VirtualPhoneBook, 128);
    QCOMPARE(r.RRAS, 1);
    for (int32_t d : r.Sh) QCOMPARE(d, kAllHours);
    // The edit proposes 30 although idle disconnection is off; the number is greyed until the box
    // is ticked.
    QCOMPARE(dlg.IdleEdit()->text(), QString("30"));
    QVERIFY(!dlg.IdleCheck()->isChecked());
    QVERIFY(!dlg.IdleEdit()->isEnabled());
    QCOMPARE(dlg.Credentials()->currentText(), QString("None"));
    // Uses isHidden because the dialog isn't shown yet, and isVisible would be false for any child
    // at this point.
    QVERIFY(dlg.CredentialsButton()->isHidden());
    // The pool has no name yet, so the part of the file name before the underscore is empty.
    QCOMPARE(dlg.DialRulesPath(), m_data + "/_dialrules.txt");
    dlg.show();
    QTest::keyClicks(dlg.NameEdit(), "pool7");
    clickOk(&dlg);
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(QByteArray(r.Name), QByteArray("POOL7"));
    QVERIFY(dlg.Changed());
    // a second pool of the same name in other case is a duplicate
    CDlgPool again(*m_t, 4, m_data, false);
    again.show();
    QTest::keyClicks(again.NameEdit(), "Pool7");
    // Must exist before the click: the message box opens and closes inside clickOk, and its text
    // is compared straight afterwards.
    BoxWatcher boxes;
    clickOk(&again);
    QCOMPARE(boxes.texts, QStringList{"Pool \"POOL7\" already exists!"});
    QVERIFY(again.isVisible());
    // A refused OK leaves the row unnamed, so it still counts as free.
    QCOMPARE(m_t->rec[4].Name[0], '\0');
  }

  void everyControlIsWholeAtDefaultAndMinimum() {
    // An existing pool with every button of the dialog shown, and a new pool.
    PoolRecord& r = m_t->rec[1];
    // Access list credentials and a cleared 0x80 bit bring up the two buttons that are hidden
    // otherwise, Edit Access List and the phone book's configure button.
    r.Auth = PoolAuth(2);
    r.VirtualPhoneBook = 0;
    for (int index : {1, 3}) {
      CDlgPool dlg(*m_t, index, m_data, false);
      const QStringList faults = LayoutFaultsAtDefaultAndMinimum(&dlg);
      // QVERIFY2 leaves the function on the first failure, so the message has to say which of the
      // two pools it was.
      QVERIFY2(faults.isEmpty(), qPrintable(QString("pool %1:\n").arg(index) + faults.join("\n")));
    }
  }

  void idleBoxTakesDigitsOnly() {
    CDlgPool dlg(*m_t, 1, m_data, false);
    dlg.show();
    BoxWatcher boxes;  // the idle warning: OK
    tick(dlg.IdleCheck());
    QVERIFY(dlg.IdleEdit()->isEnabled());
    // Emptied first, so the result holds nothing but what is typed next.
    dlg.IdleEdit()->clear();
    // The keys arrive one by one and the refused ones are dropped singly: 1 stays, x goes, 5
    // stays, the space and the hyphen go, which leaves 15.
    QTest::keyClicks(dlg.IdleEdit(), "1x5 -");
    QCOMPARE(dlg.IdleEdit()->text(), QString("15"));
    clickOk(&dlg);
    QCOMPARE(m_t->rec[1].Idle, 15);
  }

  // The rows fix the order in which OK checks its fields: empty name, duplicate, characters in the
  // name, then the idle value. The storedIdle column is read just for rows with an empty message,
  // where OK succeeds.
  void okChecksInOrder_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("idleOn");
    QTest::addColumn<QString>("idle");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("storedIdle");
    QTest::newRow("empty name") << "" << false << "" << "Please specify pool name" << "" << 0;
    // Both the name and the idle value are wrong here. One message, about the name, proves that
    // checking stops at the first fault.
    QTest::newRow("duplicate before invalid") << "modems" << true << "1" << "Pool \"MODEMS\" already exists!" << "" << 0;
    QTest::newRow("space") << "A B" << false << "" << "Invalid pool name!" << "" << 0;
    QTest::newRow("underscore") << "A_B" << false << "" << "Invalid pool name!" << "" << 0;
    QTest::newRow("hyphen") << "A-B" << false << "" << "Invalid pool name!" << "" << 0;
    // Together with the "idle 2" row this pins the lower limit: 1 is refused, 2 is stored.
    QTest::newRow("idle 1") << "P" << true << "1" << "Invalid inactive value!" << "Quorin Server" << 0;
    QTest::newRow("idle text") << "P" << true << "x" << "Invalid inactive value!" << "Quorin Server" << 0;
    QTest::newRow("idle 2") << "P" << true << "2" << "" << "" << 2;
    // The edit holds an invalid 1, but with the box off it is neither checked nor stored, and Idle
    // stays 0.
    QTest::newRow("idle off keeps 0") << "P" << false << "1" << "" << "" << 0;
  }
  void okChecksInOrder() {
    QFETCH(QString, name);
    QFETCH(bool, idleOn);
    QFETCH(QString, idle);
    QFETCH(QString, message);
    QFETCH(QString, caption);
    QFETCH(int, storedIdle);
    CDlgPool dlg(*m_t, 3, m_data, false);
    dlg.show();
    QTest::keyClicks(dlg.NameEdit(), name);
    {
      // Lives in its own block so that the warning raised by the tick is collected here and
      // doesn't end up among the messages OK gives.
      BoxWatcher warn;  // the idle warning when the box is checked
      if (idleOn) tick(dlg.IdleCheck());
      if (idleOn) QCOMPARE(warn.texts, QStringList{CDlgPool::IdleWarning()});
    }
    QCOMPARE(dlg.IdleEdit()->isEnabled(), idleOn);
    // setText bypasses the filter on typed keys, which is how the "x" of the "idle text" row gets
    // into the field at all.
    dlg.IdleEdit()->setText(idle);
    BoxWatcher boxes;
    clickOk(&dlg);
    if (message.isEmpty()) {
      QVERIFY(boxes.texts.isEmpty());
      QCOMPARE(dlg.result(), int(QDialog::Accepted));
      QCOMPARE(m_t->rec[3].Idle, storedIdle);
    } else {
      // Compares the whole list, so a second message after the first one would fail too.
      QCOMPARE(boxes.texts, QStringList{message});
      QCOMPARE(boxes.captions.front(), caption);
      QVERIFY(dlg.isVisible());
    }
  }

  // The constructor's last argument says that dial logging is disabled. The blocking boxes are
  // then greyed and the numbers button is hidden even though the record has BlockDialOut set.
  void dialLoggingOffGreysBlocking() {
    m_t->rec[2].BlockDialOut = 1;
    CDlgPool off(*m_t, 2, m_data, true);
    QVERIFY(!off.NoDialIn()->isEnabled());
    QVERIFY(!off.BlockDialOut()->isEnabled());
    QVERIFY(off.AllowedNumbers()->isHidden());
    CDlgPool on(*m_t, 2, m_data, false);
    QVERIFY(on.BlockDialOut()->isEnabled());
    QVERIFY(!on.AllowedNumbers()->isHidden());
    // The box starts ticked from the record, so this click unticks it; the numbers button goes
    // away at once, before OK.
    tick(on.BlockDialOut());
    QVERIFY(on.AllowedNumbers()->isHidden());
  }

  // Some controls write to the table row when clicked, others wait for OK. After Cancel the phone
  // book bit and RoundRobin are kept while RRAS and Desc are not, so a caller has to ask Changed()
  // and can't rely on the dialog's result.
  void cancelKeepsImmediateChanges() {
    CDlgPool dlg(*m_t, 2, m_data, false);
    dlg.show();
    QVERIFY(dlg.ConfigurePhoneBook()->isHidden());
    tick(dlg.UsePhoneBook());
    QVERIFY(!dlg.ConfigurePhoneBook()->isHidden());
    tick(dlg.RoundRobin());
    tick(dlg.RasSharing());  // stored only on OK
    QTest::keyClicks(dlg.DescEdit(), "x");
    clickCancel(&dlg);
    const PoolRecord& r = m_t->rec[2];
    // setName stored 128, which is exactly this bit; ticking the box cleared it without OK.
    QCOMPARE(r.VirtualPhoneBook & 0x80, 0);
    QCOMPARE(r.RoundRobin, 1);
    QCOMPARE(r.RRAS, 0);
    QCOMPARE(QByteArray(r.Desc), QByteArray());
    QVERIFY(dlg.Changed());
  }

  // The list's entries are 0 for the default rule, 1 for off, 2 for a fixed time and 3 for whole
  // frames. pickMs is 0 wherever the entry picked isn't the fixed time.
  void gatheringLoadsAndStores_data() {
    QTest::addColumn<int>("stored");  // the key's number; -1 missing, -2 "auto"
    QTest::addColumn<int>("shownIndex");
    QTest::addColumn<int>("pickIndex");
    QTest::addColumn<int>("pickMs");
    QTest::newRow("default to off") << -1 << 0 << 1 << 0;
    QTest::newRow("off to fixed 25") << 0 << 1 << 2 << 25;
    QTest::newRow("fixed 40 to default") << 40 << 2 << 0 << 0;
    QTest::newRow("default to whole frames") << -1 << 0 << 3 << 0;
    QTest::newRow("whole frames to fixed 7") << -2 << 3 << 2 << 7;
  }
  void gatheringLoadsAndStores() {
    QFETCH(int, stored);
    QFETCH(int, shownIndex);
    QFETCH(int, pickIndex);
    QFETCH(int, pickMs);
    m_t->rec[2].GatherDelay = storedGathering(stored);
    CDlgPool dlg(*m_t, 2, m_data, false);
    dlg.show();
    QCOMPARE(dlg.GatherBox()->currentIndex(), shownIndex);
    // The milliseconds field can be edited for entry 2 alone, both on loading and after a new
    // choice.
    QCOMPARE(dlg.GatherMs()->isEnabled(), shownIndex == 2);
    dlg.GatherBox()->setCurrentIndex(pickIndex);
    QCOMPARE(dlg.GatherMs()->isEnabled(), pickIndex == 2);
    if (pickIndex == 2) dlg.GatherMs()->setValue(pickMs);
    clickOk(&dlg);
    // Relies on the values of the mode enum having the same order as the entries in the box;
    // reordering one without the other breaks this.
    QCOMPARE(int(m_t->rec[2].GatherDelay.Mode()), pickIndex);
    // Leaving the fixed mode also drops its number: from fixed 40 to default, FixedMs must read 0,
    // not 40.
    QCOMPARE(m_t->rec[2].GatherDelay.FixedMs(), pickMs);
    QVERIFY(dlg.Changed());
    // What the dialog stored reads back the same through the server's reader.
    const std::string path = m_data + "/gathering.ini";
    const std::vector<std::string> domains(std::begin(m_t->defDomain), std::end(m_t->defDomain));
    QVERIFY(WritePoolTable(path, m_t->rec, domains));
    // Pools are numbered from 1, as in [Pool1], so the array needs one element more than the
    // highest pool number.
    PoolRecord server[kMaxPools + 1];
    ReadPoolTable(ProfileFile::Load(path), server, SettingsReader::kServer);
    QVERIFY(server[2].GatherDelay == m_t->rec[2].GatherDelay);
  }

  // Opening and pressing OK without an edit must not alter the setting or report a change. The
  // four values cover the four entries of the box, so a load and store that don't mirror each
  // other would show up here.
  void untouchedGatheringStaysAsStored() {
    for (int stored : {-1, 0, 40, -2}) {
      m_t->rec[2].GatherDelay = storedGathering(stored);
      CDlgPool dlg(*m_t, 2, m_data, false);
      dlg.show();
      clickOk(&dlg);
      // The loop has no data row names, so the stored number goes into the failure text.
      QVERIFY2(m_t->rec[2].GatherDelay == storedGathering(stored), qPrintable(QString::number(stored)));
      QVERIFY2(!dlg.Changed(), qPrintable(QString::number(stored)));
    }
  }

  void renameCopiesDialRules() {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the dialog looks at it.
    std::ofstream(m_data + "/A1_dialrules.txt") << "555*\r\n";
    CDlgPool dlg(*m_t, 2, m_data, false);
    dlg.show();
    dlg.NameEdit()->setText("b2");
    clickOk(&dlg);
    QCOMPARE(QByteArray(m_t->rec[2].Name), QByteArray("B2"));
    // The rules are copied, not moved: the file under the old name stays. The new file takes the
    // stored upper-case name, B2, though "b2" was typed.
    QCOMPARE(ReadText(m_data + "/A1_dialrules.txt"), std::string("555*\r\n"));
    QCOMPARE(ReadText(m_data + "/B2_dialrules.txt"), std::string("555*\r\n"));
  }

  void newPoolAllowedNumbersCreatesRulesFile() {
    // Old content under the nameless path, to show that a new pool doesn't take it over: pressing
    // the button starts the file afresh with a single "*".
    std::ofstream(m_data + "/_dialrules.txt") << "old\n";
    CDlgPool dlg(*m_t, 3, m_data, false);
    QString opened;
    // The dialog doesn't open an editor itself but emits the path. The slot runs within the click,
    // so opened is filled by the time it is compared.
    connect(&dlg, &CDlgPool::dialRulesRequested, this, [&opened](const QString& p) { opened = p; });
    dlg.show();
    QTest::mouseClick(dlg.AllowedNumbers(), Qt::LeftButton);
    QCOMPARE(opened.toStdString(), m_data + "/_dialrules.txt");
    QCOMPARE(ReadText(m_data + "/_dialrules.txt"), std::string("*\n"));
    dlg.NameEdit()->setText("NEWP");
    clickOk(&dlg);
    QCOMPARE(ReadText(m_data + "/NEWP_dialrules.txt"), std::string("*\n"));
  }

  // A new pool's rules sit in a nameless scratch file until OK copies them under the pool's name.
  // Three dialogs in turn show that Cancel deletes the scratch file, that one left over from
  // earlier is deleted and not copied if the editor wasn't opened, and that rules typed in this
  // dialog are copied and the scratch file removed.
  void newPoolTakesOnlyRulesTypedInItsOwnDialog() {
    const std::string scratch = m_data + "/_dialrules.txt";
    // Plays the editor's part: the connected slot writes the rules while the click is being
    // handled, so they are on disk when this returns. The connection ends with the dialog, so it
    // can't fire for a later one.
    auto openEditorAndType = [&](CDlgPool& dlg, const char* rules) {
      connect(&dlg, &CDlgPool::dialRulesRequested, this, [&scratch, rules] { std::ofstream(scratch) << rules; });
      QTest::mouseClick(dlg.AllowedNumbers(), Qt::LeftButton);
    };
    {  // typed, then cancelled
      CDlgPool dlg(*m_t, 3, m_data, false);
      dlg.show();
      openEditorAndType(dlg, "555*\n");
      clickCancel(&dlg);
    }
    QVERIFY(!QFile::exists(QString::fromStdString(scratch)));
    {  // the editor never opened: nothing to copy, the pool starts as the server makes it
      std::ofstream(scratch) << "left over\n";
      CDlgPool dlg(*m_t, 3, m_data, false);
      dlg.show();
      dlg.NameEdit()->setText("NEWQ");
      clickOk(&dlg);
    }
    QVERIFY(!QFile::exists(QString::fromStdString(m_data + "/NEWQ_dialrules.txt")));
    QVERIFY(!QFile::exists(QString::fromStdString(scratch)));
    {
      // Row 4, since row 3 became NEWQ in the block before.
      CDlgPool dlg(*m_t, 4, m_data, false);
      dlg.show();
      openEditorAndType(dlg, "9*\n");
      dlg.NameEdit()->setText("NEWR");
      clickOk(&dlg);
    }
    QCOMPARE(ReadText(m_data + "/NEWR_dialrules.txt"), std::string("9*\n"));
    QVERIFY(!QFile::exists(QString::fromStdString(scratch)));
  }

  // Rows of the grid are days, with Sunday as 0, and columns are hours. The test starts with every
  // hour allowed except on Wednesday, so each mouse or key action has a known cell state to flip.
  void scheduleThroughWidgetAndSelectAll() {
    for (int32_t& d : m_t->rec[2].Sh) d = kAllHours;
    m_t->rec[2].Sh[3] = 0;
    CDlgPool dlg(*m_t, 2, m_data, false);
    dlg.resize(700, 560);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    CScheduleCtrl* grid = dlg.Schedule();
    // A copy of the geometry for the present size, so it is taken after the resize and once the
    // window is exposed; a later layout change would make its rectangles wrong.
    ScheduleGeometry g = grid->Geometry();
    // a click on the "Wed" header allows all of Wednesday (00:00 was not allowed)
    QTest::mouseClick(grid, Qt::LeftButton, {}, g.DayHeaderRect(3).center());
    QVERIFY(grid->Model().Cell(3, 0) && grid->Model().Cell(3, 23));
    // a drag from an allowed cell clears the rectangle
    QTest::mousePress(grid, Qt::LeftButton, {}, g.CellRect(1, 2).center());
    // Built by hand to state the buttons exactly: no button causes a move event, but the left one
    // is held down, which is what makes it a drag.
    QMouseEvent move(QEvent::MouseMove, QPointF(g.CellRect(2, 4).center()), grid->mapToGlobal(QPointF(g.CellRect(2, 4).center())),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid, &move);
    QTest::mouseRelease(grid, Qt::LeftButton, {}, g.CellRect(2, 4).center());
    for (int d = 1; d <= 2; ++d)
      for (int h = 2; h <= 4; ++h) QVERIFY(!grid->Model().Cell(d, h));
    // The drag covers days 1 to 2 and hours 2 to 4, six cells. Hour 5 lies just outside and must
    // stay allowed.
    QVERIFY(grid->Model().Cell(1, 5));
    // a double click (press, release, press, double click, release) toggles once
    QTest::mouseClick(grid, Qt::LeftButton, {}, g.CellRect(5, 5).center());
    QTest::mousePress(grid, Qt::LeftButton, {}, g.CellRect(5, 5).center());
    QTest::mouseDClick(grid, Qt::LeftButton, {}, g.CellRect(5, 5).center());
    QTest::mouseRelease(grid, Qt::LeftButton, {}, g.CellRect(5, 5).center());
    // The cell was allowed and outside the earlier drag, so one toggle leaves it off; a second one
    // would have turned it on again.
    QVERIFY(!grid->Model().Cell(5, 5));
    // keyboard: arrows move, space toggles; screen readers get the cell
    grid->setFocus();
    // Right adds an hour and Down a day, so from 0,0 the cursor reaches day 1, hour 1, Monday
    // 01:00. That cell is still allowed, and Space turns it off.
    grid->Model().SetCursor(0, 0);
    QTest::keyClick(grid, Qt::Key_Right);
    QTest::keyClick(grid, Qt::Key_Down);
    QTest::keyClick(grid, Qt::Key_Space);
    QVERIFY(!grid->Model().Cell(1, 1));
    QCOMPARE(grid->accessibleDescription(), QString("Monday 01:00, not allowed"));
    QTest::mouseClick(dlg.UnselectAll(), Qt::LeftButton);
    clickOk(&dlg);
    for (int32_t d : m_t->rec[2].Sh) QCOMPARE(d, 0);
    CDlgPool all(*m_t, 2, m_data, false);
    all.show();
    QTest::mouseClick(all.SelectAll(), Qt::LeftButton);
    clickOk(&all);
    for (int32_t d : m_t->rec[2].Sh) QCOMPARE(d, kAllHours);
  }

  void gridCellsAreAccessibleChildren() {
    CScheduleCtrl grid;
    grid.resize(500, 160);
    grid.show();
    grid.activateWindow();
    // The focus checks at the end need this, because a widget gets keyboard focus only in the
    // active window.
    QVERIFY(QTest::qWaitForWindowActive(&grid));
    // Allows one cell, so the loop below meets both a checked and an unchecked one.
    grid.Model().SetCell(0, 0, true);
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(&grid);
    QVERIFY(table);
    QCOMPARE(table->role(), QAccessible::Table);
    QCOMPARE(table->childCount(), 7 * 24);
    struct Case {
      int day, hour;
      const char* name;
    };
    for (const Case& c : {Case{0, 0, "Sunday 00:00"}, Case{1, 9, "Monday 09:00"}, Case{6, 23, "Saturday 23:00"}}) {
      // Children are numbered day by day: Monday 09:00 is 1 * 24 + 9 = 33 and Saturday 23:00 is
      // 167, the last.
      QAccessibleInterface* cell = table->child(c.day * 24 + c.hour);
      QVERIFY(cell);
      QCOMPARE(cell->text(QAccessible::Name), QString(c.name));
      QCOMPARE(cell->role(), QAccessible::Cell);
      QVERIFY(cell->state().checkable);
      QCOMPARE(bool(cell->state().checked), grid.Model().Cell(c.day, c.hour));
      QCOMPARE(cell->parent(), table);
      QCOMPARE(table->indexOfChild(cell), c.day * 24 + c.hour);
      QCOMPARE(table->child(c.day * 24 + c.hour), cell);  // one interface per cell
      // the point at the cell's centre is that cell
      QCOMPARE(table->childAt(cell->rect().center().x(), cell->rect().center().y()), cell);
    }
    // Held across the click and the action on purpose: the same interface must report the model's
    // present state, not the state from when it was fetched.
    QAccessibleInterface* monday9 = table->child(1 * 24 + 9);
    // a click on the cell shows in its state; the toggle action switches it back
    QTest::mouseClick(&grid, Qt::LeftButton, {}, grid.Geometry().CellRect(1, 9).center());
    QVERIFY(monday9->state().checked);
    QAccessibleActionInterface* actions = monday9->actionInterface();
    QVERIFY(actions && actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    actions->doAction(QAccessibleActionInterface::toggleAction());
    QVERIFY(!grid.Model().Cell(1, 9));
    QVERIFY(!monday9->state().checked);
    QVERIFY(monday9->state().focused);  // the action moved the keyboard cursor there
    QCOMPARE(table->focusChild(), monday9);
    // Index 168 is one past the last cell and must give null.
    QCOMPARE(table->child(7 * 24), nullptr);
  }

  // The box's entries don't match the stored numbers: entry 0 is None, entry 1 is the access list,
  // stored as 2, and entry 2 is the pool password.
  void credentialsMapping() {
    m_t->rec[2].Auth = PoolAuth(1);  // login and password: not offered by the box
    {
      CDlgPool dlg(*m_t, 2, m_data, false);
      QCOMPARE(dlg.Credentials()->currentIndex(), 0);
      dlg.show();
      clickOk(&dlg);
      // The box shows None for this value for want of an entry, yet OK without a choice must keep
      // the stored 1.
      QCOMPARE(m_t->rec[2].Auth.Stored(), 1);
    }
    CDlgPool dlg(*m_t, 2, m_data, false);
    dlg.show();
    dlg.Credentials()->setCurrentIndex(2);
    // setCurrentIndex doesn't emit activated, which Qt sends for a choice by the user, so the test
    // sends it itself.
    emit dlg.Credentials()->activated(2);
    QCOMPARE(dlg.CredentialsButton()->text().remove('&'), QString("Change Pool Password"));
    QVERIFY(!dlg.CredentialsButton()->isHidden());
    QStringList seen;
    // Registered before the click because the password dialog runs inside it. Checks in the lambda
    // return from the lambda alone, so the messages are copied to seen and compared outside.
    OnNextDialog<CDlgLoginPsw>([&seen](CDlgLoginPsw* p) {
      QVERIFY(p->LoginEdit()->isHidden());
      p->PasswordEdit()->setText("se'cret");
      p->ConfirmEdit()->setText("other");
      BoxWatcher boxes;
      clickOk(p);
      seen = boxes.texts;
      QVERIFY(p->isVisible());
      p->ConfirmEdit()->setText("se'cret");
      clickOk(p);
    });
    QTest::mouseClick(dlg.CredentialsButton(), Qt::LeftButton);
    QCOMPARE(seen, QStringList{"Passwords do not match!"});
    QCOMPARE(QByteArray(m_t->rec[2].Psw), QByteArray("se'cret"));
    QCOMPARE(QByteArray(m_t->rec[2].Login), QByteArray());
    dlg.Credentials()->setCurrentIndex(1);
    emit dlg.Credentials()->activated(1);
    QCOMPARE(dlg.CredentialsButton()->text().remove('&'), QString("Edit Access List"));
    clickOk(&dlg);
    QCOMPARE(m_t->rec[2].Auth.Stored(), 2);
  }

  // The warning comes with show(), not from the constructor, so a watcher made in between still
  // catches it.
  void idleWarningWhenOpeningWithIdleOn() {
    m_t->rec[2].Idle = 15;
    CDlgPool dlg(*m_t, 2, m_data, false);
    QVERIFY(dlg.IdleCheck()->isChecked());
    QCOMPARE(dlg.IdleEdit()->text(), QString("15"));
    BoxWatcher boxes;
    dlg.show();
    QCOMPARE(boxes.texts, QStringList{CDlgPool::IdleWarning()});
    QCOMPARE(boxes.captions, QStringList{"Warning"});
  }

  void dialRulesEditor() {
    // CR, LF and CRLF each end a rule, and empty lines are dropped, but leading spaces are part of
    // the rule and stay.
    QCOMPARE(CPhoneBook::SplitRules("a\r\n\r\n  b\rc\n"), (QStringList{"a", "  b", "c"}));
    std::string path = m_data + "/R1_dialrules.txt";
    std::ofstream(path) << "*\n";
    {
      CPhoneBook dlg(path);
      dlg.show();
      QCOMPARE(dlg.List()->count(), 1);
      QCOMPARE(dlg.List()->item(0)->text(), QString("*"));
      QTest::mouseClick(dlg.AddButton(), Qt::LeftButton);
      // The list puts its in-place editor into the viewport as a child while an item is being
      // edited.
      auto* editor = dlg.List()->viewport()->findChild<QLineEdit*>();
      QVERIFY(editor);
      QCOMPARE(editor->text(), QString("New Number"));
      editor->selectAll();
      QTest::keyClicks(editor, " 555*");
      QTest::keyClick(editor, Qt::Key_Return);
      QTest::mouseClick(dlg.AddButton(), Qt::LeftButton);  // left as it is
      // Escape ends the editing but doesn't take the item back, so it is saved under its default
      // text.
      QTest::keyClick(dlg.List()->viewport()->findChild<QLineEdit*>(), Qt::Key_Escape);
      QTest::mouseClick(dlg.ApplyButton(), Qt::LeftButton);
      // Apply writes CRLF line ends, though the file was read with a bare LF, and keeps the space
      // in front of 555*.
      QCOMPARE(ReadText(path), std::string("*\r\n 555*\r\nNew Number\r\n"));
      dlg.List()->setCurrentRow(0);
      QTest::mouseClick(dlg.DeleteButton(), Qt::LeftButton);
      clickCancel(&dlg);  // nothing since Apply is written
      QCOMPARE(ReadText(path), std::string("*\r\n 555*\r\nNew Number\r\n"));
    }
    {
      CPhoneBook dlg(path);
      dlg.show();
      while (dlg.List()->count() > 0) {
        dlg.List()->setCurrentRow(0);
        QTest::mouseClick(dlg.DeleteButton(), Qt::LeftButton);
      }
      clickOk(&dlg);
      // The file stays, but empty. That differs from a missing file.
      QCOMPARE(ReadText(path), std::string());  // blocks every number
    }
    // The folder doesn't exist, so writing fails. Apply and OK each report it once, which is why
    // the same message is expected twice.
    CPhoneBook nowhere(m_data + "/no/such/folder/X_dialrules.txt");
    nowhere.show();
    BoxWatcher boxes;
    QVERIFY(!nowhere.Apply());
    clickOk(&nowhere);  // the edits stay: the dialog stays open
    QVERIFY(nowhere.isVisible());
    QCOMPARE(boxes.texts, (QStringList{"Can not write to phonebook file: permission denied",
                                       "Can not write to phonebook file: permission denied"}));
  }

  void addAndPropertiesFromTheMainWindow() {
    std::ofstream(m_data + "/Server.ini") << "[TCPIP]\nIPPortNumber=6000\n[Pool1]\nName=MODEMS\nDesc=Office\n";
    // Declared before the window, so it is destroyed after it and the reader taken from it stays
    // usable as long as the window lives.
    TestBoard board;
    MonitorEnv env;
    env.settingsPath = m_data + "/Server.ini";
    env.dataFolder = m_data;
    env.programFolder = m_root.path().toStdString();
    env.board = board.Reader();
    MainWindow w(std::move(env));
    w.SelectTab(1);
    ConfigTab* tab = w.Config();
    OnNextDialog<CDlgPool>([](CDlgPool* d) {
      QTest::keyClicks(d->NameEdit(), "fax2");
      QTest::keyClicks(d->DescEdit(), "Fax line");
      clickOk(d);
    });
    QTest::mouseClick(tab->AddButton(), Qt::LeftButton);
    QCOMPARE(tab->PoolList()->topLevelItemCount(), 2);
    QCOMPARE(tab->PoolList()->currentItem()->text(0), QString("FAX2"));
    QVERIFY(tab->Pending());
    OnNextDialog<CDlgPool>([](CDlgPool* d) {
      QCOMPARE(d->NameEdit()->text(), QString("FAX2"));
      d->DescEdit()->setText("Faxes");
      clickOk(d);
    });
    // Opens the pool that is current in the list, which is the one Add just created and selected.
    tab->EditPool();
    QCOMPARE(tab->PoolList()->currentItem()->text(1), QString("Faxes"));
    // Until this call the new pool is just pending; the ini file is read only afterwards.
    QVERIFY(w.SaveChanges());
    std::string ini = ReadText(m_data + "/Server.ini");
    QVERIFY2(ini.find("[Pool2]") != std::string::npos && ini.find("Name=FAX2") != std::string::npos, ini.c_str());
    // Nobody touched the schedule or the access entry, so these are the defaults of a new pool:
    // 16777215 is 24 set bits, one for each hour.
    QVERIFY(ini.find("ShSun=16777215") != std::string::npos);
    QVERIFY(ini.find("AccessSID=AS-1-5-11") != std::string::npos);
  }

  void logOptionsFromTheMainWindow() {
    std::ofstream(m_data + "/Server.ini") << "[TCPIP]\nIPPortNumber=6000\n[Pool1]\nName=MODEMS\n";
    // Reset to idle first, so that the reload value found later must have come from the log
    // dialog.
    QVERIFY(control::WriteValue(control::kUpdateSettingsQuery, control::kUpdateIdle));
    TestBoard board;
    MonitorEnv env;
    env.settingsPath = m_data + "/Server.ini";
    env.dataFolder = m_data;
    env.programFolder = m_root.path().toStdString();
    env.board = board.Reader();
    MainWindow w(std::move(env));
    std::string logs = m_data + "/mylogs";
    OnNextDialog<CLogDlg>([logs](CLogDlg* d) {
      QCOMPARE(d->JournalBox()->currentIndex(), 0);  // missing: the server's own rule
      d->JournalBox()->setCurrentIndex(1);
      d->DisableDial()->click();
      d->PathEdit()->setText(QString::fromStdString(logs));
      d->accept();
    });
    for (QPushButton* b : w.Config()->findChildren<QPushButton*>())
      if (b->text().remove('&') == "Log Options") b->click();
    // Read without SaveChanges: accepting the log dialog writes the file itself and asks the
    // server to reload.
    std::string ini = ReadText(m_data + "/Server.ini");
    QVERIFY2(ini.find("Enable Journal Logging=1") != std::string::npos, ini.c_str());
    QVERIFY(ini.find("Disable Dial Logging=1") != std::string::npos);
    QVERIFY(ini.find("Path=" + logs) != std::string::npos);
    QCOMPARE(control::ReadValue(control::kUpdateSettingsQuery).value_or(0), control::kUpdateReload);
    bool greyed = false;
    // greyed starts as false, so the test also fails if the pool dialog doesn't open.
    OnNextDialog<CDlgPool>([&greyed](CDlgPool* d) {
      greyed = !d->BlockDialOut()->isEnabled() && d->AllowedNumbers()->isHidden();
      d->reject();
    });
    w.Config()->EditPool();
    QVERIFY(greyed);  // the pool dialog follows the new setting at once
  }
};

// The .moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file and
// not in a header.
QTEST_MAIN(PoolDialogTest)
#include "pool_dialog_test.moc"
