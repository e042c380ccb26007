// The /metrics endpoint over libmicrohttpd: one internal thread serves every scrape, so
// a slow client holds a slot, never a relay. Requests are bounded in size (the memory
// of a connection), in silence (the idle timeout) and in life (a watchdog shuts down
// a connection that has lived too long, however it trickles).
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "common/dynlib/dynlib.h"
#include "server/metrics/metrics.h"

namespace quorin::metrics {
namespace {

// The HTTP library, opened when the endpoint is first turned on.
struct MhdApi {
  decltype(&::MHD_create_response_from_buffer) create_response_from_buffer = nullptr;
  decltype(&::MHD_add_response_header) add_response_header = nullptr;
  decltype(&::MHD_queue_response) queue_response = nullptr;
  decltype(&::MHD_destroy_response) destroy_response = nullptr;
  decltype(&::MHD_lookup_connection_value) lookup_connection_value = nullptr;
  decltype(&::MHD_get_connection_info) get_connection_info = nullptr;
  decltype(&::MHD_stop_daemon) stop_daemon = nullptr;
  decltype(&::MHD_start_daemon) start_daemon = nullptr;
};

MhdApi& mhd() {
  static MhdApi api;
  return api;
}

DynamicLibrary& mhdLibrary() {
  static DynamicLibrary library(QUORIN_MICROHTTPD_SONAME);
  return library;
}

bool loadMhd() {
  MhdApi& api = mhd();
  return mhdLibrary().Load({
      Slot("MHD_create_response_from_buffer", api.create_response_from_buffer),
      Slot("MHD_add_response_header", api.add_response_header),
      Slot("MHD_queue_response", api.queue_response),
      Slot("MHD_destroy_response", api.destroy_response),
      Slot("MHD_lookup_connection_value", api.lookup_connection_value),
      Slot("MHD_get_connection_info", api.get_connection_info),
      Slot("MHD_stop_daemon", api.stop_daemon),
      Slot("MHD_start_daemon", api.start_daemon)});
}

using Clock = std::chrono::steady_clock;

constexpr const char* kContentType = "application/openmetrics-text; version=1.0.0; charset=utf-8";
constexpr int kBacklog = 16;

// Shuts down connections that outlive kRequestLifetimeSeconds. It sleeps until the
// oldest one is due, and not at all while there are none.
class Watchdog {
 public:
  Watchdog() : thread_([this] { Run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // From the MHD thread. The socket is closed only after Forget (the library tells of
  // a closed connection before it closes the socket), so a number shut down here is
  // never one that was handed out again.
  void Track(MHD_Connection* c, int fd) {
    {
      std::lock_guard lk(mu_);
      due_[c] = {fd, Clock::now() + std::chrono::seconds(kRequestLifetimeSeconds)};
    }
    cv_.notify_all();
  }
  void Forget(MHD_Connection* c) {
    std::lock_guard lk(mu_);
    due_.erase(c);
  }

 private:
  struct Entry {
    int fd;
    Clock::time_point due;
  };
  void Run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      auto next = Clock::time_point::max();
      const auto now = Clock::now();
      for (auto& [c, e] : due_) {
        if (e.fd >= 0 && e.due <= now) {
          ::shutdown(e.fd, SHUT_RDWR);
          e.fd = -1;  // the library closes it; once is enough
        } else if (e.fd >= 0 && e.due < next) {
          next = e.due;
        }
      }
      if (next == Clock::time_point::max()) {
        cv_.wait(lk);
      } else {
        cv_.wait_until(lk, next);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<MHD_Connection*, Entry> due_;
  bool stop_ = false;
  std::thread thread_;  // last: started once everything else is set up
};

MHD_Result reply(MHD_Connection* c, unsigned status, const std::string& body, const char* type,
                 const char* allow = nullptr) {
  MHD_Response* r = mhd().create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  mhd().add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  // One scrape, one connection: nothing lingers between scrapes.
  mhd().add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  if (allow) mhd().add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
  const MHD_Result ok = mhd().queue_response(c, status, r);
  mhd().destroy_response(r);
  return ok;
}

bool hasBody(MHD_Connection* c) {
  const char* length = mhd().lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  const char* chunked = mhd().lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
  return chunked != nullptr || (length != nullptr && std::strcmp(length, "0") != 0);
}

// Every answer is given on the first call, before any body is read: a request with
// a body is refused, not drained.
MHD_Result handle(void*, MHD_Connection* c, const char* url, const char* method, const char*, const char*,
                  size_t*, void**) {
  constexpr const char* kText = "text/plain; charset=utf-8";
  if (std::strcmp(url, "/metrics") != 0) return reply(c, MHD_HTTP_NOT_FOUND, "Not found: try /metrics\n", kText);
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
    return reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET\n", kText, "GET, HEAD");
  if (hasBody(c)) return reply(c, MHD_HTTP_CONTENT_TOO_LARGE, "No request body is taken\n", kText);
  return reply(c, MHD_HTTP_OK, Render(), kContentType);
}

void notify(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  auto* dog = static_cast<Watchdog*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    dog->Forget(c);
    return;
  }
  const MHD_ConnectionInfo* info = mhd().get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info) dog->Track(c, info->connect_fd);
}

// A listening socket on address:port, so that a failure has its own errno to tell.
int listenOn(const MetricsSettings& s, bool& v6, std::string& error) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, s.address.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(s.port));
    len = sizeof *a4;
    v6 = false;
  } else if (::inet_pton(AF_INET6, s.address.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(s.port));
    len = sizeof *a6;
    v6 = true;
  } else {
    error = "MetricsAddress " + s.address + " is not an IPv4 or IPv6 address";
    return -1;
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, kBacklog) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct Endpoint::Daemon {
  MetricsSettings settings;
  std::unique_ptr<Watchdog> dog;
  MHD_Daemon* daemon = nullptr;
  ~Daemon() {
    if (daemon) mhd().stop_daemon(daemon);  // waits for its thread and closes every socket
  }
};

Endpoint::Endpoint() = default;
Endpoint::~Endpoint() { Stop(); }

bool Endpoint::Start(const MetricsSettings& settings, std::string& error) {
  std::lock_guard lk(mu_);
  daemon_.reset();
  if (settings.port <= 0) return true;
  if (settings.port > 65535) {
    error = "MetricsPort " + std::to_string(settings.port) + " is out of range";
    return false;
  }
  if (!loadMhd()) {
    error = mhdLibrary().Error();
    return false;
  }
  bool v6 = false;
  const int fd = listenOn(settings, v6, error);
  if (fd < 0) return false;
  auto ep = std::make_unique<Daemon>();
  ep->settings = settings;
  ep->dog = std::make_unique<Watchdog>();
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | (v6 ? MHD_USE_IPv6 : 0);
  ep->daemon = mhd().start_daemon(
      flags, 0, nullptr, nullptr, &handle, nullptr, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kRequestMemory, MHD_OPTION_NOTIFY_CONNECTION, &notify,
      ep->dog.get(), MHD_OPTION_END);
  if (!ep->daemon) {
    error = "the HTTP server did not start";
    ::close(fd);
    return false;
  }
  daemon_ = std::move(ep);
  return true;
}

void Endpoint::Stop() {
  std::lock_guard lk(mu_);
  daemon_.reset();
}

MetricsSettings Endpoint::Running() const {
  std::lock_guard lk(mu_);
  if (!daemon_) return MetricsSettings{};
  return daemon_->settings;
}

}  // namespace quorin::metrics
