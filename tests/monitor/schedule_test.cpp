// The schedule grid's cells and mouse/keyboard states, without a display.
#include <gtest/gtest.h>

#include "monitor/pool/pool_dialogs.h"

namespace quorin {
namespace {

using namespace quorin::monitor;
using Z = ScheduleModel::Zone;

ScheduleModel::Hit cell(int d, int h) { return {Z::kCell, d, h}; }
// A header hit has one coordinate; the other is -1, as HitAt also returns it.
ScheduleModel::Hit hourHdr(int h) { return {Z::kHourHeader, -1, h}; }
ScheduleModel::Hit dayHdr(int d) { return {Z::kDayHeader, d, -1}; }

int countOn(const ScheduleModel& m) {
  int n = 0;
  for (int d = 0; d < 7; ++d)
    for (int h = 0; h < 24; ++h) n += m.Cell(d, h);
  return n;
}

TEST(ScheduleModel, LoadStoreRoundTrip) {
  ScheduleModel m;
  // Bit h of a day's number stands for hour h, so 24 bits count. Higher bits are dropped on the
  // way through: -1 and 0x7FFFFFFF both come back as 16777215.
  int32_t in[7] = {16777215, 0, 1, 1 << 23, 0x0F0F0F, -1 /*high bits set*/, 0x7FFFFFFF};
  m.Load(in);
  int32_t out[7];
  m.Store(out);
  int32_t want[7] = {16777215, 0, 1, 1 << 23, 0x0F0F0F, 16777215, 16777215};
  for (int d = 0; d < 7; ++d) EXPECT_EQ(out[d], want[d]) << d;
  m.SetAll(true);
  m.Store(out);
  for (int32_t v : out) EXPECT_EQ(v, 16777215);
}

// A press takes the opposite of the first cell's state, moves stretch the rectangle, and the
// release applies it. A header acts only if the pointer is on that same header at release.
TEST(ScheduleModel, ClicksDragsAndHeaders) {
  struct Case {
    const char* what;
    bool allOn;                                  // grid before
    std::vector<ScheduleModel::Hit> path;        // press, moves..., then release
    int expectOn;                                // cells allowed after
    std::vector<std::pair<int, int>> flipped;    // cells that must differ from before
  };
  // The counts follow from 7 * 24 = 168 cells. Days 1 to 3 by hours 2 to 5 are 3 * 4 = 12, so
  // clearing them leaves 156; clearing one hour on seven days leaves 161. A rectangle drawn up and
  // to the left is empty and changes nothing.
  const Case cases[] = {
      {"click allows", false, {cell(2, 5)}, 1, {{2, 5}}},
      {"click disallows", true, {cell(2, 5)}, 167, {{2, 5}}},
      {"drag from off sets rect", false, {cell(1, 2), cell(3, 5)}, 12, {{1, 2}, {3, 5}, {2, 3}}},
      {"drag from on clears rect", true, {cell(1, 2), cell(3, 5)}, 156, {{1, 2}, {3, 5}}},
      {"drag up-left changes nothing", false, {cell(3, 5), cell(1, 2)}, 0, {}},
      {"drag away and back toggles", false, {cell(3, 5), cell(4, 6), cell(3, 5)}, 1, {{3, 5}}},
      {"day header", false, {dayHdr(3)}, 24, {{3, 0}, {3, 23}}},
      {"hour header", true, {hourHdr(9)}, 161, {{0, 9}, {6, 9}}},
      {"header left then back", false, {hourHdr(9), hourHdr(10), hourHdr(9)}, 7, {{4, 9}}},
      {"header left, released elsewhere", false, {hourHdr(9), cell(2, 2)}, 0, {}},
      {"day header left", false, {dayHdr(2), dayHdr(4)}, 0, {}},
      {"press on nothing", false, {ScheduleModel::Hit{}}, 0, {}},
  };
  for (const Case& c : cases) {
    ScheduleModel m;
    m.SetAll(c.allOn);
    m.Press(c.path.front());
    for (size_t i = 1; i < c.path.size(); ++i) m.Move(c.path[i]);
    // Release takes no position, so the last Move decides where the button went up.
    m.Release();
    EXPECT_EQ(countOn(m), c.expectOn) << c.what;
    for (auto [d, h] : c.flipped) EXPECT_NE(m.Cell(d, h), c.allOn) << c.what << " " << d << "," << h;
    EXPECT_EQ(m.CurrentMode(), ScheduleModel::Mode::kIdle) << c.what;
  }
}

TEST(ScheduleModel, CancelAppliesNothingAndPressWhileBusyIsIgnored) {
  ScheduleModel m;
  m.Press(cell(0, 0));
  m.Move(cell(6, 23));
  EXPECT_TRUE(m.InSelection(3, 12));
  // Must leave the running drag as it is: the mode stays kDragSet, set because the first cell was
  // off.
  m.Press(hourHdr(4));  // a second press while dragging
  EXPECT_EQ(m.CurrentMode(), ScheduleModel::Mode::kDragSet);
  m.Cancel();
  // The button still goes up after a cancel, and this late release must not apply the dropped
  // selection.
  m.Release();
  EXPECT_EQ(countOn(m), 0);
}

TEST(ScheduleModel, KeyboardCursorClampsAndToggles) {
  ScheduleModel m;
  m.MoveCursor(-1, -1);
  EXPECT_EQ(m.CursorDay(), 0);
  EXPECT_EQ(m.CursorHour(), 0);
  // Thirty steps are more than either side has, so the cursor has to stop at day 6 and hour 23 and
  // not wrap round.
  for (int i = 0; i < 30; ++i) m.MoveCursor(1, 1);
  EXPECT_EQ(m.CursorDay(), 6);
  EXPECT_EQ(m.CursorHour(), 23);
  m.ToggleCursor();
  EXPECT_TRUE(m.Cell(6, 23));
  m.ToggleCursor();
  EXPECT_FALSE(m.Cell(6, 23));
}

TEST(ScheduleGeometry, HitZones) {
  // Columns start at x 26 and rows at y 2, with the header as the first row. For the cell case, x
  // 87 gives (87 - 26) / 20 = 3, hour 3, and y 75 gives (75 - 2) / 18 = 4, which less the header
  // row is day 3.
  ScheduleGeometry g{28 + 24 * 20, 4 + 8 * 18};  // columns 20 px, rows 18 px
  struct Case {
    int x, y;
    Z zone;
    int day, hour;
  } cases[] = {
      {10, 10, Z::kNone, -1, -1},                 // top-left corner
      {26 + 5, 10, Z::kHourHeader, -1, 0},
      {26 + 23 * 20 + 19, 10, Z::kHourHeader, -1, 23},
      {10, 2 + 18 + 1, Z::kDayHeader, 0, -1},
      {10, 2 + 7 * 18 + 17, Z::kDayHeader, 6, -1},
      {26 + 3 * 20 + 1, 2 + 4 * 18 + 1, Z::kCell, 3, 3},
      {26 + 24 * 20 + 1, 40, Z::kNone, -1, -1},   // right border
      {100, 2 + 8 * 18 + 1, Z::kNone, -1, -1},    // bottom border
  };
  for (const Case& c : cases) {
    ScheduleModel::Hit h = g.HitAt(c.x, c.y);
    EXPECT_EQ(h.zone, c.zone) << c.x << "," << c.y;
    EXPECT_EQ(h.day, c.day) << c.x << "," << c.y;
    EXPECT_EQ(h.hour, c.hour) << c.x << "," << c.y;
  }
  // A point outside goes to the nearest cell: far left gives hour 0, far below gives day 6.
  ScheduleModel::Hit far = g.ClampedCellAt(-50, 5000);
  EXPECT_EQ(far.day, 6);
  EXPECT_EQ(far.hour, 0);
  // Every cell's own rectangle hits that cell.
  for (int d = 0; d < 7; ++d)
    for (int h = 0; h < 24; ++h) {
      // Ties CellRect to HitAt, so a change to the offsets in one of them alone fails here.
      QPoint p = g.CellRect(d, h).center();
      ScheduleModel::Hit hit = g.HitAt(p.x(), p.y());
      ASSERT_EQ(hit.day, d);
      ASSERT_EQ(hit.hour, h);
    }
}

}  // namespace
}  // namespace quorin
