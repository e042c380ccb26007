// The schedule grid as screen readers see it: a table whose 168 children are the
// cells, each named by its day and hour, checked when allowed, with a toggle action.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <array>

#include "monitor/pool/pool_dialogs.h"

namespace quorin::monitor {
namespace {

constexpr int kCells = ScheduleModel::kDays * ScheduleModel::kHours;

// One cell's accessible face, holding nothing but a guarded pointer and an index. It reads the
// model at the moment of the question, so there is no cached state to refresh when a cell changes.
// The QPointer turns null when the grid is destroyed, and from then on isValid answers false and
// the other queries must not touch the grid.
class CellAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  CellAccessible(CScheduleCtrl* grid, int index) : m_grid(grid), m_index(index) {}

  bool isValid() const override { return !m_grid.isNull(); }
  // A cell has no QObject behind it, so Qt cannot tie its lifetime to one; GridAccessible deletes
  // the registered cells itself.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override {
    return m_grid ? m_grid->window()->windowHandle() : nullptr;
  }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_grid.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text t) const override {
    if (!m_grid) return {};
    if (t == QAccessible::Name) return CScheduleCtrl::CellName(day(), hour());
    if (t == QAccessible::Description) return allowed() ? "allowed" : "not allowed";
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!m_grid) return {};
    // CellRect answers in widget coordinates, while accessibility clients expect screen
    // coordinates. Only the corner needs mapping, as the size stays the same.
    QRect r = m_grid->Geometry().CellRect(day(), hour());
    return QRect(m_grid->mapToGlobal(r.topLeft()), r.size());
  }
  QAccessible::Role role() const override { return QAccessible::Cell; }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!m_grid) {
      s.invalid = true;
      return s;
    }
    s.checkable = true;
    s.checked = allowed();
    s.focusable = true;
    // At most one cell reports focus: the one under the model's cursor, and only while the grid
    // widget itself has the keyboard.
    s.focused = m_grid->hasFocus() && m_grid->Model().CursorDay() == day() &&
                m_grid->Model().CursorHour() == hour();
    s.disabled = !m_grid->isEnabled();
    s.invisible = !m_grid->isVisible();
    return s;
  }
  void* interface_cast(QAccessible::InterfaceType t) override {
    // The cast is needed because the class has two bases: the action part lies at a different
    // address from the object's start, and a void pointer would lose that adjustment.
    if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
  }

  QStringList actionNames() const override { return {toggleAction(), setFocusAction()}; }
  QStringList keyBindingsForAction(const QString& name) const override {
    return name == toggleAction() ? QStringList{"Space"} : QStringList{};
  }
  void doAction(const QString& name) override {
    if (!m_grid || !m_grid->isEnabled()) return;
    ScheduleModel& m = m_grid->Model();
    if (name == setFocusAction() || name == toggleAction()) {
      // The cursor moves before setFocus, because gaining focus runs focusInEvent, which announces
      // whichever cell the cursor is on at that moment. A toggle moves the cursor too, so the
      // keyboard carries on from the cell just switched.
      m.SetCursor(day(), hour());
      m_grid->setFocus(Qt::OtherFocusReason);
    }
    if (name == toggleAction()) m.SetCell(day(), hour(), !allowed());
    m_grid->update();
    m_grid->NotifyCell(day(), hour(), m_grid->hasFocus());
  }

 private:
  // The index counts hours through the week, day by day. Index 61 gives 61 / 24 = 2 and 61 % 24 =
  // 13, Tuesday 13:00; child lookups build it the other way, as 2 * 24 + 13.
  int day() const { return m_index / ScheduleModel::kHours; }
  int hour() const { return m_index % ScheduleModel::kHours; }
  // Uses the grid without a null check, so callers test m_grid first.
  bool allowed() const { return m_grid->Model().Cell(day(), hour()); }
  QPointer<CScheduleCtrl> m_grid;
  int m_index;
};

class GridAccessible final : public QAccessibleWidget {
 public:
  explicit GridAccessible(CScheduleCtrl* grid) : QAccessibleWidget(grid, QAccessible::Table) {}
  ~GridAccessible() override {
    // Cells are registered with Qt by id and would outlive the table if they were not deleted
    // here. Slots still at 0 were never asked for.
    for (QAccessible::Id id : m_ids)
      if (id != 0) QAccessible::deleteAccessibleInterface(id);
  }

  int childCount() const override { return kCells; }
  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= kCells) return nullptr;
    // A cell is created on the first request and its id stored through this reference, so later
    // requests get the same object. indexOfChild relies on that, since it compares pointers.
    QAccessible::Id& id = m_ids[static_cast<size_t>(index)];
    if (id == 0) id = QAccessible::registerAccessibleInterface(new CellAccessible(grid(), index));
    return QAccessible::accessibleInterface(id);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (int i = 0; i < kCells; ++i)
      if (m_ids[static_cast<size_t>(i)] != 0 && QAccessible::accessibleInterface(m_ids[static_cast<size_t>(i)]) == child)
        return i;
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    // Callers pass screen coordinates; the hit test wants the widget's own. Headers and the border
    // are no children, so they give null.
    QPoint local = grid()->mapFromGlobal(QPoint(x, y));
    ScheduleModel::Hit h = grid()->Geometry().HitAt(local.x(), local.y());
    if (h.zone != ScheduleModel::Zone::kCell) return nullptr;
    return child(h.day * ScheduleModel::kHours + h.hour);
  }
  QAccessibleInterface* focusChild() const override {
    if (!grid()->hasFocus()) return nullptr;
    return child(grid()->Model().CursorDay() * ScheduleModel::kHours + grid()->Model().CursorHour());
  }

 private:
  CScheduleCtrl* grid() const { return static_cast<CScheduleCtrl*>(widget()); }
  // An id of 0 marks a cell not created yet. The array is mutable because child() is const but
  // fills it.
  mutable std::array<QAccessible::Id, kCells> m_ids{};
};

QAccessibleInterface* gridFactory(const QString& className, QObject* object) {
  // Returning null for other classes lets Qt go on to other factories. The class name check is
  // what makes the cast below valid.
  if (className == QLatin1String("quorin::monitor::CScheduleCtrl") && object && object->isWidgetType())
    return new GridAccessible(static_cast<CScheduleCtrl*>(object));
  return nullptr;
}

}  // namespace

void InstallScheduleAccessibility() {
  // A local static runs its initializer once, so the constructor of each grid can call this
  // function freely.
  static const bool installed = [] {
    QAccessible::installFactory(gridFactory);
    return true;
  }();
  (void)installed;
}

void CScheduleCtrl::NotifyCell(int day, int hour, bool focused) {
  // Without an accessibility client this stops before any cell object is created.
  if (!QAccessible::isActive()) return;
  QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(this);
  QAccessibleInterface* cell = grid ? grid->child(day * ScheduleModel::kHours + hour) : nullptr;
  if (!cell) return;
  QAccessible::State changed;
  // The state in this event names which flag changed, not its new value; a client reads the value
  // from the cell's state().
  changed.checked = true;
  QAccessibleStateChangeEvent state(cell, changed);
  QAccessible::updateAccessibility(&state);
  if (focused) {
    QAccessibleEvent focus(cell, QAccessible::Focus);
    QAccessible::updateAccessibility(&focus);
  }
}

}  // namespace quorin::monitor
