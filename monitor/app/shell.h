#pragma once
// The monitor's shell around the main window: start-up checks, one monitor per
// machine (a lock file and a local socket that brings the first one forward), the
// tray icon with its menu, the about box and the rules for hiding and ending.
#include <QIcon>
#include <QObject>
#include <QString>
#include <memory>
#include <string>

class QAction;
class QApplication;
class QDialog;
class QLocalServer;
class QMenu;
class QSystemTrayIcon;

namespace quorin::monitor {

class MainWindow;

inline constexpr char kActivationMessage[7] = {'5', '4', '3', '2', '1', '\0', '\0'};

// The single-instance lock: held for the life of the process.
class InstanceLock {
 public:
  explicit InstanceLock(const std::string& path);
  ~InstanceLock();
  bool Held() const { return m_fd >= 0; }
  // Why the file could not be opened; 0 when it opened (not held: another monitor runs).
  int OpenError() const { return m_openError; }

 private:
  int m_fd = -1;
  int m_openError = 0;
};

// Sends the activation message to the running monitor; false when none listens.
bool SendActivation(const QString& socketPath);

// The administrator's check: the control folder exists (made when missing) and can be written.
bool ControlFolderWritable();

class Shell : public QObject {
  Q_OBJECT
 public:
  Shell(MainWindow& window, bool shellAvailable, bool allowExit, const std::string& programFolder);
  ~Shell() override;
  // Listens for the activation of a second start; false when the socket cannot be made.
  bool Listen(const QString& socketPath);
  QMenu* TrayMenu() const { return m_menu.get(); }
  QAction* ExitAction() const { return m_exit; }
  void ShowAbout();
  void Help();
  void Exit();

 private:
  void updateExit(int connections);

  MainWindow& m_window;
  bool m_shell;
  std::string m_programFolder;
  std::unique_ptr<QMenu> m_menu;
  QSystemTrayIcon* m_tray = nullptr;
  QAction* m_exit = nullptr;
  QLocalServer* m_server = nullptr;
  QDialog* m_about = nullptr;
};

// The program icon: the installed theme's, else the copy built into the program.
QIcon ProgramIcon();
// Whole start-up; returns the exit code.
int RunMonitor(QApplication& app);

}  // namespace quorin::monitor
