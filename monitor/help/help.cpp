/*
 * Hands local files to the desktop and, when that fails, names the path in a message box so the
 * user can find the file by hand.
 */
#include "monitor/help/help.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>
#include <cstdlib>

#include "common/platform/paths.h"

namespace quorin::monitor {

bool OpenGuidePage(QWidget* parent, const std::string& programFolder, const std::string& page) {
  const QString path = QString::fromLocal8Bit(JoinPath(programFolder, page).c_str());
  // Checked first, so a missing page and a missing browser get different messages; a folder of
  // that name fails too.
  if (!QFileInfo(path).isFile()) {
    QMessageBox::warning(parent, "Quorin Server",
                         QString("The help page %1 is not installed.").arg(path));
    return false;
  }
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(path))) return true;
  QMessageBox::warning(parent, "Quorin Server",
                       QString("No web browser could open the help page %1.").arg(path));
  return false;
}

QString SystemOdbcIni() {
  const char* dir = std::getenv("ODBCSYSINI");
  // An empty variable counts as unset. With ODBCSYSINI=/opt/db the result is /opt/db/odbc.ini.
  return QString::fromLocal8Bit(dir && *dir ? dir : "/etc") + "/odbc.ini";
}

void OpenOdbcSettings(QWidget* parent) {
  const QString ini = SystemOdbcIni();
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(ini)))
    QMessageBox::information(parent, "ODBC", QString("The ODBC data sources are defined in %1.").arg(ini));
}

}  // namespace quorin::monitor
