#include "monitor/app/shell.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/control/control_values.h"
#include "common/platform/paths.h"
#include "common/serial/port_map.h"
#include "monitor/help/help.h"
#include "monitor/mainwindow/main_window.h"

// The icons live in a library's resources; naming them keeps the linker from dropping them.
static void initIconResources() { Q_INIT_RESOURCE(quorin_mon_icons); }

namespace quorin::monitor {
namespace {

// The icon's name in the hicolor theme, also the folder names of its built-in copy.
constexpr char kIconName[] = QUORIN_ICON_NAME;

// The about box: product name painted large, the version, the program icon.
class AboutBox : public QDialog {
 public:
  AboutBox(double sx, double sy, QWidget* parent) : QDialog(parent), m_sx(sx), m_sy(sy) {
    setWindowTitle("About");
    auto* version = new QLabel(QString("Version %1 build %2").arg("4.46").arg(396), this);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* v = new QVBoxLayout(this);
    v->addSpacing(static_cast<int>(55 * sy));
    v->addWidget(version, 0, Qt::AlignHCenter);
    v->addStretch(1);
    v->addWidget(buttons);
    setAccessibleName("Quorin™ Server");
    setAccessibleDescription(version->text());
    // Room for the painted name whatever the font: it must never run off the box.
    QFont f("Arial");
    f.setPixelSize(30);
    const int nameRight = static_cast<int>(58 * sx) + QFontMetrics(f).horizontalAdvance(QString::fromUtf8("Quorin™ Server"));
    setMinimumSize(std::max(static_cast<int>(300 * sx), nameRight + 30), static_cast<int>(150 * sy));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont f("Arial");
    f.setPixelSize(30);
    f.setWeight(QFont::Normal);
    p.setFont(f);
    p.setPen(palette().color(QPalette::WindowText));
    QFontMetrics fm(f);
    p.drawText(QPointF(58 * m_sx, 10 * m_sy + fm.ascent()), QString::fromUtf8("Quorin™ Server"));
    ProgramIcon().paint(&p, QRect(static_cast<int>(15 * m_sx), static_cast<int>(55 * m_sy), 48, 48));
  }

 private:
  double m_sx, m_sy;
};

}  // namespace

QIcon ProgramIcon() {
  // The theme's icon where one is installed, so the menu, the window and the tray show
  // the same picture; the copy built into the program everywhere else.
  initIconResources();
  QIcon builtIn;
  for (const QString& file : QDir(QStringLiteral(":/icons")).entryList()) {
    builtIn.addFile(QStringLiteral(":/icons/%1/%2.png").arg(file, kIconName));
  }
  return QIcon::fromTheme(kIconName, builtIn);
}

InstanceLock::InstanceLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) {
    m_openError = errno;
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  m_fd = fd;
}

InstanceLock::~InstanceLock() {
  if (m_fd >= 0) ::close(m_fd);
}

bool SendActivation(const QString& socketPath) {
  QLocalSocket socket;
  socket.connectToServer(socketPath, QIODevice::WriteOnly);
  if (!socket.waitForConnected(1000)) return false;
  socket.write(kActivationMessage, sizeof(kActivationMessage));
  bool ok = socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
  return ok;
}

bool ControlFolderWritable() {
  if (!control::EnsureControlFolder()) return false;
  const std::string folder = control::ControlFolder();
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

Shell::Shell(MainWindow& window, bool shellAvailable, bool allowExit, const std::string& programFolder)
    : m_window(window), m_shell(shellAvailable), m_programFolder(programFolder) {
  connect(&m_window, &MainWindow::helpRequested, this, &Shell::Help);
  connect(&m_window, &MainWindow::aboutRequested, this, &Shell::ShowAbout);
  connect(&m_window, &MainWindow::exitRequested, this, &Shell::Exit);
  if (!m_shell) return;

  m_menu = std::make_unique<QMenu>();
  QAction* display = m_menu->addAction("Display Status", &m_window, &MainWindow::DisplayStatus);
  m_menu->setDefaultAction(display);
  m_menu->addAction("Configure", &m_window, [this] { m_window.Configure(false); });
  m_menu->addAction("Help", this, &Shell::Help);
  m_menu->addAction("About", this, &Shell::ShowAbout);
  if (allowExit) {
    m_exit = m_menu->addAction("Exit", this, &Shell::Exit);
    updateExit(m_window.ActiveConnectionCount());
    connect(&m_window, &MainWindow::connectionCountChanged, this, &Shell::updateExit);
  }
  m_tray = new QSystemTrayIcon(ProgramIcon(), this);
  m_tray->setContextMenu(m_menu.get());
  // Many trays send single clicks only: a click shows the window, as a double click does.
  connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::DoubleClick || r == QSystemTrayIcon::Trigger) m_window.Configure(true);
  });
  connect(&m_window, &MainWindow::serverStatusChanged, this,
          [this](const QString& state) { m_tray->setToolTip("Quorin Server: " + state); });
  m_tray->setToolTip(QString("Quorin Server: ") + ServerStatusText(m_window.Board().Status()));
  m_tray->show();
}

Shell::~Shell() = default;

void Shell::updateExit(int connections) {
  // No exit while clients are connected.
  if (m_exit) m_exit->setEnabled(connections == 0);
}

bool Shell::Listen(const QString& socketPath) {
  m_server = new QLocalServer(this);
  m_server->setSocketOptions(QLocalServer::UserAccessOption | QLocalServer::GroupAccessOption);
  // The instance lock is ours, so a socket file left there belongs to a dead monitor.
  QLocalServer::removeServer(socketPath);
  if (!m_server->listen(socketPath)) return false;
  connect(m_server, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = m_server->nextPendingConnection()) {
      connect(s, &QLocalSocket::readyRead, this, [this, s] {
        s->readAll();  // the content does not matter
        m_window.Activate();
        s->disconnectFromServer();
      });
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    }
  });
  return true;
}

void Shell::ShowAbout() {
  if (m_about) return;  // one at a time
  double sx = 1, sy = 1;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    sx = DpiFactor(screen->logicalDotsPerInchX());
    sy = DpiFactor(screen->logicalDotsPerInchY());
  }
  AboutBox box(sx, sy, m_window.isVisible() ? &m_window : nullptr);
  m_about = &box;
  box.exec();
  m_about = nullptr;
}

void Shell::Help() {
  // A running monitor has a display, tray or not: the guide opens in its browser.
  OpenGuidePage(m_window.isVisible() ? &m_window : nullptr, m_programFolder, kGuideIndex);
}

void Shell::Exit() {
  m_window.SendExitRequest();
  if (m_tray) m_tray->hide();
  m_window.Status()->ClearActivity();
  // exit(), not quit(): quit() would close the window first, run its Close flow after
  // the server was told to stop, and let that flow cancel the end.
  QCoreApplication::exit(0);
}

int RunMonitor(QApplication& app) {
  app.setQuitOnLastWindowClosed(false);
  app.setWindowIcon(ProgramIcon());
  // Lets a Wayland compositor find the menu entry, and with it the same icon.
  app.setDesktopFileName(QStringLiteral("QuorinSvcMon"));
  app.setApplicationName("QuorinSvcMon");
  app.setOrganizationName("QuorinServer");
  ::setpriority(PRIO_PROCESS, 0, 5);  // below normal, as the server's helper
  const std::string program = ProgramFolder();
  if (::chdir(program.c_str()) != 0) {
    // Relative paths are never used; the program works on.
  }
  CreateDataFolder();
  const std::string data = DataFolder();
  if (!ControlFolderWritable()) {
    QMessageBox::critical(nullptr, QString(), "Program requires administration rights!");
    return 1;
  }
  QStringList args = app.arguments();
  std::vector<std::string> words;
  for (int i = 1; i < args.size(); ++i) words.push_back(args[i].toLocal8Bit().toStdString());
  CommandLine cl = ParseCommandLine(words);

  const QString socketPath = QString::fromLocal8Bit(JoinPath(data, "QuorinServerMon.sock").c_str());
  const std::string lockPath = JoinPath(data, "QuorinSvcMon.lock");
  InstanceLock lock(lockPath);
  if (!lock.Held() && lock.OpenError() != 0) {
    // Not another monitor: a file nobody can lock. Ending silently would leave the
    // administrator guessing.
    QMessageBox::critical(nullptr, "Quorin Server",
                          QString("The monitor cannot start: %1 cannot be opened (%2).")
                              .arg(QString::fromLocal8Bit(lockPath.c_str()),
                                   QString::fromLocal8Bit(std::strerror(lock.OpenError()))));
    return 1;
  }
  if (!lock.Held()) {
    SendActivation(socketPath);
    return 0;
  }

  MonitorEnv env;
  env.settingsPath = SettingsFilePath();
  env.dataFolder = data;
  env.programFolder = program;
  env.machinePorts = ListComPorts();
  env.board = OpenServerBoard();
  env.shell = QSystemTrayIcon::isSystemTrayAvailable();
  // Started with the session, the panel may come up after us: give it 10 s, looking
  // every 200 ms, before the window takes the tray's place.
  if (!env.shell && cl.minimize && QGuiApplication::platformName() != "offscreen") {
    for (int i = 0; i < 50 && !env.shell; ++i) {
      QThread::msleep(200);
      app.processEvents();
      env.shell = QSystemTrayIcon::isSystemTrayAvailable();
    }
  }
  env.minimize = cl.minimize;
  bool shell = env.shell;
  MainWindow window(std::move(env));
  Shell tray(window, shell, cl.allowExit, program);
  tray.Listen(socketPath);
  return app.exec();
}

}  // namespace quorin::monitor
