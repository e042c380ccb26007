/*
 * Builds the window and joins three sources: the settings file, the server's status board and the
 * user. Settings are read once in setUp, kept in members such as m_log and m_tcpPort, and shown by
 * the tabs; a save gathers the edits, writes them, then asks the server to reload and watches for
 * its answer on a timer. A second timer polls the board, whose news comes back through the
 * BoardListener overrides and is passed to the tabs and out as signals. Leaving the SSL Encryption
 * tab or closing the window first has to pass that tab's checks.
 */
#include "monitor/logview/log_dialogs.h"
#include "monitor/mainwindow/main_window.h"
#include "monitor/mainwindow/metrics_group.h"
#include "monitor/status/log_tables.h"
#include "monitor/tls/tls_page.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/config/profile.h"
#include "common/control/control_values.h"
#include "common/platform/files.h"
#include "common/serial/port_map.h"

namespace quorin::monitor {
namespace {

// These must match the order of the addTab calls in the constructor; the stored WinTab value is
// such an index too.
constexpr int kConfigTab = 1, kSslTab = 2;
// Pixels at scale 1.0; smallestSize and setUp multiply them by m_sx and m_sy.
constexpr int kTabWidth = 414, kTabHeight = 500;

QString q(std::string_view s) { return QString::fromLocal8Bit(s.data(), static_cast<int>(s.size())); }

// Modification time and size of the port map; empty while there is none.
std::string portMapStamp() {
  struct stat st {};
  if (::stat(PortMapPath().c_str(), &st) != 0) return {};
  // Stamps are compared only for equality, so the nanoseconds need no padding: 1700 s, 25 ns and
  // 64 bytes give "1700.25/64".
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
         std::to_string(st.st_size);
}

}  // namespace

MainWindow::MainWindow(MonitorEnv env, QWidget* parent) : QWidget(parent), m_env(std::move(env)) {
  // The reader is handed on to the client here, so m_env.board must not be used afterwards.
  m_board = std::make_unique<BoardClient>(std::move(m_env.board), static_cast<BoardListener&>(*this));
  setWindowTitle("Quorin Server v4.46");
  setWindowIcon(QApplication::windowIcon());

  // Qt already scales by the screen's pixel ratio; what is left is a logical dpi above 96.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    m_sx = DpiFactor(screen->logicalDotsPerInchX());
    m_sy = DpiFactor(screen->logicalDotsPerInchY());
  }
  m_tabs = new QTabWidget(this);
  m_tabs->setAccessibleName("Pages");
  m_status = new StatusTab(m_sx, m_tabs);
  m_config = new ConfigTab(m_sx, m_tabs);
  m_config->SetDataFolder(m_env.dataFolder);
  m_config->SetSettingsPath(m_env.settingsPath);
  m_ssl = new CtbSheet3(m_env.settingsPath, m_env.programFolder, m_tabs);
  m_dialed = new CViewLogDlg(this);
  m_tabs->addTab(m_status, "Status");
  m_tabs->addTab(m_config, "Configuration");
  m_tabs->addTab(m_ssl, "SSL Encryption");

  // Their letters are used by no tab: the three buttons are always there.
  m_close = new QPushButton("Cl&ose", this);
  m_help = new QPushButton("&Help", this);
  m_about = new QPushButton("A&bout", this);
  m_saveNote = new QLabel(this);
  m_saveNote->setAccessibleName("Last save");
  // Its line is there from the start: a note that appears never squeezes the tabs.
  m_saveNote->setMinimumHeight(m_saveNote->fontMetrics().height());
  m_serverState = new QLabel(this);
  m_serverState->setAccessibleName("Server state");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_close);
  buttons->addWidget(m_help);
  buttons->addWidget(m_about);
  buttons->addStretch(1);
  buttons->addWidget(m_serverState);
  auto* v = new QVBoxLayout(this);
  v->addWidget(m_tabs, 1);
  v->addWidget(m_saveNote);
  v->addLayout(buttons);
  setTabOrder(m_tabs, m_close);
  setTabOrder(m_close, m_help);
  setTabOrder(m_help, m_about);

  connect(m_close, &QPushButton::clicked, this, &QWidget::close);
  connect(m_help, &QPushButton::clicked, this, &MainWindow::helpRequested);
  connect(m_about, &QPushButton::clicked, this, &MainWindow::aboutRequested);
  connect(new QShortcut(Qt::Key_F1, this), &QShortcut::activated, this, &MainWindow::helpRequested);
  // Esc hides the window as Close does; without a tray that would end the program.
  connect(new QShortcut(Qt::Key_Escape, this), &QShortcut::activated, this, [this] {
    if (m_env.shell) close();
  });
  m_reloadWatch = new QTimer(this);
  m_reloadWatch->setInterval(100);
  connect(m_reloadWatch, &QTimer::timeout, this, &MainWindow::reportReload);
  // Connected after the tabs were added, so the change of index that adding the first tab causes
  // does not run layoutForTab.
  connect(m_tabs, &QTabWidget::currentChanged, this, [this](int i) { layoutForTab(i); });
  connect(m_config, &ConfigTab::saveRequested, this, [this] { SaveChanges(); });
  connect(m_config, &ConfigTab::logOptionsRequested, this, &MainWindow::openLogOptions);
  connect(m_status, &StatusTab::viewDialedLogRequested, this, [this] { m_dialed->ShowLog(logInUse()); });
  connect(m_status, &StatusTab::closeConnectionRequested, this, &MainWindow::onCloseConnection);
  connect(m_status, &StatusTab::resetRequested, this, &MainWindow::onReset);
  connect(m_status, &StatusTab::clearLogRequested, this, &MainWindow::onClearLog);

  // Comes last: it fills the tabs, selects one through the connection above and starts the poll,
  // so each widget it touches must exist.
  setUp();
}

MainWindow::~MainWindow() = default;

void MainWindow::setUp() {
  QSettings settings("QuorinServer", "QuorinSvcMon");
  // A missing width or height reads as 0, which makes the size empty; further down that means no
  // stored size.
  const QSize stored(settings.value("WinWidth", 0).toInt(), settings.value("WinHeight", 0).toInt());
  // The clamp keeps a damaged or outdated entry within the three tabs; without an entry the
  // Configuration tab opens.
  int tab = std::clamp(settings.value("WinTab", kConfigTab).toInt(), 0, 2);

  m_ssl->Load();
  ProfileFile pf = ProfileFile::Load(m_env.settingsPath);
  m_log = ReadLogSettings(pf, m_env.programFolder, SettingsReader::kMonitor);
  m_config->SetDialLoggingDisabled(m_log.disableDialLogging != 0);
  m_tcpPort = ReadTcpPort(pf, SettingsReader::kMonitor);
  m_config->SetThrottle(ReadLoginThrottleSettings(pf, SettingsReader::kMonitor));
  m_config->Metrics()->SetSaved(ReadMetricsSettings(pf, SettingsReader::kMonitor));
  // Pools are numbered from 1 and the first empty name ends the table. With names in records 1 and
  // 2 and none in 3, the loop below reads DefDomain for 1 and 2 and stops.
  PoolTableCopy saved{};
  ReadPoolTable(pf, saved.rec, SettingsReader::kMonitor);
  for (int n = 1; n <= kMaxPools && saved.rec[n].Name[0]; ++n)
    saved.defDomain[n] = pf.GetString(PoolSection(n), "DefDomain", 256);
  m_config->Load(saved, m_env.machinePorts);
  // Reads the table back from m_config, so it has to follow Load.
  ensureDialRules();

  // Initial load of the activity list: the database when it logs, else the text log.
  int pools = NamedPoolCount(saved);
  // Exactly one named pool selects that pool's own log; none, or two and more, select "allpools".
  std::string only = pools == 1 ? std::string(FieldView(saved.rec[1].Name)) : std::string();
  if (m_log.odbcLogging != 0) {
    m_status->Activity()->LoadRecords(ReadLogTable(m_log, only.empty() ? "allpools" : only));
  } else if (m_log.asciiLogging != 0) {
    m_status->Activity()->LoadTextLog(m_log.path + "/" + (only.empty() ? "allpools" : only) + ".log");
  }
  refillPoolBox();
  m_config->ReloadFromSaved(m_tcpPort);
  m_tabs->setCurrentIndex(tab);
  // setCurrentIndex emits nothing when the index stays the same, as with tab 0 here, so the layout
  // is run explicitly. After a real change this second call finds m_shownTab already equal and
  // changes nothing.
  layoutForTab(tab);
  // One size for every tab: the stored one, else wide enough for every column of the
  // activity list, within the screen.
  setMinimumSize(smallestSize());
  // With nothing stored and m_sy at 1.25, the height is at least 500 * 1.25 = 625.
  QSize first = stored.isEmpty() ? sizeHint().expandedTo(QSize(0, static_cast<int>(kTabHeight * m_sy))) : stored;
  if (QScreen* screen = QGuiApplication::primaryScreen(); screen && stored.isEmpty())
    first = first.boundedTo(screen->availableSize());
  // The minimum is applied last, so it wins over both a smaller stored size and the bound to the
  // screen.
  m_windowSize = first.expandedTo(minimumSize());
  resize(m_windowSize);
  OnServerStatus(m_board->Status());

  m_poll = new QTimer(this);
  // Taken before the timer starts, so the ports given in m_env count as current until the file
  // changes.
  m_portMapStamp = portMapStamp();
  connect(m_poll, &QTimer::timeout, this, [this] {
    PollBoard();
    // Eight ticks of 250 ms: the port map is looked at every 2 s, the board on each tick.
    if (++m_pollTicks % 8 == 0) RefreshMachinePorts();
    // Uses the working table, so descriptions edited but not yet saved show here, while
    // refillPoolBox offers the saved pools.
    m_status->RefreshDescriptions(poolChoices(m_config->Working()));
  });
  m_poll->start(250);

  // Without a tray a minimized start is overruled, since nothing else could bring the window up.
  if (!m_env.minimize || !m_env.shell) {
    show();
    raise();
    activateWindow();
    m_activated = true;
  }
}

// Log Options: on OK with a change the [LOG] keys are written and the server is asked to reload.
void MainWindow::openLogOptions() {
  CLogDlg dlg(m_log, m_env.programFolder, this);
  if (dlg.exec() != QDialog::Accepted) return;
  const LogSettings now = dlg.Settings();
  if (now == m_log) return;  // an untouched dialog changes nothing
  // m_log takes the new values only after both writes succeed. After a failure it still differs
  // from what the user chose, so choosing the same again counts as a change and is written again.
  bool ok = WriteLogSettings(m_env.settingsPath, now);
  // A missing journal key has a meaning of its own: it is written only when chosen.
  if (ok && now.journalLogging != m_log.journalLogging) {
    std::optional<std::string_view> value;
    // A negative setting passes no value at all, 0 passes "0" and a positive one "1".
    if (now.journalLogging >= 0) value = now.journalLogging != 0 ? "1" : "0";
    ok = WriteProfileString(m_env.settingsPath, "LOG", "Enable Journal Logging", value);
  }
  if (!ok) {
    QMessageBox::warning(this, "Quorin Server", "The log settings could not be saved.");
    return;
  }
  m_log = now;
  m_config->SetDialLoggingDisabled(m_log.disableDialLogging != 0);
  // Sent after the writes, so the server finds the new keys when it reads the file.
  control::RequestUpdate(control::kUpdateReload);
}

// Works on a copy: m_log must keep the path as the file has it, because openLogOptions compares
// with it and edits it.
LogSettings MainWindow::logInUse() const {
  LogSettings s = m_log;
  s.path = LogFolder(m_log, m_env.programFolder);
  return s;
}

// Gives each saved pool a rules file holding the single line "*" if it has none. A failure is
// reported for that pool and the loop goes on with the next.
void MainWindow::ensureDialRules() {
  const PoolTableCopy& t = m_config->Saved();
  for (int n = 1; n <= kMaxPools && t.rec[n].Name[0]; ++n) {
    std::string name(FieldView(t.rec[n].Name));
    // The pool name becomes part of a path, so a name that does not pass as a plain file name gets
    // no file.
    if (!IsPlainFileName(name)) continue;
    std::string path = m_env.dataFolder + "/" + name + "_dialrules.txt";
    // O_EXCL makes the test for an existing file and its creation one step, so rules already there
    // are never overwritten. EEXIST is therefore the ordinary result from the second start on, not
    // an error.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      QMessageBox::warning(this, "Quorin Server", "Error: could not create Dialrules file.");
      continue;
    }
    bool ok = ::write(fd, "*\n", 2) == 2;
    ::close(fd);
    if (!ok) QMessageBox::warning(this, "Quorin Server", "Error: could not create Dialrules file.");
  }
}

// Entry i of the result is pool i + 1, since the table starts at 1 and is copied without gaps.
std::vector<PoolChoice> MainWindow::poolChoices(const PoolTableCopy& t) const {
  std::vector<PoolChoice> out;
  for (int n = 1; n <= kMaxPools && t.rec[n].Name[0]; ++n)
    out.push_back({std::string(FieldView(t.rec[n].Name)), std::string(FieldView(t.rec[n].Desc))});
  return out;
}

void MainWindow::refillPoolBox() { m_status->SetPools(poolChoices(m_config->Saved())); }

// Runs after the tab widget has already switched, so a refused departure has to be undone by
// switching back. Going from tab 2 to 0 with failing checks sets the index to 2 again and
// m_shownTab stays 2.
void MainWindow::layoutForTab(int index) {
  if (index < 0) return;
  // The SSL Encryption tab is left only with settings that pass its checks; then they are saved.
  if (m_shownTab == kSslTab && index != kSslTab) {
    if (m_ssl->CheckSettings()) {
      m_ssl->Apply();
    } else {
      index = kSslTab;
      // Without the blocker, switching back would emit currentChanged and enter this function
      // again.
      QSignalBlocker block(m_tabs);
      m_tabs->setCurrentIndex(kSslTab);
    }
  }
  m_shownTab = index;
}

// Every page at once: switching tabs never changes the window's size, and no page
// is cut at the smallest.
QSize MainWindow::smallestSize() const {
  const QSize fixed(static_cast<int>(kTabWidth * m_sx), static_cast<int>(kTabHeight * m_sy));
  return fixed.expandedTo(minimumSizeHint());
}

void MainWindow::SelectTab(int index) {
  m_tabs->setCurrentIndex(index);
  // Needed for the case where the index is already current and no signal comes.
  layoutForTab(index);
}

// The order matters: the shown port lists go into the working table, that table becomes the saved
// one, and the edits are made from the saved one. Port, throttle and metrics each report whether
// they added an edit, and only those that did are remembered as stored after the write.
bool MainWindow::SaveChanges() {
  // The port and every pool go to the file in one rewrite.
  std::vector<ProfileEdit> edits;
  bool ok = false;
  // Text such as "abc" leaves ok false, so no port edit is added and the rest is still saved; the
  // message further down names the port that stays.
  int port = m_config->PortText().trimmed().toInt(&ok);
  bool portTaken = ok && AppendTcpPortEdit(edits, port);  // otherwise left as it was, silently
  bool throttleTaken = m_config->AppendThrottleEdits(edits);
  bool metricsTaken = m_config->Metrics()->AppendEdits(edits);
  m_config->SetPending(false);
  m_config->StoreCurrentPorts();
  m_config->CommitWorking();
  // Copied from element 0 on, so that domains[n] keeps belonging to rec[n].
  std::vector<std::string> domains(std::begin(m_config->Saved().defDomain),
                                   std::end(m_config->Saved().defDomain));
  // If the pool edits cannot be built, the && skips the write and the file stays as it was.
  bool written = AppendPoolTableEdits(edits, m_config->Saved().rec, domains) &&
                 WriteProfileStrings(m_env.settingsPath, edits);
  // Rules files go only once the file no longer lists their pools; after a failed write it may
  // still name them.
  if (written) m_config->DeleteRemovedRules();
  // These three move the remembered values forward only after a write, so a failed save still sees
  // the shown values as changed next time.
  if (written && portTaken) m_tcpPort = port;
  if (written && throttleTaken) m_config->SetThrottle(m_config->Throttle());
  if (written && metricsTaken) m_config->Metrics()->SetSaved(m_config->Metrics()->Shown());
  refillPoolBox();
  // The SSL settings are stored outside the shared edits, and before the reload request so that
  // one reload covers both.
  m_ssl->Apply();
  if (!written)
    QMessageBox::warning(this, "Quorin Server",
                         QString("Error: could not write %1.").arg(q(m_env.settingsPath)));
  else if (!portTaken && m_config->PortText().trimmed() != QString::number(m_tcpPort))
    QMessageBox::warning(this, "Quorin Server",
                         QString("The TCP port \"%1\" was not saved: it must be a number from 1 to 65535. "
                                 "The server keeps port %2.")
                             .arg(m_config->PortText(), QString::number(m_tcpPort)));
  const ServerStatus server = m_board->Status();
  const control::RequestResult sent = control::RequestUpdate(control::kUpdateReload);
  // Ends the watch of an earlier save, whose late result would otherwise replace the note written
  // below.
  m_reloadWatch->stop();
  const QString saved = m_saveHead = written ? "Saved." : "Not saved.";
  if (server == ServerStatus::kStopped || server == ServerStatus::kNotReachable) {
    m_saveNote->setText(saved + " The server is not running; it reads the settings when it starts.");
  } else if (sent == control::RequestResult::kDropped) {
    m_saveNote->setText(saved + " An earlier reload request still waits: the server does not answer.");
  } else if (sent == control::RequestResult::kFailed) {
    m_saveNote->setText(saved + " The reload request could not be sent: " + QString::fromLocal8Bit(std::strerror(errno)));
  } else {
    m_saveNote->setText(saved + " Waiting for the server to reload...");
    m_reloadTicks = 0;
    m_reloadWatch->start();
  }
  return written;
}

// Runs every 100 ms after a request was sent and stops itself on an answer or when patience ends.
void MainWindow::reportReload() {
  // The server sets the value back to idle once it has read the settings again.
  constexpr int kPatienceTicks = 150;  // 15 s: a reload restarts the listener and reads files
  std::optional<uint32_t> v = control::ReadValue(control::kUpdateSettingsQuery);
  const bool taken = !v || *v == control::kUpdateIdle;
  // While the request waits, calls 1 to 149 return here; the 150th falls through and reports that
  // it was not taken. A value that is absent counts as taken.
  if (!taken && ++m_reloadTicks < kPatienceTicks) return;
  m_reloadWatch->stop();
  m_saveNote->setText(m_saveHead + (taken ? " The server reloaded the settings."
                                          : " The server has not taken the reload request."));
}

void MainWindow::storeWindowSettings() {
  m_windowSize = size();
  QSettings settings("QuorinServer", "QuorinSvcMon");
  settings.setValue("WinWidth", m_windowSize.width());
  settings.setValue("WinHeight", m_windowSize.height());
  settings.setValue("WinTab", m_tabs->currentIndex());
  // Written out at once, since closeEvent may go on to end the program.
  settings.sync();
}

// Size and tab are stored first, so they are kept even when the close is refused. Failing SSL
// checks veto the close and bring their tab forward.
void MainWindow::closeEvent(QCloseEvent* e) {
  storeWindowSettings();
  if (!m_ssl->CheckSettings()) {
    SelectTab(kSslTab);
    e->ignore();
    return;
  }
  m_ssl->Apply();
  if (m_config->Pending()) {
    QMessageBox box(QMessageBox::Information, "Confirmation", "Save changes?",
                    QMessageBox::Yes | QMessageBox::No, this);
    box.raise();
    // Answering No leaves the pending flag set; Configure clears it and drops the edits when the
    // hidden window is shown again.
    if (box.exec() == QMessageBox::Yes) SaveChanges();
  }
  // With a tray, closing only hides: the object lives on and the timer keeps polling the board.
  if (m_env.shell) {
    e->ignore();
    hide();
    return;
  }
  // Without a tray the window is the program.
  m_status->ClearActivity();
  e->accept();
  QApplication::quit();
}

void MainWindow::Configure(bool doubleClickForm) {
  // A minimized window still counts as visible in Qt, so its unsaved edits survive this call.
  if (!isVisible()) {
    // Showing a hidden window drops unsaved edits and shows the file as it is now.
    m_config->SetPending(false);
    m_config->ReloadFromSaved(m_tcpPort);
    m_status->ChoosePool(m_status->ChosenIndex());
    m_ssl->Load();
  }
  show();
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
  if (!doubleClickForm) SelectTab(m_tabs->currentIndex());
}

void MainWindow::DisplayStatus() {
  if (m_activated) {
    Configure(false);
    return;
  }
  if (isMinimized()) showNormal();
  raise();
  layoutForTab(m_tabs->currentIndex());
}

void MainWindow::Activate() {
  m_activated = true;
  Configure(false);
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
}

// Counts the client's table as of the last poll; it does not read the board itself.
int MainWindow::ActiveConnectionCount() const { return static_cast<int>(m_board->Connections().size()); }

// The result tells whether the board had something to say; ResetConnections relies on the same
// value to notice a live server.
bool MainWindow::PollBoard() { return m_board->Poll(); }

void MainWindow::OnEvent(const EventFields& e) { m_status->AddEvent(e); }

void MainWindow::OnDialed(const std::array<std::string, 10>& fields) { m_dialed->AddRecord(fields); }

void MainWindow::OnConnections(const std::vector<Connection>& table) {
  m_status->ShowConnections(table);
  emit connectionCountChanged(static_cast<int>(table.size()));
}

void MainWindow::OnExitRequested() {
  if (m_env.shell) emit exitRequested();
}

bool MainWindow::LogEnabled() const { return m_status->LogEnabled(); }

// Also called directly from setUp, so the label has text before the first poll.
void MainWindow::OnServerStatus(ServerStatus s) {
  const QString text = ServerStatusText(s);
  m_serverState->setText("Server: " + text);
  emit serverStatusChanged(text);
}

// Stopping goes through the same request function as a reload, only with another value.
void MainWindow::SendExitRequest() {
  control::RequestUpdate(control::kUpdateStop);
}

void MainWindow::onCloseConnection(uint32_t id) {
  const auto& table = m_board->Connections();
  if (table.empty()) return;
  // The list the user clicked in may be older than the table, so an id that has gone meanwhile is
  // not sent.
  bool known = std::any_of(table.begin(), table.end(),
                           [&](const Connection& c) { return static_cast<uint32_t>(c.id) == id; });
  if (known) control::RequestClose(id);
}

void MainWindow::ResetConnections() {
  // processEvents below can deliver a call that leads back here; the flag makes such a nested call
  // return at once.
  if (m_resetting) return;
  m_resetting = true;
  // The loop reads the board itself; the timer's reads would take its answers.
  m_poll->stop();
  // Each round closes the first connection and waits for the board to speak again;
  // 30 s without a message means the server is gone and ends the loop.
  constexpr int kWaitPolls = 30'000 / 50;
  while (!m_board->Connections().empty()) {
    // The first entry is fetched anew each round because Poll can change the table. Any message
    // ends the wait, not just the closing, so the same connection may be asked to close again.
    control::RequestClose(static_cast<uint32_t>(m_board->Connections().front().id));
    bool heard = false;
    for (int i = 0; i < kWaitPolls && !heard; ++i) {
      QThread::msleep(50);
      heard = m_board->Poll();
      // Keeps repaints and timers going during the wait, while clicks and keys are held back so
      // the user cannot start another action.
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    if (!heard || m_board->Quiet()) break;
  }
  m_poll->start(250);
  m_resetting = false;
}

void MainWindow::onReset() {
  auto answer = QMessageBox::warning(this, "Warning",
                                     "All Clients will be disconnected, and all COM ports\n"
                                     "will be reset to their default state.\n"
                                     "Are you sure you want to reset?",
                                     QMessageBox::Yes | QMessageBox::No);
  if (answer == QMessageBox::Yes) ResetConnections();
}

bool MainWindow::RefreshMachinePorts() {
  std::string stamp = portMapStamp();
  // Without a port map the current lists stay as they are.
  if (stamp.empty() || stamp == m_portMapStamp) return false;
  // Stored before the list is read, so a change made during the reading gives a different stamp
  // and is picked up at the next look.
  m_portMapStamp = stamp;
  auto ports = ListComPorts();
  // A file that was rewritten with the same ports needs no refill.
  if (ports == m_config->MachinePorts()) return false;
  m_config->SetMachinePorts(ports);
  return true;
}

// Cancel in either question leaves both the list and the files untouched, which is why
// ClearActivity waits until both are answered. No clears the list alone.
void MainWindow::onClearLog() {
  auto answer = QMessageBox::question(this, "Quorin Server",
                                      "Should the log file (and/or database) be erased as well?",
                                      QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                      QMessageBox::No);  // Enter keeps the files
  if (answer == QMessageBox::Cancel) return;
  bool all = false;
  // With a single pool there is nothing to choose between, so the second question is skipped and
  // all stays false.
  if (answer == QMessageBox::Yes && NamedPoolCount(m_config->Saved()) > 1) {
    CDlgPromt prompt(this);
    CDlgPromt::Choice choice = prompt.Ask();
    if (choice == CDlgPromt::kCancel) return;
    all = choice == CDlgPromt::kAll;
  }
  m_status->ClearActivity();
  if (answer != QMessageBox::Yes) return;
  std::vector<std::string> pools;
  const PoolTableCopy& saved = m_config->Saved();
  for (int n = 1; n <= kMaxPools && saved.rec[n].Name[0]; ++n) pools.emplace_back(FieldView(saved.rec[n].Name));
  // Takes the resolved log folder from logInUse, not the path as written in m_log.
  ClearStoredLogs(logInUse(), all, m_status->CurrentLogName(), pools);
}

}  // namespace quorin::monitor
