// The schedule grid without a display: cells, the header and drag states, the
// keyboard cursor and the pixel layout.
#include <algorithm>

#include "monitor/pool/pool_dialogs.h"

namespace quorin::monitor {

void ScheduleModel::SetAll(bool on) { m_cells.fill(on ? 1 : 0); }

void ScheduleModel::Load(const int32_t (&days)[7]) {
  // Bit h of a day's word is hour h: the value 768 has bits 8 and 9 set, so 08:00 and 09:00 are
  // allowed. The cast to unsigned keeps the shift free of sign extension. Bits from 24 up are
  // ignored here and written back as zero by Store.
  for (int d = 0; d < kDays; ++d)
    for (int h = 0; h < kHours; ++h) SetCell(d, h, (static_cast<uint32_t>(days[d]) >> h) & 1u);
}

void ScheduleModel::Store(int32_t (&days)[7]) const {
  for (int d = 0; d < kDays; ++d) {
    uint32_t v = 0;
    for (int h = 0; h < kHours; ++h)
      if (Cell(d, h)) v |= 1u << h;
    days[d] = static_cast<int32_t>(v);
  }
}

// Starts a gesture and changes no cell; that waits for Release. A press in no zone leaves the mode
// idle, so the Move and Release that follow do nothing.
void ScheduleModel::Press(const Hit& h) {
  if (m_mode != Mode::kIdle) return;
  m_start = h;
  switch (h.zone) {
    case Zone::kDayHeader:
      m_mode = Mode::kDayHeader;
      m_pressedDay = h.day;
      break;
    case Zone::kHourHeader:
      m_mode = Mode::kHourHeader;
      m_pressedHour = h.hour;
      break;
    case Zone::kCell:
      // Left equals right and top equals bottom, an empty range: nothing is highlighted until the
      // first Move, and Release can tell that the mouse never moved.
      m_sel = {h.hour, h.day, h.hour, h.day};
      // The first cell decides for the whole drag: starting on an allowed cell clears, starting on
      // another sets.
      m_mode = Cell(h.day, h.hour) ? Mode::kDragClear : Mode::kDragSet;
      SetCursor(h.day, h.hour);
      break;
    case Zone::kNone:
      break;
  }
}

void ScheduleModel::Move(const Hit& h) {
  switch (m_mode) {
    case Mode::kHourHeader:
      // Sliding off the pressed header gives -1, which makes Release skip it; coming back to the
      // same header arms it again.
      m_pressedHour = (h.zone == Zone::kHourHeader && h.hour == m_start.hour) ? m_start.hour : -1;
      break;
    case Mode::kDayHeader:
      m_pressedDay = (h.zone == Zone::kDayHeader && h.day == m_start.day) ? m_start.day : -1;
      break;
    case Mode::kDragSet:
    case Mode::kDragClear:
      if (h.zone == Zone::kCell) {
        // Right and bottom are exclusive. A press on day 1, hour 9 and a move to day 3, hour 11
        // give left 9, right 12, top 1, bottom 4: nine cells.
        m_sel.right = h.hour + 1;
        m_sel.bottom = h.day + 1;
      }
      break;
    case Mode::kIdle:
      break;
  }
}

void ScheduleModel::Release() {
  switch (m_mode) {
    case Mode::kDragSet:
    case Mode::kDragClear: {
      bool moved = m_sel.right != m_sel.left || m_sel.bottom != m_sel.top;
      // A drag that ends on its start cell counts as a click and toggles that one cell, just as a
      // press without any move does.
      bool sameCell = !moved || (m_sel.right == m_start.hour + 1 && m_sel.bottom == m_start.day + 1);
      if (sameCell) {
        SetCell(m_start.day, m_start.hour, !Cell(m_start.day, m_start.hour));
      } else {
        bool on = m_mode == Mode::kDragSet;
        for (int d = m_sel.top; d < m_sel.bottom; ++d)
          for (int c = m_sel.left; c < m_sel.right; ++c) SetCell(d, c, on);
      }
      break;
    }
    case Mode::kHourHeader:
      if (m_pressedHour >= 0) {
        // Sunday's cell decides for the column: if it is allowed, the hour is cleared on all seven
        // days, whatever the others held. A day header does the same by its hour 0.
        bool on = !Cell(0, m_pressedHour);
        for (int d = 0; d < kDays; ++d) SetCell(d, m_pressedHour, on);
      }
      break;
    case Mode::kDayHeader:
      if (m_pressedDay >= 0) {
        bool on = !Cell(m_pressedDay, 0);
        for (int c = 0; c < kHours; ++c) SetCell(m_pressedDay, c, on);
      }
      break;
    case Mode::kIdle:
      return;
  }
  Cancel();
}

void ScheduleModel::Cancel() {
  m_mode = Mode::kIdle;
  m_pressedHour = m_pressedDay = -1;
  m_sel = {};
}

bool ScheduleModel::InSelection(int day, int hour) const {
  // The far edges are exclusive, matching what Move stores and the loops in Release.
  return hour >= m_sel.left && hour < m_sel.right && day >= m_sel.top && day < m_sel.bottom;
}

void ScheduleModel::SetCursor(int day, int hour) {
  m_curDay = std::clamp(day, 0, kDays - 1);
  m_curHour = std::clamp(hour, 0, kHours - 1);
}

void ScheduleModel::MoveCursor(int dDay, int dHour) { SetCursor(m_curDay + dDay, m_curHour + dHour); }

// ---- layout ----

ScheduleModel::Hit ScheduleGeometry::HitAt(int x, int y) const {
  using Z = ScheduleModel::Zone;
  // With labels 34 wide, columns of 20 and rows of 18, the point (100, 60) is in row (60 - 2 - 18)
  // / 18 = 2 and column (100 - 34) / 20 = 3: Tuesday 03:00.
  int rh = RowHeight(), cw = ColumnWidth();
  if (rh <= 0 || cw <= 0) return {};
  int gridRight = labelWidth + 24 * cw, gridBottom = 2 + 8 * rh;
  if (y > 2 && y < 2 + rh && x >= labelWidth && x < gridRight)
    return {Z::kHourHeader, -1, (x - labelWidth) / cw};
  if (y >= 2 + rh && y < gridBottom && x >= 2 && x < labelWidth)
    return {Z::kDayHeader, (y - 2 - rh) / rh, -1};
  if (y >= 2 + rh && y < gridBottom && x >= labelWidth && x < gridRight)
    return {Z::kCell, (y - 2 - rh) / rh, (x - labelWidth) / cw};
  return {};
}

ScheduleModel::Hit ScheduleGeometry::ClampedCellAt(int x, int y) const {
  // At least 1, so a grid squeezed to nothing cannot cause a division by zero. Points left of or
  // above the cells clamp to 0, points beyond them to day 6 or hour 23.
  int rh = std::max(1, RowHeight()), cw = std::max(1, ColumnWidth());
  return {ScheduleModel::Zone::kCell, std::clamp((y - 2 - rh) / rh, 0, 6),
          std::clamp((x - labelWidth) / cw, 0, 23)};
}

QRect ScheduleGeometry::CellRect(int day, int hour) const {
  int rh = RowHeight(), cw = ColumnWidth();
  // Starts one pixel in and is one pixel smaller each way, which leaves the grid lines visible: a
  // column of 20 has a fill 19 wide.
  return QRect(labelWidth + hour * cw + 1, 2 + (day + 1) * rh + 1, cw - 1, rh - 1);
}

QRect ScheduleGeometry::HourHeaderRect(int hour) const {
  return QRect(labelWidth + hour * ColumnWidth(), 2, ColumnWidth(), RowHeight());
}

QRect ScheduleGeometry::DayHeaderRect(int day) const {
  return QRect(2, 2 + (day + 1) * RowHeight(), labelWidth - 2, RowHeight());
}

}  // namespace quorin::monitor
