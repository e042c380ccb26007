#include "server/host/host.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/board/status_board.h"
#include "common/control/control_values.h"
#include "common/platform/unique_fd.h"
#include "common/platform/paths.h"
#include "common/serial/port_map.h"
#include "server/auth/auth.h"
#include "server/board/board.h"
#include "server/config/settings.h"
#include "server/connection/psproto1.h"
#include "server/host/command_line.h"
#include "server/host/control.h"
#include "server/host/install.h"
#include "server/host/metrics_wiring.h"
#include "server/host/notify.h"
#include "server/devwatch/devwatch.h"
#include "server/journal/journal.h"
#include "server/listener/listener.h"
#include "server/logging/log.h"
#include "server/logging/odbc_sink.h"
#include "server/metrics/metrics.h"
#include "server/serial/serial_drive.h"
#include "server/throttle/throttle.h"

namespace quorin {
namespace {

constexpr int kControlPollMs = 300;  // timer 556, only where the control folder cannot be watched
constexpr int kHeartbeatMs = 1000;   // timer 557

// RequestStop may come from any thread at any time, so what it touches stays here:
// the flag and the eventfd of the running loop (-1 while none runs), guarded so that
// a stop request never writes to the number after the loop closed it.
std::atomic<bool> g_stopRequested{false};
std::mutex g_wakeMu;
int g_wakeFd = -1;

// The monitor a desktop start brought up; reaped on the heartbeat once it has ended.
void reapMonitor(pid_t& monitorPid) {
  if (monitorPid > 0 && ::waitpid(monitorPid, nullptr, WNOHANG) == monitorPid) monitorPid = 0;
}

// The board's view of the connection list: live connections, newest first, closing
// ones left out. Copied under the list lock; the board posts after it is released.
std::vector<board::ConnectionEntry> snapshotConnections(const Listener& listener) {
  std::vector<board::ConnectionEntry> out;
  listener.Connections().ForEach([&](const TcpProtocol& c) {
    PublishedConnection p = c.Published();
    if (p.closing) return;
    out.push_back({p.id, std::move(p.user), std::move(p.hostName), std::move(p.address),
                   std::move(p.port), std::move(p.pool), p.startTime, p.bytesToPort,
                   p.bytesToClient});
  });
  return out;
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool armTimer(int fd, int periodMs) {
  itimerspec spec{};
  spec.it_interval.tv_sec = periodMs / 1000;
  spec.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1'000'000L;
  spec.it_value = spec.it_interval;
  return ::timerfd_settime(fd, 0, &spec, nullptr) == 0;
}

// Drains a non-blocking descriptor that counts events (timerfd, eventfd).
void drainCounter(int fd) {
  uint64_t count = 0;
  while (::read(fd, &count, sizeof(count)) > 0) {
  }
}

// The main thread's loop: stop and reload signals, the two timers and stop requests.
class EventLoop {
 public:
  // Blocks the stop and reload signals (threads started later inherit the mask) and
  // opens the descriptors. False with errno set on failure.
  bool open() {
    sigemptyset(&signals_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals_, sig);
    if (pthread_sigmask(SIG_BLOCK, &signals_, nullptr) != 0) return false;
    signals_fd_ = UniqueFd(::signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK));
    poll_timer_ = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    heartbeat_timer_ = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    control_watch_ = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!signals_fd_.valid() || !poll_timer_.valid() || !heartbeat_timer_.valid() || !wake_.valid()) {
      return false;
    }
    std::lock_guard lk(g_wakeMu);
    g_wakeFd = wake_.get();
    return true;
  }

  ~EventLoop() {
    std::lock_guard lk(g_wakeMu);
    g_wakeFd = -1;
    wake_.reset();
  }

  // A request is seen when its file lands in the control folder, so an idle server
  // does not wake to look; without a watch the folder is polled as before.
  void armTimers() {
    const bool watched = watchControlFolder();
    if ((!watched && !armTimer(poll_timer_.get(), kControlPollMs)) ||
        !armTimer(heartbeat_timer_.get(), kHeartbeatMs)) {
      std::fprintf(stderr, "QuorinSvc: cannot start the timers: %s\n", std::strerror(errno));
    }
  }

  // Runs until a stop signal or RequestStop. SIGHUP reloads the settings in service
  // mode; a desktop server treats it as the end of its session.
  void run(ServerServices& services, bool serviceMode, pid_t& monitorPid) {
    pollfd fds[5] = {{signals_fd_.get(), POLLIN, 0},
                     {poll_timer_.get(), POLLIN, 0},
                     {heartbeat_timer_.get(), POLLIN, 0},
                     {wake_.get(), POLLIN, 0},
                     {control_watch_.get(), POLLIN, 0}};
    while (!g_stopRequested.load()) {
      int n = ::poll(fds, 5, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "QuorinSvc: event loop failed: %s\n", std::strerror(errno));
        return;
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        while (::read(signals_fd_.get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
          if (info.ssi_signo == SIGHUP && serviceMode) {
            reloadSettings(services);
          } else {
            return;
          }
        }
      }
      // Ticks missed while busy are merged into one, as timer messages are.
      if (fds[1].revents & POLLIN) {
        drainCounter(poll_timer_.get());
        PollControlValues(services, serviceMode);
      }
      if (fds[2].revents & POLLIN) {
        drainCounter(heartbeat_timer_.get());
        services.board->PublishConnectionsNow();
        services.board->PostServerState(board::kStateAlive);
        reapMonitor(monitorPid);
        // A watch lost to a folder made anew or an overflowed queue is set up again
        // here, and a look catches what came meanwhile; a watch in place reports
        // everything, so an idle server reads nothing.
        if (watch_ < 0 && watchControlFolder()) PollControlValues(services, serviceMode);
      }
      if (fds[3].revents & POLLIN) drainCounter(wake_.get());
      if (fds[4].revents & POLLIN) {
        if (drainWatch()) PollControlValues(services, serviceMode);
      }
    }
  }

 private:
  // systemd's reload protocol: RELOADING=1 with the time, READY=1 when done.
  static void reloadSettings(ServerServices& services) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t usec = static_cast<uint64_t>(ts.tv_sec) * 1'000'000u +
                          static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    NotifyServiceManager("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
    ReloadEverything(services);
    NotifyServiceManager("READY=1");
  }

  // Watches the control folder for replaced (renamed in) or rewritten files. False when
  // it cannot, with errno set.
  bool watchControlFolder() {
    if (!control_watch_.valid()) return false;
    if (watch_ >= 0) return true;
    watch_ = ::inotify_add_watch(control_watch_.get(), control::ControlFolder().c_str(),
                                 IN_MOVED_TO | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_ONLYDIR);
    return watch_ >= 0;
  }

  // Reads the queued events; true when one may concern a request. A removed or moved
  // folder or an overflowed queue drops the watch (the heartbeat sets it up again).
  bool drainWatch() {
    alignas(inotify_event) char buf[4096];
    bool any = false;
    for (int round = 0; round < 64; ++round) {
      ssize_t n = ::read(control_watch_.get(), buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->mask & (IN_IGNORED | IN_Q_OVERFLOW | IN_MOVE_SELF)) {
          if (watch_ >= 0 && !(ev->mask & IN_IGNORED)) ::inotify_rm_watch(control_watch_.get(), watch_);
          watch_ = -1;
        }
        any = true;
        at += static_cast<ssize_t>(sizeof(inotify_event)) + ev->len;
      }
    }
    return any;
  }

  sigset_t signals_{};
  UniqueFd signals_fd_, poll_timer_, heartbeat_timer_, wake_, control_watch_;
  int watch_ = -1;
};

enum class LockResult { Taken, Held, Failed };

LockResult takeInstanceLock(const std::string& path, int& error, UniqueFd& lock) {
  // The group may write the data folder: a link planted there must not lead root elsewhere.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (!fd.valid()) {
    error = errno;
    return LockResult::Failed;
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    error = errno;
    if (error == EINTR) continue;
    return error == EWOULDBLOCK ? LockResult::Held : LockResult::Failed;
  }
  lock = std::move(fd);
  return LockResult::Taken;
}

// The single-instance lock; false (with the reason on stderr) when it cannot be had.
// It is held until the process ends: its descriptor is never closed.
bool lockInstance() {
  const std::string lockPath = JoinPath(DataFolder(), "QuorinSvc.lock");
  int error = 0;
  UniqueFd lock;
  switch (takeInstanceLock(lockPath, error, lock)) {
    case LockResult::Taken:
      (void)lock.release();
      return true;
    case LockResult::Held:
      std::fprintf(stderr, "QuorinSvc: another instance is running (lock %s)\n", lockPath.c_str());
      return false;
    case LockResult::Failed:
      std::fprintf(stderr, "QuorinSvc: cannot take the lock %s: %s\n", lockPath.c_str(),
                   std::strerror(error));
      return false;
  }
  return false;
}

// Loads the log and TLS settings, creates the board, posts state 2, resets the control
// values, arms the loop's timers, loads the pools and dial rules files, probes for a
// domain when a pool has account logins, logs "Service Start" and starts the listener.
void startServer(ServerServices& services, EventLoop& loop) {
  SettingsStore& settings = *services.settings;
  settings.LoadLog();
  settings.LoadTls();
  board::Board& statusBoard = *services.board;
  statusBoard.SetConnectionSnapshot([listener = services.listener] { return snapshotConnections(*listener); });
  statusBoard.Create();
  pause(300);
  statusBoard.PostServerState(board::kStateStarted);
  ResetControlValues();
  loop.armTimers();
  settings.Pools().Load();
  EnsureDialRulesFiles(settings.Pools());
  ProbeDirectoryForPools(settings.Pools());
  // The machine's serial devices get COM names the first time the server runs.
  EnsurePortMap();
  LogEvent(LogRecord{.comment = "Service Start"});
  services.devices = StartServerDeviceWatch();
  settings.LoadTcpPort();
  services.listener->Start();
  StartMetrics(services);
}

// Logs "Service Stop", posts state 1 and closes the board. Does not stop the listener.
void stopServer(ServerServices& services) {
  services.metrics->Stop();
  services.devices.reset();
  LogEvent(LogRecord{.comment = "Service Stop"});
  // The list of the last connections to end goes out before the state.
  services.board->FlushConnections();
  services.board->PostServerState(board::kStateStopping);
  // Monitors read the state before the board goes.
  pause(300);
  services.board->Close();
}

// Desktop and service mode once the instance lock is held.
int runServer(bool serviceMode, pid_t monitorPid) {
  // The journal is the service's own log; a desktop run keeps to its files.
  const char* invocation = std::getenv("INVOCATION_ID");
  ServerServices services = BuildServices(serviceMode && invocation && *invocation);
  // Socket writes to a client that went away must fail, not end the process.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  EventLoop loop;
  if (!loop.open()) {
    std::fprintf(stderr, "QuorinSvc: cannot set up the event loop: %s\n", std::strerror(errno));
    return 1;
  }
  startServer(services, loop);
  NotifyServiceManager("READY=1");
  loop.run(services, serviceMode, monitorPid);
  NotifyServiceManager("STOPPING=1");
  services.listener->Stop();
  services.listener->EndAll(std::chrono::milliseconds(2000));
  stopServer(services);
  return 0;
}

}  // namespace

ServerServices BuildServices(bool journalByDefault) {
  ServerServices s;
  metrics::InstallRegistry(metrics::NewRegistry());
  s.settings = std::make_shared<SettingsStore>();
  s.board = std::make_shared<board::Board>();
  LogSinks sinks;
  sinks.statusBoard = s.board;
  sinks.settings = s.settings;
  sinks.odbc = MakeDatabaseLogSink();
  sinks.journal = std::make_shared<Journal>(nullptr, journalByDefault);
  s.log = std::make_shared<LogWriter>(std::move(sinks));
  InstallLog(s.log);
  s.metrics = std::make_shared<metrics::Endpoint>();
  s.throttle = std::make_shared<LoginThrottle>();
  s.ports = std::make_shared<const SerialPorts>();
  ConnectionServices connections;
  connections.settings = s.settings;
  connections.throttle = s.throttle;
  connections.board = s.board;
  connections.ports = s.ports;
  s.listener = std::make_shared<Listener>(
      s.settings, [connections](int socket) { return CreatePSProto1(socket, connections); },
      [b = s.board] { b->PublishConnections(); });
  return s;
}

void RequestStop() {
  g_stopRequested.store(true);
  std::lock_guard lk(g_wakeMu);
  int fd = g_wakeFd;
  if (fd >= 0) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof(one));
  }
}

int HostMain(int argc, char** argv) {
  const std::string programFolder = ProgramFolder();
  if (::chdir(programFolder.c_str()) != 0) {
    std::fprintf(stderr, "QuorinSvc: cannot change to the program folder %s: %s\n",
                 programFolder.c_str(), std::strerror(errno));
  }
  if (!CreateDataFolder()) {
    std::fprintf(stderr, "QuorinSvc: cannot create the data folder %s: %s\n",
                 DataFolder().c_str(), std::strerror(errno));
  }

  const RunMode mode = ParseRunMode(argc, argv);
  if (mode == RunMode::Install || mode == RunMode::Uninstall) {
    // Nothing was done, so the caller hears it from the exit code too.
    if (std::string unit = PackagedUnitPath(); !unit.empty()) {
      std::fputs(PackagedServiceRefusal(unit).c_str(), stderr);
      return 1;
    }
  }
  switch (mode) {
    case RunMode::Install:
      InstallServer();
      return 0;
    case RunMode::Uninstall:
      UninstallServer();
      return 0;
    case RunMode::Service: {
      // A second instance fails on the lock even outside systemd; only then is there
      // nothing to run, as a dispatcher returns at once when no service manager
      // started the process.
      if (!lockInstance()) return 1;
      const char* invocation = std::getenv("INVOCATION_ID");
      if (!invocation || !*invocation) return 0;
      return runServer(true, 0);
    }
    case RunMode::Desktop:
      // Before the lock, so a second desktop start still brings up a monitor.
    {
      const pid_t monitorPid = StartMonitor("-allowexit");
      if (monitorPid > 0) pause(400);
      if (!lockInstance()) return 1;
      return runServer(false, monitorPid);
    }
  }
  return 0;
}

}  // namespace quorin
