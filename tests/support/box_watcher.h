#pragma once
// Answers the monitor's modal windows while a test drives a dialog (Qt tests only).
#include <QAbstractButton>
#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

namespace quorin::testing {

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

}  // namespace quorin::testing
