#pragma once
// For the monitor's Qt tests: their own folders, answers to modal windows, rows of lists.
#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QList>
#include <QMessageBox>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <functional>
#include <memory>
#include <string>

#include "common/control/control_values.h"

namespace quorin::testing {

// Data folder root/data (made) and settings home root/config for the whole test program,
// with the control folder in place; false when root or the control folder is unusable.
inline bool UseFoldersIn(const QTemporaryDir& root, std::string& data) {
  if (!root.isValid()) return false;
  data = root.path().toStdString() + "/data";
  QDir().mkpath(QString::fromStdString(data));
  qputenv("QUORIN_DATA_DIR", QByteArray::fromStdString(data));
  qputenv("XDG_CONFIG_HOME", root.path().toUtf8() + "/config");
  return control::EnsureControlFolder();
}

// Keeps the text and caption of every message box that shows while it lives and clicks
// the next of the given answers (OK once they are used up).
class BoxWatcher {
 public:
  explicit BoxWatcher(QList<QMessageBox::StandardButton> answers = {}) {
    QObject::connect(&m_timer, &QTimer::timeout, [this, answers]() mutable {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      texts << box->text();
      captions << box->windowTitle();
      box->button(answers.isEmpty() ? QMessageBox::Ok : answers.takeFirst())->click();
    });
    m_timer.start(5);
  }
  QStringList texts, captions;

 private:
  QTimer m_timer;
};

// Runs act on the next modal dialog of type T once it shows (bounded wait).
template <typename T>
void OnNextDialog(std::function<void(T*)> act) {
  auto tries = std::make_shared<int>(0);
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, tries, act] {
    auto* dlg = qobject_cast<T*>(QApplication::activeModalWidget());
    if (!dlg && ++*tries < 2000) return;
    timer->stop();
    timer->deleteLater();
    if (dlg) act(dlg);
  });
  timer->start(5);
}

// The first column of every top-level row.
inline QStringList TreeRows(const QTreeWidget* l) {
  QStringList out;
  for (int i = 0; i < l->topLevelItemCount(); ++i) out << l->topLevelItem(i)->text(0);
  return out;
}

// Selects the rows whose first column is text, and only those.
inline void SelectRow(QTreeWidget* l, const QString& text) {
  l->clearSelection();
  for (int i = 0; i < l->topLevelItemCount(); ++i)
    if (l->topLevelItem(i)->text(0) == text) l->topLevelItem(i)->setSelected(true);
}

}  // namespace quorin::testing
