#pragma once
// A server in the process: the real listener and connections on loopback,
// pseudo-terminals as COM ports, log files in a temporary folder. The connection
// tests and the relay benchmark drive the server through it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config/pool.h"
#include "server/config/settings.h"
#include "server/connection/psproto1.h"
#include "server/listener/listener.h"
#include "server/logging/log.h"
#include "server/throttle/throttle.h"

namespace quorin::testing {

using Bytes = std::string;  // binary-safe
using namespace std::chrono_literals;

// Upper bound of every wait in these tests; a passing test never comes near it.
inline constexpr auto kPatience = 15s;

inline Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<char>(x));
  return b;
}

inline Bytes Offer() { return B({255, 253, 44, 255, 251, 44, 255, 253, 0, 255, 251, 0, 255, 253, 3, 255, 251, 3}); }
// A Telnet client's WONT COM-PORT-OPTION.
inline const Bytes kWontComPort = B({255, 252, 44});
inline Bytes Wipe() { return Bytes(16, '\b') + Bytes(16, ' ') + Bytes(16, '\b'); }
inline Bytes Notice(uint32_t code) {
  return B({255, 250, 44, 247, static_cast<int>(code & 0xff), static_cast<int>((code >> 8) & 0xff),
            static_cast<int>((code >> 16) & 0xff), static_cast<int>(code >> 24), 255, 240});
}

// One end of a byte stream with bounded reads.
class Stream {
 public:
  explicit Stream(int fd = -1) : fd_(fd) {}
  ~Stream() { Close(); }
  Stream(Stream&& o) noexcept : fd_(o.fd_), pending_(std::move(o.pending_)) { o.fd_ = -1; }
  Stream& operator=(Stream&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = o.fd_;
      pending_ = std::move(o.pending_);
      o.fd_ = -1;
    }
    return *this;
  }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool Send(const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = write(fd_, b.data() + off, b.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until exactly n bytes are there (or the peer closes, or patience ends).
  Bytes ReadExactly(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (pending_.size() < n && Fill(deadline)) {
    }
    Bytes out = pending_.substr(0, std::min(n, pending_.size()));
    pending_.erase(0, out.size());
    return out;
  }

  // Reads until the text has arrived; returns everything up to and including it,
  // or all that came when it never did.
  Bytes ReadUntil(const Bytes& marker) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      size_t at = pending_.find(marker);
      if (at != Bytes::npos) {
        Bytes out = pending_.substr(0, at + marker.size());
        pending_.erase(0, out.size());
        return out;
      }
      if (!Fill(deadline)) {
        Bytes out = std::move(pending_);
        pending_.clear();
        return out;
      }
    }
  }

  // Everything until the peer closes.
  Bytes ReadToEnd() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Fill(deadline)) {
    }
    Bytes out = std::move(pending_);
    pending_.clear();
    return out;
  }

  // What arrives within a short look (for "nothing more came" checks).
  Bytes ReadAvailable(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Fill(deadline)) {
    }
    Bytes out = std::move(pending_);
    pending_.clear();
    return out;
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  Bytes pending_;
};

// A client on loopback; from the given loopback source address when there is one.
inline Stream Connect(int port, const char* source = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return Stream(-1);
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return Stream(-1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Stream(fd);
}

// A pseudo-terminal: the driver opens the slave by its path, the test plays the
// device on the master.
struct Pty {
  Stream master;
  Stream slave;  // held so that the master never reads EIO before the driver opens the port
  std::string path;
  static Pty Open() {
    int m = -1, s = -1;
    char name[256] = {};
    Pty p;
    if (openpty(&m, &s, name, nullptr, nullptr) != 0) return p;
    termios t{};
    tcgetattr(s, &t);
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    fcntl(m, F_SETFD, FD_CLOEXEC);
    fcntl(s, F_SETFD, FD_CLOEXEC);
    p.slave = Stream(s);
    p.master = Stream(m);
    p.path = name;
    return p;
  }
};

inline PoolRecord MakePool(const std::string& name, const std::vector<std::string>& ports) {
  PoolRecord r;
  std::memset(&r, 0, sizeof r);
  SetField(r.Name, name);
  for (size_t i = 0; i < ports.size(); ++i) SetField(r.Ports[i + 1], ports[i]);
  for (auto& day : r.Sh) day = 0xFFFFFF;
  r.DefFlow = 2;
  return r;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process-wide server: data folder, settings, listener. Set up once per test
// program; each test installs its own pools and ports.
class Server {
 public:
  static Server& Get() {
    static Server s;
    return s;
  }
  int port() const { return listener_->ListeningPort(); }
  SettingsStore& settings() { return *settings_; }
  Listener& listener() { return *listener_; }
  // What the connections made from now on get.
  ConnectionTimings Timings() const { return services_.Get().timings; }
  void SetTimings(const ConnectionTimings& t) {
    services_.Update([&](ConnectionServices& s) { s.timings = t; });
  }
  // Drivers from factory (none: the real driver), with the lock folder kept.
  void UseDrives(SerialDriveFactory factory) {
    services_.Update([&](ConnectionServices& s) {
      s.ports = std::make_shared<const SerialPorts>(s.ports->LockFolder(), std::move(factory));
    });
  }
  // The real driver, with its lock files in folder.
  void UseLockFolder(const std::string& folder) {
    services_.Update([&](ConnectionServices& s) { s.ports = std::make_shared<const SerialPorts>(folder); });
  }
  // The connections' clock (tests move it).
  ConnectionClock& Clock() { return *services_.Get().clock; }
  const std::string& dataDir() const { return dir_; }
  std::string logFile() const { return dir_ + "/logs/allpools.log"; }

  // Maps the pty paths as COM1.. in ComPorts.ini.
  void MapPorts(const std::vector<std::string>& devices) {
    std::string text = "[SERIALCOMM]\r\n";
    for (size_t i = 0; i < devices.size(); ++i) text += devices[i] + "=COM" + std::to_string(i + 1) + "\r\n";
    std::string tmp = dir_ + "/ComPorts.ini.tmp";
    std::ofstream(tmp, std::ios::binary) << text;
    std::filesystem::rename(tmp, dir_ + "/ComPorts.ini");
  }

  // Pools: the given ones plus an unused second pool so that allpools.log gets every event.
  void SetPools(std::vector<PoolRecord> pools) {
    if (pools.size() < 2) pools.push_back(MakePool("Spare", {"COM99"}));
    settings_->Pools().Assign(pools.data(), static_cast<int>(pools.size()));
  }

  // Log lines that contain every one of the texts, waiting (bounded) until at least `count` exist.
  std::vector<std::string> LogLines(const std::vector<std::string>& texts, size_t count = 1) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      std::vector<std::string> found;
      std::istringstream in(ReadFile(logFile()));
      std::string line;
      while (std::getline(in, line)) {
        bool all = true;
        for (const auto& t : texts) all = all && line.find(t) != std::string::npos;
        if (all) found.push_back(line);
      }
      if (found.size() >= count || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Log lines as they are now, without waiting.
  std::vector<std::string> LogLinesNow(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(ReadFile(logFile()));
    std::string line;
    while (std::getline(in, line))
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }

  void ClearLog() { std::filesystem::remove(logFile()); }

 private:
  Server() {
    char tmpl[] = "/tmp/quorin-conn-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("QUORIN_DATA_DIR", dir_.c_str(), 1);
    std::filesystem::create_directories(dir_ + "/logs");
    std::ofstream(dir_ + "/Server.ini") << "[TCPIP]\r\nIPPortNumber=0\r\n";
    settings_->LoadTcpPort();
    LogSettings log;
    log.path = dir_ + "/logs";
    settings_->SetLog(log);
    settings_->SetTls(TlsSettings{});
    LogSinks sinks;
    sinks.settings = settings_;
    InstallLog(std::make_shared<LogWriter>(std::move(sinks)));
    services_.Update([&](ConnectionServices& s) {
      s.settings = settings_;
      s.throttle = std::make_shared<LoginThrottle>();
      s.ports = std::make_shared<const SerialPorts>();
    });
    listener_ = std::make_shared<Listener>(settings_, [this](int socket) { return CreatePSProto1(socket, services_.Get()); });
    listener_->Start();
  }
  std::string dir_;
  std::shared_ptr<SettingsStore> settings_ = std::make_shared<SettingsStore>();
  ConnectionServicesSource services_{ConnectionServices{}};
  std::shared_ptr<Listener> listener_;
};

}  // namespace quorin::testing
