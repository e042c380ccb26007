#pragma once
// The main window: the Status, Configuration and SSL Encryption tabs with Close,
// Help and About below them, the window's size rules, and the board poll that
// keeps the Status tab live whether the window is shown or not.
#include <QWidget>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/config/settings_schema.h"
#include "monitor/board-client/board_client.h"
#include "monitor/model/model.h"
#include "monitor/status/status_tab.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTimer;
class QTreeWidget;

namespace quorin::monitor {

class CtbSheet3;
class CViewLogDlg;

// Where the window reads and writes, replaceable by tests.
struct MonitorEnv {
  std::string settingsPath;  // Server.ini
  std::string dataFolder;    // dial rules files
  std::string programFolder;
  // (device, COM name) of the machine's ports
  std::vector<std::pair<std::string, std::string>> machinePorts;
  std::unique_ptr<board::Reader> board;  // none: no board at all
  bool shell = true;     // a tray exists
  bool minimize = false;  // "-minimize"
};

class MetricsGroup;

class ConfigTab : public QWidget {
  Q_OBJECT
 public:
  ConfigTab(double scaleX, QWidget* parent = nullptr);

  // Loads the saved table from the file (creating the default pool when needed).
  void Load(const PoolTableCopy& saved, const std::vector<std::pair<std::string, std::string>>& ports);
  // Working table = saved table; the port box shows tcpPort.
  void ReloadFromSaved(int tcpPort);
  // Stores the port lists into the current pool.
  void StoreCurrentPorts();
  const PoolTableCopy& Working() const { return *m_working; }
  PoolTableCopy& Saved() { return *m_saved; }
  void CommitWorking() { *m_saved = *m_working; }
  bool Pending() const { return m_pending; }
  void SetPending(bool on) { m_pending = on; }
  int CurrentPool() const { return m_current; }
  QString PortText() const;
  // The [TCPIP] failed-login keys: the saved values, the shown ones, and the edits
  // that store the shown ones when they differ from the saved (false: nothing to store).
  void SetThrottle(const LoginThrottleSettings& s);
  LoginThrottleSettings Throttle() const;
  bool AppendThrottleEdits(std::vector<ProfileEdit>& edits);
  QSpinBox* FailLimitBox() const { return m_failLimit; }
  QSpinBox* FailWindowBox() const { return m_failWindow; }
  QSpinBox* BlockMinutesBox() const { return m_blockMinutes; }
  MetricsGroup* Metrics() const { return m_metrics; }
  void SetDataFolder(const std::string& folder) { m_dataFolder = folder; }
  void SetDialLoggingDisabled(bool on) { m_noDialLog = on; }
  void SetSettingsPath(const std::string& path) { m_settingsPath = path; }
  // New machine ports (the port map changed): the lists are refilled, the current
  // pool's unsaved moves kept.
  void SetMachinePorts(const std::vector<std::pair<std::string, std::string>>& ports);
  const std::vector<std::pair<std::string, std::string>>& MachinePorts() const { return m_machinePorts; }
  // Add and Properties: the pool dialog on a free record or on the current pool.
  void AddPool();
  void EditPool();
  // After the table was saved: the rules files of pools removed since, unless a saved
  // pool has that name again.
  void DeleteRemovedRules();

  QTreeWidget* PoolList() const { return m_poolList; }
  QListWidget* Available() const { return m_available; }
  QListWidget* Assigned() const { return m_assigned; }
  QPushButton* AddButton() const { return m_add; }
  QPushButton* RemoveButton() const { return m_remove; }
  QPushButton* ToAssigned() const { return m_toAssigned; }
  QPushButton* ToAvailable() const { return m_toAvailable; }
  QLineEdit* PortBox() const { return m_portBox; }

 signals:
  void saveRequested();
  void logOptionsRequested();

 public slots:
  void RemovePool();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fillPoolList(int selectRow);
  void showThrottle();
  void fillPortLists();
  void switchPool(int row);
  void move(bool toAssigned);
  void updateMoveButtons();

  QLineEdit* m_portBox;
  QSpinBox* m_failLimit;
  QSpinBox* m_failWindow;
  QSpinBox* m_blockMinutes;
  LoginThrottleSettings m_savedThrottle;
  MetricsGroup* m_metrics;
  QTreeWidget* m_poolList;
  QPushButton *m_add, *m_remove, *m_properties, *m_phoneBook;
  QListWidget *m_available, *m_assigned;
  QPushButton *m_toAssigned, *m_toAvailable;
  QPushButton *m_logOptions, *m_save;

  std::unique_ptr<PoolTableCopy> m_saved = std::make_unique<PoolTableCopy>();
  std::unique_ptr<PoolTableCopy> m_working = std::make_unique<PoolTableCopy>();
  std::vector<std::pair<std::string, std::string>> m_machinePorts;
  std::string m_dataFolder;
  std::vector<std::string> m_removed;  // pools removed since the last save
  int m_current = 1;
  bool m_pending = false;
  bool m_filling = false;
  bool m_noDialLog = false;
  std::string m_settingsPath;

  void openPoolDialog(int index);
  bool openAccessList(int index, QWidget* parent);
};

class MainWindow : public QWidget, private BoardListener {
  Q_OBJECT
 public:
  explicit MainWindow(MonitorEnv env, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Tray commands.
  void Configure(bool doubleClickForm);
  void DisplayStatus();
  void Activate();  // a second start asked for the window
  bool Activated() const { return m_activated; }
  int ActiveConnectionCount() const;
  // Save Changes: port, pools, reload request. False when Server.ini could not be written.
  bool SaveChanges();
  // One board poll (timer, tests).
  bool PollBoard();
  // Rereads the port map when its file changed since the last look (devices plugged
  // in while the monitor runs); true when the port lists were refilled.
  bool RefreshMachinePorts();
  void SelectTab(int index);
  // Reset flow without its question: closes every connection in turn.
  void ResetConnections();
  void SendExitRequest();

  StatusTab* Status() const { return m_status; }
  CViewLogDlg* DialedViewer() const { return m_dialed; }
  ConfigTab* Config() const { return m_config; }
  QTabWidget* Tabs() const { return m_tabs; }
  CtbSheet3* Tls() const { return m_ssl; }
  BoardClient& Board() { return *m_board; }
  int TcpPort() const { return m_tcpPort; }
  // "Server: running" and the like, below the tabs; what the last Save Changes did.
  QLabel* ServerStateLabel() const { return m_serverState; }
  QLabel* SaveNote() const { return m_saveNote; }
  QPushButton* CloseButton() const { return m_close; }
  QPushButton* HelpButton() const { return m_help; }
  QPushButton* AboutButton() const { return m_about; }

 signals:
  void exitRequested();   // control code 4
  void helpRequested();
  void aboutRequested();
  void connectionCountChanged(int count);
  void serverStatusChanged(const QString& text);  // "running", "stopped", "not reachable"

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  // BoardListener
  void OnEvent(const EventFields& e) override;
  void OnConnections(const std::vector<Connection>& table) override;
  void OnDialed(const std::array<std::string, 10>& fields) override;
  void OnExitRequested() override;
  bool LogEnabled() const override;
  void OnServerStatus(ServerStatus s) override;

  void setUp();
  void layoutForTab(int index);
  void closeWindow();
  void storeWindowSettings();
  void refillPoolBox();
  std::vector<PoolChoice> poolChoices(const PoolTableCopy& t) const;
  void ensureDialRules();
  void openLogOptions();
  // The log settings with the log folder resolved as the server resolves it.
  LogSettings logInUse() const;
  void onClearLog();
  void onReset();
  void onCloseConnection(uint32_t id);
  // After Save Changes: says whether the server took the reload, not at all or not yet.
  void reportReload();
  QSize smallestSize() const;

  MonitorEnv m_env;
  std::unique_ptr<BoardClient> m_board;
  QTabWidget* m_tabs;
  StatusTab* m_status;
  ConfigTab* m_config;
  CtbSheet3* m_ssl;
  CViewLogDlg* m_dialed;
  QPushButton *m_close, *m_help, *m_about;
  QLabel* m_saveNote;
  QLabel* m_serverState;
  QTimer* m_poll;
  QTimer* m_reloadWatch;
  int m_reloadTicks = 0;
  QString m_saveHead;  // "Saved." or "Not saved."
  std::string m_portMapStamp;  // mtime and size of the port map at the last look
  int m_pollTicks = 0;
  LogSettings m_log;
  double m_sx = 1.0, m_sy = 1.0;
  QSize m_windowSize;  // one size for every tab
  int m_shownTab = -1;
  int m_tcpPort = kDefaultTcpPort;
  bool m_activated = false;
  bool m_resetting = false;
};

}  // namespace quorin::monitor
