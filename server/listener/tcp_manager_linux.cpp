// TcpManager: the listening socket, the accept thread, the connection threads
// and the connection list.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "server/auth/auth.h"
#include "server/config/settings.h"
#include "server/connection/clock.h"
#include "server/connection/thread_pool.h"
#include "server/listener/listener.h"
#include "server/logging/log.h"

namespace quorin {
namespace {

// A burst of clients must queue, not lose its SYNs to a full queue and wait out retries.
constexpr int kBacklog = SOMAXCONN;
constexpr int kListenLingerSeconds = 10;
constexpr int kClientLingerSeconds = 15;
constexpr int kKeepIdleSeconds = 15;
constexpr int kKeepIntervalSeconds = 1;  // Linux counts whole seconds
constexpr int kKeepCount = 10;
constexpr int kConnectionNice = -10;     // raised where permitted, never real-time
constexpr int kReleaseWaitRounds = 1000;  // of 10 ms: longer than any end request takes
constexpr int kAcceptBatch = 64;          // accepts between two looks at the stop request

}  // namespace

// What the accept and connection threads share; it outlives the Listener while they run.
struct Listener::State {
  explicit State(int32_t firstId) : ids(firstId) {}
  ConnectionList list;
  AuthManager auth;
  ConnectionIds ids;
  ConnectionFactory factory;
  std::function<void()> listChanged;
  std::mutex startMu;  // start and stop run on the main thread; this keeps tests honest
  bool running = false;  // under startMu
  int port = 0;
  int boundPort = 0;
  int listenFd = -1;
  int wakeFd = -1;
  std::thread acceptThread;
};

namespace {

using State = Listener::State;

bool SetIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool SetLinger(int fd, int seconds) {
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = seconds;
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0;
}

// Dual-stack IPv6 where the machine has IPv6, plain IPv4 otherwise. -1 on failure.
int OpenListeningSocket(int port, int& boundPort) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) {
    if (errno != EAFNOSUPPORT) return -1;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
  }
  auto fail = [&] {
    close(fd);
    return -1;
  };
  // Restarts after a reload must not wait for old sockets in TIME_WAIT.
  if (!SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1)) return fail();
  int rc;
  if (v6) {
    if (!SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) return fail();
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) return fail();
  if (listen(fd, kBacklog) != 0) return fail();
  if (!SetLinger(fd, kListenLingerSeconds)) return fail();
  // Non-blocking so that a client gone between poll and accept cannot stall the loop;
  // accepted sockets do not inherit it.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail();
  boundPort = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

void PrepareClientSocket(int fd) {
  // A failed option leaves the connection usable; nothing to tell anyone.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  (void)SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  (void)SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  (void)SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds);
  (void)SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds);
  (void)SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
}

// Called inside a catch block: what escaped ends only its own connection or loop,
// and the log says what it was.
void LogEscaped(std::string_view where) {
  try {
    std::string what;
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown error";
    }
    LogEvent(LogRecord{.event = "ERROR", .comment = std::string(where) + ": " + what});
  } catch (...) {
    std::fprintf(stderr, "QuorinSvc: %.*s\n", static_cast<int>(where.size()), where.data());
  }
}

void FinishConnection(const std::shared_ptr<State>& st, std::shared_ptr<TcpProtocol> conn);

// On a thread of the connection pool, which asks for the connections' priority.
void ConnectionThread(const std::shared_ptr<State>& st, int fd) {
  std::shared_ptr<TcpProtocol> conn;
  try {
    if (st->factory) conn = st->factory(fd);
  } catch (...) {
    LogEscaped("Connection not made");
  }
  if (!conn) {
    close(fd);
    return;
  }
  PrepareClientSocket(fd);
  conn->Begin(st->ids.Next(), NowFileTime());
  conn->finish = [st](std::shared_ptr<TcpProtocol> c) { FinishConnection(st, std::move(c)); };
  st->list.Add(*conn);
  int rc = 0;
  try {
    rc = conn->Run(&st->auth);
  } catch (...) {
    LogEscaped("Connection ended by an error");
  }
  if (rc == TcpProtocol::kContinues) return;
  conn->finish = nullptr;
  FinishConnection(st, std::move(conn));
}

// Once a connection has ended, on a thread of the connection pool.
void FinishConnection(const std::shared_ptr<State>& st, std::shared_ptr<TcpProtocol> conn) {
  st->list.Remove(*conn);
  if (st->listChanged) st->listChanged();
  // An end request that found the connection in the list may still hold it. Let it
  // finish, so that the connection is destroyed here and never on the requester's
  // thread (the main thread), where closing the socket may wait for the client.
  // Nobody can take a new reference once it is out of the list.
  for (int i = 0; i < kReleaseWaitRounds && conn.use_count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void AcceptLoop(std::shared_ptr<State> st, int listenFd, int wakeFd) {
  // At the connections' priority: under a burst they would otherwise starve the
  // thread that lets the rest of the queue in.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kConnectionNice);
  std::set<int> said;
  try {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int n = poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;  // StopListener
      if (p[0].revents & (POLLERR | POLLNVAL)) return;
      if (!(p[0].revents & POLLIN)) continue;
      // Everything queued is taken before the next poll (bounded: a steady stream
      // must not keep the stop request waiting).
      for (int taken = 0; taken < kAcceptBatch; ++taken) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          // Out of descriptors or memory: retrying at once would spin; give the
          // system a moment before the next try.
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Clients waiting in the queue are not served: said once for each reason,
            // not per try.
            if (said.insert(errno).second)
              std::fprintf(stderr, "QuorinSvc: cannot accept clients: %s\n", std::strerror(errno));
            pollfd w{wakeFd, POLLIN, 0};
            if (poll(&w, 1, 100) > 0) return;
          }
          break;
        }
        (void)SetLinger(fd, kClientLingerSeconds);
        bool started = false;
        try {
          started = ConnectionThreads().Run([st, fd] { ConnectionThread(st, fd); });
        } catch (...) {
        }
        if (!started) close(fd);
      }
    }
  } catch (...) {
    LogEscaped("Listener stopped by an error");
  }
}

}  // namespace

int32_t ConnectionIds::Next() {
  int32_t cur = next_.load();
  for (;;) {
    // Unsigned arithmetic wraps INT32_MAX to INT32_MIN without overflow.
    int32_t next = static_cast<int32_t>(static_cast<uint32_t>(cur) + 1u);
    if (next == 0) next = 1;
    if (next_.compare_exchange_weak(cur, next)) return cur == 0 ? 1 : cur;
  }
}

Listener::Listener(std::shared_ptr<const SettingsStore> settings, ConnectionFactory factory,
                   std::function<void()> listChanged, int32_t firstId)
    : settings_(std::move(settings)), state_(std::make_shared<State>(firstId)) {
  state_->factory = std::move(factory);
  state_->listChanged = std::move(listChanged);
}

Listener::~Listener() { Stop(); }

// Start and stop under startMu.
int Listener::startLocked() {
  State& m = *state_;
  if (m.running) return 0;
  // Writes to a client that has gone must fail with EPIPE, not end the process.
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) {
    std::fprintf(stderr, "Socket library initialization failed with result: %d\n", errno);
    return 0;
  }
  static std::once_flag limitRaised;
  std::call_once(limitRaised, [] {
    if (!RaiseDescriptorLimit())
      std::fprintf(stderr, "QuorinSvc: cannot raise the open file limit: %s\n", std::strerror(errno));
  });
  m.port = settings_->TcpPort();
  int bound = 0;
  // A port number outside what TCP has would wrap to another port; such a setting
  // fails like a port in use.
  int fd = m.port >= 0 && m.port <= 65535 ? OpenListeningSocket(m.port, bound) : -1;
  int wake = fd >= 0 ? eventfd(0, EFD_CLOEXEC) : -1;
  if (fd < 0 || wake < 0) {
    if (fd >= 0) close(fd);
    std::fprintf(stderr, "TcpManager instance initialization failed\n");
    return 0;
  }
  m.listenFd = fd;
  m.wakeFd = wake;
  m.boundPort = bound;
  try {
    m.acceptThread = std::thread(AcceptLoop, state_, fd, wake);
  } catch (...) {
    close(fd);
    close(wake);
    m.listenFd = m.wakeFd = -1;
    std::fprintf(stderr, "TcpManager instance initialization failed\n");
    return 0;
  }
  m.running = true;
  return 1;
}

void Listener::stopLocked() {
  State& m = *state_;
  if (m.wakeFd >= 0) {
    uint64_t one = 1;
    if (write(m.wakeFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
      // An eventfd write only fails on overflow, which cannot happen here.
    }
  }
  if (m.listenFd >= 0) shutdown(m.listenFd, SHUT_RDWR);
  if (m.acceptThread.joinable()) m.acceptThread.join();
  if (m.listenFd >= 0) close(m.listenFd);
  if (m.wakeFd >= 0) close(m.wakeFd);
  m.listenFd = m.wakeFd = -1;
  m.boundPort = 0;
  m.running = false;
}

int Listener::Start() {
  std::lock_guard<std::mutex> lk(state_->startMu);
  return startLocked();
}

void Listener::Stop() {
  std::lock_guard<std::mutex> lk(state_->startMu);
  stopLocked();
}

int Listener::Restart() {
  std::lock_guard<std::mutex> lk(state_->startMu);
  // Closing and reopening would refuse or reset the clients arriving meanwhile.
  if (state_->running && state_->port == settings_->TcpPort()) return 1;
  stopLocked();
  return startLocked();
}

bool RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur == rl.rlim_max) return true;
  rl.rlim_cur = rl.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

int Listener::EndAll(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<TcpProtocol>> open = state_->list.All();
  for (auto& c : open) c->EndWithReason(ConnectionEnd::kServerStop);
  // Each connection is destroyed by its own thread once nobody else holds it.
  open.clear();
  auto deadline = std::chrono::steady_clock::now() + limit;
  int left = state_->list.Count();
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = state_->list.Count();
  }
  return left;
}

int Listener::ListeningPort() const {
  std::lock_guard<std::mutex> lk(state_->startMu);
  return state_->running ? state_->boundPort : 0;
}

const ConnectionList& Listener::Connections() const { return state_->list; }

int Listener::EndById(int32_t id) {
  if (id == 0) return 0;
  std::shared_ptr<TcpProtocol> found = state_->list.Find(id);
  if (!found) return 0;
  found->EndWithReason(ConnectionEnd::kReset);
  return 1;
}

}  // namespace quorin
