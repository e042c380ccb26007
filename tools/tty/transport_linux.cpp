/*
 * Opens the connection to the server and hides whether it is plain TCP or TLS. Connect sets one
 * deadline, tries the resolved addresses in turn, and hands the socket to a plain transport or
 * first through the TLS handshake. The sockets are non-blocking, so both transports report
 * kWouldBlock and leave the waiting to the caller's poll. For reads, 0 means the end of the stream
 * and kFailed an error whose text is kept in error_.
 */
#include "tools/tty/transport_linux.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/platform/unique_fd.h"

namespace quorin::tty {
namespace {

using Clock = std::chrono::steady_clock;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped to 0 because poll takes a negative timeout as waiting without end.
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string sslErrorText() {
  // Takes the oldest queued error and clears the others, so they cannot distort a later
  // SSL_get_error. Not every code has a reason text, hence the fallback.
  unsigned long e = ERR_get_error();
  std::string text = e ? ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "TLS error" : "TLS error";
  ERR_clear_error();
  return text;
}

bool isAddress(const std::string& host) {
  // inet_pton accepts literal addresses and does no name lookup.
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// A dead network shows within about half a minute, not after TCP's default hours.
void tuneSocket(int fd) {
  // Probes start after 10 s of silence and repeat every 5 s. TCP_USER_TIMEOUT, in milliseconds,
  // also bounds how long sent data may stay unacknowledged, and on Linux it overrides the probe
  // count. Failures are ignored, as the connection works without these options.
  int one = 1, idle = 10, interval = 5, count = 3;
  unsigned int userTimeout = 30000;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout));
}

UniqueFd connectTcp(const ServerAddress& to, Clock::time_point deadline, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(to.host.c_str(), to.port.c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot resolve " + to.host + ": " + gai_strerror(rc);
    return UniqueFd();
  }
  // Set in advance; each address that fails adds its reason. The text remains after a success too,
  // so the caller must judge by the descriptor.
  error = "cannot connect to " + to.host + ":" + to.port;
  UniqueFd result;
  for (addrinfo* a = found; a && !result.valid(); a = a->ai_next) {
    UniqueFd fd(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) continue;
    if (connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      // EINPROGRESS is the normal answer of a non-blocking connect; the result comes later.
      if (errno != EINPROGRESS) {
        error += std::string(": ") + std::strerror(errno);
        continue;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      // The deadline covers all addresses together, not each one.
      int ready = poll(&p, 1, msLeft(deadline));
      int soError = 0;
      socklen_t len = sizeof(soError);
      if (ready <= 0) {
        error += ": no answer in time";
        continue;
      }
      // A writable socket has only finished trying; SO_ERROR tells whether it connected.
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
        error += std::string(": ") + std::strerror(soError ? soError : errno);
        continue;
      }
    }
    tuneSocket(fd.get());
    result = std::move(fd);
  }
  freeaddrinfo(found);
  return result;
}

class PlainTransport : public Transport {
 public:
  explicit PlainTransport(UniqueFd fd) : fd_(std::move(fd)) {}
  int Fd() const override { return fd_.get(); }
  long Read(uint8_t* buf, size_t len) override {
    ssize_t n = recv(fd_.get(), buf, len, 0);
    // 0 passes through as the end of the stream.
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EINTR) return kWouldBlock;
    error_ = std::strerror(errno);
    return kFailed;
  }
  long Write(const uint8_t* buf, size_t len) override {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would by
    // default end the process.
    ssize_t n = send(fd_.get(), buf, len, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EINTR) return kWouldBlock;
    error_ = std::strerror(errno);
    return kFailed;
  }
  // Closes the sending side only, so the server's remaining bytes can still be read.
  void Finish() override { shutdown(fd_.get(), SHUT_WR); }

 private:
  UniqueFd fd_;
};

class TlsTransport : public Transport {
 public:
  TlsTransport(UniqueFd fd, std::unique_ptr<SSL_CTX, SslCtxFree> ctx, std::unique_ptr<SSL, SslFree> ssl)
      : fd_(std::move(fd)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}
  int Fd() const override { return fd_.get(); }
  // These bytes have left the socket, so poll cannot announce them.
  bool HasBuffered() const override { return SSL_pending(ssl_.get()) > 0; }
  // A TLS read may need to write and a write may need to read. The two wants are kept apart so
  // that a successful read does not erase what a pending write waits for.
  short ExtraEvents() const override { return static_cast<short>(readWants_ | writeWants_); }

  long Read(uint8_t* buf, size_t len) override {
    size_t n = 0;
    readWants_ = 0;
    if (SSL_read_ex(ssl_.get(), buf, len, &n) == 1) return static_cast<long>(n);
    return outcome(SSL_get_error(ssl_.get(), 0), readWants_);
  }
  long Write(const uint8_t* buf, size_t len) override {
    size_t n = 0;
    writeWants_ = 0;
    if (SSL_write_ex(ssl_.get(), buf, len, &n) == 1) return static_cast<long>(n);
    long r = outcome(SSL_get_error(ssl_.get(), 0), writeWants_);
    // A write has no end of stream to report, so a closed connection counts as a failure here.
    return r == 0 ? kFailed : r;
  }
  void Finish() override {
    // Sends the TLS closing message without waiting for the server's.
    SSL_shutdown(ssl_.get());
    shutdown(fd_.get(), SHUT_WR);
  }

 private:
  long outcome(int code, short& wants) {
    switch (code) {
      case SSL_ERROR_WANT_READ: wants = POLLIN; return kWouldBlock;
      case SSL_ERROR_WANT_WRITE: wants = POLLOUT; return kWouldBlock;
      case SSL_ERROR_ZERO_RETURN: return 0;
      case SSL_ERROR_SYSCALL:
        // No errno means the peer closed without a TLS closing message, which is treated as a
        // normal end.
        if (errno == 0) return 0;
        error_ = std::strerror(errno);
        ERR_clear_error();
        return kFailed;
      default:
        error_ = sslErrorText();
        return kFailed;
    }
  }

  // Members are destroyed in reverse order: the SSL object first, then its context, and the socket
  // last. SSL_set_fd does not hand over ownership, so fd_ alone closes it.
  UniqueFd fd_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  short readWants_ = 0;
  short writeWants_ = 0;
};

std::unique_ptr<Transport> startTls(UniqueFd fd, const ServerAddress& to, const TlsOptions& tls,
                                    Clock::time_point deadline, std::string& error) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    error = "TLS: " + sslErrorText();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // The server may simply close the socket; that is the end of the stream, not an attack.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let a long buffer go out in pieces. The moving-buffer mode is needed because
  // the caller's vector may be reallocated between a blocked write and its retry.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!tls.insecure) {
    const bool loaded = tls.caFile.empty()
                            ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                            : SSL_CTX_load_verify_file(ctx.get(), tls.caFile.c_str()) == 1;
    if (!loaded) {
      error = "TLS: cannot load the CA certificates" + (tls.caFile.empty() ? "" : " of " + tls.caFile) +
              ": " + sslErrorText();
      return nullptr;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    // The connection is still encrypted, but the handshake goes on whatever the certificate check
    // finds.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) {
    error = "TLS: " + sslErrorText();
    return nullptr;
  }
  // An address is matched against the certificate's IP entries and is not sent as a server name,
  // because SNI carries host names only.
  if (isAddress(to.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), to.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), to.host.c_str());
    SSL_set1_host(ssl.get(), to.host.c_str());
  }
  for (;;) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int code = SSL_get_error(ssl.get(), rc);
    // 0 stands for a real failure; the other two outcomes mean waiting and calling SSL_connect
    // again.
    short wants = code == SSL_ERROR_WANT_READ ? POLLIN : code == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (wants == 0) {
      // A failed certificate check explains more than the general handshake error, so it is
      // preferred.
      long verify = SSL_get_verify_result(ssl.get());
      error = "TLS handshake with " + to.host + " failed: " +
              (verify != X509_V_OK ? std::string("certificate not trusted: ") +
                                         X509_verify_cert_error_string(verify)
                                   : sslErrorText());
      ERR_clear_error();
      return nullptr;
    }
    pollfd p{fd.get(), wants, 0};
    if (poll(&p, 1, msLeft(deadline)) <= 0) {
      error = "TLS handshake with " + to.host + " failed: no answer in time";
      return nullptr;
    }
  }
  return std::make_unique<TlsTransport>(std::move(fd), std::move(ctx), std::move(ssl));
}

}  // namespace

bool ParseServerAddress(const std::string& text, ServerAddress& out) {
  // "[::1]:7000" gives host "::1" and port "7000". Without a port in the text, the one
  // ServerAddress starts with is kept.
  ServerAddress a;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) return false;
    a.host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      a.port = text.substr(close + 2);
    }
  } else {
    auto colon = text.find(':');
    // Exactly one colon separates host and port.
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
      a.host = text.substr(0, colon);
      a.port = text.substr(colon + 1);
    } else {
      a.host = text;  // a bare IPv6 address has several colons and no port
    }
  }
  // An empty port, as in "host:", is refused. out is written on success only.
  if (a.host.empty() || a.port.empty()) return false;
  out = a;
  return true;
}

std::unique_ptr<Transport> Connect(const ServerAddress& to, const TlsOptions& tls, int timeoutMs,
                                   std::string& error) {
  // If resolving and connecting take 4 s of a 10 s timeout, the handshake has 6 s left.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  UniqueFd fd = connectTcp(to, deadline, error);
  if (!fd.valid()) return nullptr;
  if (!tls.enabled) return std::make_unique<PlainTransport>(std::move(fd));
  return startTls(std::move(fd), to, tls, deadline, error);
}

}  // namespace quorin::tty
