#pragma once
// For the monitor's Qt tests: a window's layout as a user sees it. Every control is
// whole (inside its window and every box around it, as large as its text needs) and
// no control lies over another.
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QList>
#include <QStringList>
#include <QTabBar>
#include <QWidget>

namespace quorin::testing {

namespace layout_detail {

// A control that is one thing to the user; its inner widgets (a spin box's editor,
// a list's scroll bars) are its own business.
inline bool isAtomic(const QWidget* w) {
  return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLabel*>(w) ||
         qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w) ||
         qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QAbstractScrollArea*>(w) ||
         qobject_cast<const QTabBar*>(w) ||
         (w->focusPolicy() != Qt::NoFocus && w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty());
}

inline QString nameOf(const QWidget* w) {
  QString text;
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) text = b->text();
  else if (auto* l = qobject_cast<const QLabel*>(w)) text = l->text();
  else if (auto* g = qobject_cast<const QGroupBox*>(w)) text = g->title();
  if (text.isEmpty()) text = w->accessibleName();
  return QString("%1 \"%2\"").arg(w->metaObject()->className(), text.remove('&').left(40));
}

// What the control needs to show itself whole.
inline QSize needOf(const QWidget* w) {
  if (auto* l = qobject_cast<const QLabel*>(w)) {
    if (l->text().isEmpty()) return {0, 0};
    if (l->wordWrap()) return {l->minimumSizeHint().width(), l->heightForWidth(l->width())};
    return l->sizeHint();
  }
  if (qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QTabBar*>(w)) return w->sizeHint();
  return w->minimumSizeHint().isValid() ? w->minimumSizeHint() : QSize(0, 0);
}

}  // namespace layout_detail

// The visible controls of top, group boxes included.
inline QList<QWidget*> VisibleControls(QWidget* top) {
  QList<QWidget*> out;
  for (QWidget* w : top->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(top) || w->isWindow()) continue;
    bool inner = false;
    for (QWidget* p = w->parentWidget(); p && p != top && !inner; p = p->parentWidget())
      inner = layout_detail::isAtomic(p);
    if (inner) continue;
    if (layout_detail::isAtomic(w) || qobject_cast<QGroupBox*>(w)) out << w;
  }
  return out;
}

// What is wrong with top's layout as it stands; empty when nothing is.
inline QStringList LayoutFaults(QWidget* top) {
  using namespace layout_detail;
  QStringList faults;
  const QList<QWidget*> controls = VisibleControls(top);
  QList<QRect> rects;
  for (QWidget* w : controls) rects << QRect(w->mapTo(top, QPoint(0, 0)), w->size());
  for (int i = 0; i < controls.size(); ++i) {
    QWidget* w = controls[i];
    for (QWidget* box = w->parentWidget(); box; box = box == top ? nullptr : box->parentWidget()) {
      const QRect inBox(w->mapTo(box, QPoint(0, 0)), w->size());
      if (!box->rect().contains(inBox))
        faults << QString("%1 is cut by %2").arg(nameOf(w), box == top ? "the window" : nameOf(box));
    }
    const QSize need = needOf(w);
    if (w->width() < need.width() || w->height() < need.height())
      faults << QString("%1 is %2x%3, needs %4x%5")
                    .arg(nameOf(w))
                    .arg(w->width())
                    .arg(w->height())
                    .arg(need.width())
                    .arg(need.height());
    for (int j = i + 1; j < controls.size(); ++j) {
      QWidget* o = controls[j];
      if (w->isAncestorOf(o) || o->isAncestorOf(w)) continue;
      if (rects[i].intersects(rects[j]) && !rects[i].isEmpty() && !rects[j].isEmpty())
        faults << QString("%1 overlaps %2").arg(nameOf(w), nameOf(o));
    }
  }
  return faults;
}

// The faults at the window's own size and at its smallest, each marked with the size.
inline QStringList LayoutFaultsAtDefaultAndMinimum(QWidget* top) {
  QStringList faults;
  top->show();
  for (bool smallest : {false, true}) {
    if (smallest) top->resize(1, 1);  // the window's minimum size stops it
    if (top->layout()) top->layout()->activate();
    QApplication::processEvents();
    const QString size = QString("%1x%2 (%3): ")
                             .arg(top->width())
                             .arg(top->height())
                             .arg(smallest ? "minimum" : "default");
    for (const QString& f : LayoutFaults(top)) faults << size + f;
  }
  return faults;
}

}  // namespace quorin::testing
