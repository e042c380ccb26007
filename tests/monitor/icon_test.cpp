// The program icon of the window, the tray and the menu: the installed theme's where
// there is one, the copy built into the monitor everywhere else.
#include <QColor>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include "monitor/app/shell.h"

class IconTest : public QObject {
  Q_OBJECT

 private slots:
  void builtInCopyHasEverySize() {
    QTemporaryDir empty;
    QIcon::setThemeSearchPaths({empty.path()});
    const QIcon icon = quorin::monitor::ProgramIcon();
    QVERIFY(!icon.isNull());
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
      QVERIFY2(icon.availableSizes().contains(QSize(size, size)), qPrintable(QString::number(size)));
    }
    // The rendered picture, not an empty placeholder: the blue ground at the edge.
    const QImage image = icon.pixmap(48).toImage();
    QCOMPARE(image.pixelColor(24, 2).name(), QStringLiteral("#1f5fa8"));
  }

  void installedThemeIconWins() {
    QTemporaryDir themes;
    const QString hicolor = themes.path() + "/hicolor";
    QVERIFY(QDir().mkpath(hicolor + "/48x48/apps"));
    QFile index(hicolor + "/index.theme");
    QVERIFY(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nType=Fixed\n");
    index.close();
    QImage red(48, 48, QImage::Format_ARGB32);
    red.fill(Qt::red);
    QVERIFY(red.save(hicolor + "/48x48/apps/quorin-monitor.png"));
    QIcon::setThemeSearchPaths({themes.path()});
    QIcon::setThemeName(QStringLiteral("hicolor"));

    const QIcon icon = quorin::monitor::ProgramIcon();
    QCOMPARE(icon.name(), QStringLiteral("quorin-monitor"));
    QCOMPARE(icon.pixmap(48).toImage().pixelColor(24, 24), QColor(Qt::red));
  }
};

QTEST_MAIN(IconTest)
#include "icon_test.moc"
