// The schedule grid widget: paints the model, feeds it mouse and keyboard input and
// tells screen readers which cell has the keyboard cursor and whether it is allowed.
#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>

#include "monitor/pool/pool_dialogs.h"

namespace quorin::monitor {
namespace {

// Day 0 is Sunday in both name tables and in the model's rows, so the same index serves the two.
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

}  // namespace

CScheduleCtrl::CScheduleCtrl(QWidget* parent) : QWidget(parent) {
  // The factory has to be in place before anything asks for this widget's accessible interface;
  // otherwise Qt would give it a plain widget interface without cells.
  InstallScheduleAccessibility();
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);  // the paint covers every pixel
  setAccessibleName("Allowed Days/Time");
  setToolTip("Click a cell, drag over cells, or click a day or hour to switch it.\n"
             "Keyboard: arrow keys move, Space switches the cell.");
}

ScheduleGeometry CScheduleCtrl::Geometry() const {
  // Built afresh from the current size and font on each call, so painting, hit tests and
  // accessible rectangles agree after a resize. The label column is at least 26 pixels: with "Wed"
  // 24 pixels wide it becomes 34, with "Wed" 12 wide it stays 26.
  return {width(), height(), std::max(26, fontMetrics().horizontalAdvance("Wed") + 10)};
}

// Every hour number and day name whole, with a little room around it.
QSize CScheduleCtrl::minimumSizeHint() const {
  // Eight rows are the hour header plus seven days, and the 4 leaves two pixels above and below. A
  // font 16 pixels high gives rows of 18 and a height of 4 + 8 * 18 = 148. The label width depends
  // on the font alone, so it can be used before the widget has its final size.
  int row = fontMetrics().height() + 2;
  int col = fontMetrics().horizontalAdvance("23") + 6;
  return QSize(Geometry().labelWidth + 2 + 24 * col, 4 + 8 * row);
}

QSize CScheduleCtrl::sizeHint() const {
  int row = fontMetrics().height() + 4;
  int col = std::max(16, fontMetrics().horizontalAdvance("23") + 8);
  return QSize(Geometry().labelWidth + 2 + 24 * col, 4 + 8 * row);
}

QString CScheduleCtrl::CellName(int day, int hour) {
  // Day 2 and hour 5 give "Tuesday 05:00". The day indexes the name table directly, so it must be
  // 0 to 6.
  return QString("%1 %2:00").arg(kLongDayNames[day]).arg(hour, 2, 10, QChar('0'));
}

QString CScheduleCtrl::CellText(int day, int hour) const {
  return CellName(day, hour) + (m_model.Cell(day, hour) ? ", allowed" : ", not allowed");
}

void CScheduleCtrl::announceCursor() {
  // The description is kept current even when no client listens, so one that starts later finds
  // the right text. The events are sent only while accessibility is active.
  setAccessibleDescription(CellText(m_model.CursorDay(), m_model.CursorHour()));
  if (QAccessible::isActive()) {
    QAccessibleEvent ev(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&ev);
    NotifyCell(m_model.CursorDay(), m_model.CursorHour(), hasFocus());
  }
}

// Later steps draw over earlier ones: background and border, headers, cell fills, grid lines, then
// the drag frame and the keyboard cursor. Changing the order would hide lines or the cursor
// beneath the fills.
void CScheduleCtrl::paintEvent(QPaintEvent*) {
  ScheduleGeometry g = Geometry();
  QPainter p(this);
  const QPalette& pal = palette();
  p.fillRect(rect(), pal.color(QPalette::Base));
  p.setPen(QColor(100, 100, 100));
  p.drawLine(0, 0, width() - 1, 0);
  p.drawLine(0, 0, 0, height() - 1);
  p.setPen(QColor(150, 150, 150));
  p.drawLine(0, height() - 1, width() - 1, height() - 1);
  p.drawLine(width() - 1, 0, width() - 1, height() - 1);
  // With no whole pixel for a row or column there is nothing to lay out, so only the background
  // and border appear.
  if (g.RowHeight() <= 0 || g.ColumnWidth() <= 0) return;

  auto header = [&](const QRect& r, const QString& text, bool pressed) {
    QStyleOptionButton o;
    o.initFrom(this);
    o.rect = r;
    // The state is set outright, dropping what initFrom derived from the grid: a header looks
    // raised or sunken by its own press alone. Its text moves one pixel down and right with the
    // press.
    o.state = QStyle::State_Enabled | (pressed ? QStyle::State_Sunken : QStyle::State_Raised);
    style()->drawControl(QStyle::CE_PushButtonBevel, &o, &p, this);
    p.setPen(pal.color(QPalette::ButtonText));
    p.drawText(r.translated(pressed ? 1 : 0, pressed ? 1 : 0), Qt::AlignCenter, text);
  };
  const ScheduleModel& m = m_model;
  // Day -1 puts the rectangle at 2 + 0 * row height, level with the hour numbers, which fills the
  // corner above the day names.
  header(g.DayHeaderRect(-1), "", false);
  for (int d = 0; d < 7; ++d) header(g.DayHeaderRect(d), kDayNames[d], m.PressedDay() == d);
  for (int h = 0; h < 24; ++h) header(g.HourHeaderRect(h), QString::number(h), m.PressedHour() == h);

  bool dragSet = m.CurrentMode() == ScheduleModel::Mode::kDragSet;
  bool dragClear = m.CurrentMode() == ScheduleModel::Mode::kDragClear;
  const QColor dragColour(100, 200, 255);
  for (int d = 0; d < 7; ++d)
    for (int h = 0; h < 24; ++h) {
      // The colours preview a drag. The model's cells stay unchanged until the release, so the
      // selected range is painted as it would become: the drag colour when setting, the background
      // when clearing.
      QColor c = m.Cell(d, h) ? pal.color(QPalette::Highlight) : pal.color(QPalette::Base);
      if (m.InSelection(d, h) && dragSet) c = dragColour;
      if (m.InSelection(d, h) && dragClear) c = pal.color(QPalette::Base);
      p.fillRect(g.CellRect(d, h), c);
    }
  p.setPen(QColor(150, 150, 150));
  int right = g.labelWidth + 24 * g.ColumnWidth();
  int bottom = 2 + 8 * g.RowHeight();
  // The line for d lies under day d - 1: d = 1 is at 2 + 2 * row height, below Sunday, and d = 7
  // closes the grid. Cell rectangles leave these pixels free.
  for (int d = 1; d <= 7; ++d) p.drawLine(2, 2 + (d + 1) * g.RowHeight(), right, 2 + (d + 1) * g.RowHeight());
  for (int h = 0; h <= 24; ++h) {
    int x = g.labelWidth + h * g.ColumnWidth();
    p.drawLine(x, 2 + g.RowHeight(), x, bottom);
  }
  if (m_dragging) {
    QRect start = g.CellRect(m_model.Selection().top, m_model.Selection().left);
    QPoint d = m_endPoint - start.topLeft();
    // The dotted frame waits until the mouse is a full cell width or height away from the start
    // cell's top left corner, so a plain click shows none.
    if (std::abs(d.x()) >= g.ColumnWidth() || std::abs(d.y()) >= g.RowHeight()) {
      p.setPen(QPen(pal.color(QPalette::Text), 1, Qt::DotLine));
      p.drawRect(QRect(start.topLeft(), m_endPoint).normalized());
    }
  }
  if (hasFocus()) {  // the keyboard cursor
    QRect c = g.CellRect(m.CursorDay(), m.CursorHour()).adjusted(1, 1, -2, -2);
    p.setPen(QPen(pal.color(m.Cell(m.CursorDay(), m.CursorHour()) ? QPalette::HighlightedText
                                                                  : QPalette::Text),
                  1, Qt::DotLine));
    p.drawRect(c);
  }
}

void CScheduleCtrl::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || m_model.CurrentMode() != ScheduleModel::Mode::kIdle) return;
  ScheduleModel::Hit h = Geometry().HitAt(e->position().toPoint().x(), e->position().toPoint().y());
  // The second press of a double click on the same spot is no click of its own.
  bool again = m_lastPress.isValid() && m_lastPress.elapsed() < QApplication::doubleClickInterval() &&
               h.zone == m_lastHit.zone && h.day == m_lastHit.day && h.hour == m_lastHit.hour;
  if (again) {
    // Forgetting the press makes a third quick one count again: of three fast presses on one cell,
    // the first and third act and the second is swallowed.
    m_lastPress.invalidate();
    return;
  }
  m_lastPress.start();
  m_lastHit = h;
  m_startPoint = m_endPoint = e->position().toPoint();
  m_model.Press(h);
  // Only a press on a cell starts a drag; a header press is followed with the exact hit test
  // instead.
  m_dragging = h.zone == ScheduleModel::Zone::kCell;
  update();
}

void CScheduleCtrl::mouseMoveEvent(QMouseEvent* e) {
  if (m_model.CurrentMode() == ScheduleModel::Mode::kIdle) return;
  // The button is up although no release arrived here, so the gesture is dropped without changing
  // cells.
  if (!(e->buttons() & Qt::LeftButton)) {
    m_model.Cancel();
    m_dragging = false;
    update();
    return;
  }
  QPoint pt = e->position().toPoint();
  ScheduleGeometry g = Geometry();
  if (m_dragging) {
    m_endPoint = pt;
    // During a drag a point outside the cells counts as the nearest edge cell, so the selection
    // still follows the mouse there. Headers take the true hit, so that sliding off one shows it
    // unpressed.
    m_model.Move(g.ClampedCellAt(pt.x(), pt.y()));
  } else {
    m_model.Move(g.HitAt(pt.x(), pt.y()));
  }
  update();
}

void CScheduleCtrl::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  // A release outside the grid drops the pending drag or header press.
  if (!rect().contains(e->position().toPoint())) m_model.Cancel();
  else m_model.Release();
  m_dragging = false;
  // Comes after Release or Cancel, because the announced text reads the cell's final state from
  // the model.
  announceCursor();
  update();
}

// Handled by the press: a double click counts as one click.
void CScheduleCtrl::mouseDoubleClickEvent(QMouseEvent*) {}

void CScheduleCtrl::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Left: m_model.MoveCursor(0, -1); break;
    case Qt::Key_Right: m_model.MoveCursor(0, 1); break;
    // SetCursor clamps what MoveCursor computes, so the arrows stop at the grid's edges and do not
    // wrap around.
    case Qt::Key_Up: m_model.MoveCursor(-1, 0); break;
    case Qt::Key_Down: m_model.MoveCursor(1, 0); break;
    case Qt::Key_Home: m_model.SetCursor(m_model.CursorDay(), 0); break;
    case Qt::Key_End: m_model.SetCursor(m_model.CursorDay(), 23); break;
    case Qt::Key_Space: m_model.ToggleCursor(); break;
    // Other keys go to the base class and skip the announcement, as the cursor has not moved.
    default: QWidget::keyPressEvent(e); return;
  }
  announceCursor();
  update();
}

void CScheduleCtrl::focusInEvent(QFocusEvent* e) {
  announceCursor();
  update();
  QWidget::focusInEvent(e);
}

void CScheduleCtrl::focusOutEvent(QFocusEvent* e) {
  // Repaints to remove the dotted cursor, which is drawn only with focus.
  update();
  QWidget::focusOutEvent(e);
}

}  // namespace quorin::monitor
