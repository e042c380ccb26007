#pragma once
// Real peers for the TLS tests: a loopback TCP pair, a small blocking OpenSSL client and
// a spawned `openssl s_client`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quorin::testing {

#ifndef QUORIN_SAMPLE_PEM
#error "QUORIN_SAMPLE_PEM must name the generated sample.pem"
#endif
inline constexpr const char* kSamplePem = QUORIN_SAMPLE_PEM;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A connected TCP pair on 127.0.0.1 (port chosen by the system).
struct TcpPair {
  Fd server;
  Fd client;
};

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Listening socket on 127.0.0.1 with a free port; the port comes back through *port.
inline Fd listenLoopback(int* port) {
  Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  check(l.get() >= 0, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  check(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
  check(::listen(l.get(), 4) == 0, "listen");
  socklen_t len = sizeof a;
  check(::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0, "getsockname");
  *port = ntohs(a.sin_port);
  return l;
}

inline Fd connectLoopback(int port) {
  Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  check(c.get() >= 0, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  check(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "connect");
  return c;
}

inline TcpPair makeTcpPair() {
  int port = 0;
  Fd l = listenLoopback(&port);
  TcpPair p;
  p.client = connectLoopback(port);
  p.server = Fd(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  check(p.server.get() >= 0, "accept");
  return p;
}

// Reads exactly n bytes from a plain socket; fewer when the peer closes.
inline std::string recvExactly(int fd, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// The in-test client writes through OpenSSL's own socket BIO, which can raise SIGPIPE when
// the server has already given up; keep that signal pending on the client's thread only.
inline void blockSigpipeInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Blocking OpenSSL client on a connected socket, with a chosen protocol range.
class TlsClient {
 public:
  TlsClient(int fd, int minVersion, int maxVersion, const char* ciphers = nullptr) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (ciphers) SSL_CTX_set_cipher_list(ctx_.get(), ciphers);
    if (minVersion) SSL_CTX_set_min_proto_version(ctx_.get(), minVersion);
    if (maxVersion) SSL_CTX_set_max_proto_version(ctx_.get(), maxVersion);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd);
  }
  bool connect() {
    ERR_clear_error();
    const bool ok = SSL_connect(ssl_.get()) == 1;
    ERR_clear_error();
    return ok;
  }
  std::string version() const { return SSL_get_version(ssl_.get()); }
  std::string cipher() const { return SSL_get_cipher_name(ssl_.get()); }
  bool writeAll(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const int n = SSL_write(ssl_.get(), data.data() + done, static_cast<int>(data.size() - done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads until n bytes arrived or the session ends.
  std::string readExactly(std::size_t n) {
    std::string out;
    char buf[16384];
    while (out.size() < n) {
      const int r =
          SSL_read(ssl_.get(), buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
  // Returns the next SSL_read result (<= 0 at the end of the session).
  int readSome(char* buf, int size) { return SSL_read(ssl_.get(), buf, size); }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// A child process with its stdin and its merged stdout/stderr on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    check(::pipe2(in, O_CLOEXEC) == 0, "pipe");
    check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_.reset(in[1]);
    stdout_.reset(out[0]);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + args[0]);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool write(const std::string& s) {
    return ::write(stdin_.get(), s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  void closeStdin() { stdin_.reset(); }
  // Collects output until `until` appears or the output ends; gives up after limitMs of
  // silence so a misbehaving peer cannot hang the test.
  std::string readUntil(const std::string& until, int limitMs = 20000) {
    char buf[4096];
    while (until.empty() || output_.find(until) == std::string::npos) {
      pollfd p{stdout_.get(), POLLIN, 0};
      if (::poll(&p, 1, limitMs) <= 0) break;
      const ssize_t n = ::read(stdout_.get(), buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return output_;
  }
  // Output to its end, then the exit status.
  int finish(int limitMs = 20000) {
    readUntil("", limitMs);
    ::kill(pid_, SIGKILL);  // no-op when it has ended
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  Fd stdin_;
  Fd stdout_;
  std::string output_;
};

}  // namespace quorin::testing
