#pragma once
// Takes the place of the desktop's browser and editor for file: URLs while it lives,
// and keeps what it was asked to open. (Listed among a test's sources for moc.)
#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QUrl>

namespace quorin::testing {

class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  UrlCatcher() { QDesktopServices::setUrlHandler("file", this, "Open"); }
  ~UrlCatcher() override { QDesktopServices::unsetUrlHandler("file"); }
  QList<QUrl> urls;

 public slots:
  void Open(const QUrl& url) { urls << url; }
};

}  // namespace quorin::testing
