#pragma once
// What the monitor opens outside itself: the pages of the guide installed beside the
// programs, and unixODBC's list of system data sources. Both go through
// QDesktopServices, so a desktop's own browser and editor are used (and a test can
// put its own handler in their place with QDesktopServices::setUrlHandler).
#include <QString>
#include <string>

class QWidget;

namespace quorin::monitor {

inline constexpr char kGuideIndex[] = "guide/index.htm";
inline constexpr char kGuideDatabase[] = "guide/database.htm";

// Opens <programFolder>/<page>; says so in a message box when the page is not
// installed or nothing could show it. True when it was handed to the desktop.
bool OpenGuidePage(QWidget* parent, const std::string& programFolder, const std::string& page);

// unixODBC's system odbc.ini: $ODBCSYSINI when set, else /etc.
QString SystemOdbcIni();
// "ODBC": the system data sources in the desktop's editor; where they are defined
// when no editor takes the file.
void OpenOdbcSettings(QWidget* parent);

}  // namespace quorin::monitor
