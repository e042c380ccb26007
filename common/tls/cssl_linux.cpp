// CSSL family over a Linux socket: the socket is non-blocking for TLS objects, every
// OpenSSL call on the session is one short step under the session lock, and the waits
// (WANT_READ -> POLLIN, WANT_WRITE -> POLLOUT) happen in poll() after it has been released.
// The session's BIO sends with MSG_NOSIGNAL: a peer that vanishes gives EPIPE, never SIGPIPE,
// whatever the process does with that signal.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "common/tls/cssl.h"
#include "common/tls/cssl_internal.h"

namespace quorin {
namespace {

using Clock = std::chrono::steady_clock;

// Time left until a deadline, for poll(): -1 without a deadline, never below 0.
class Deadline {
 public:
  explicit Deadline(int ms)
      : limited_(ms > 0), end_(Clock::now() + std::chrono::milliseconds(ms)) {}
  int remainingMs() const {
    if (!limited_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }

 private:
  bool limited_;
  Clock::time_point end_;
};

// Waits until the socket is ready for events. 1 ready (or hung up: the next call tells),
// 0 time ran out, -1 poll failed.
int waitSocket(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, deadline.remainingMs());
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// --- a socket BIO that cannot raise SIGPIPE -------------------------------------------

int bioFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int bioWrite(BIO* b, const char* data, int length) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(bioFd(b), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* buf, int size) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(bioFd(b), buf, static_cast<size_t>(size), 0);
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = bioFd(b);
      return bioFd(b);
    default:
      return 0;
  }
}

BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "quorin socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
    }
    return m;
  }();
  return method;
}

}  // namespace

using namespace tls_detail;

// --- CSSL ------------------------------------------------------------------------------

CSSL::~CSSL() {
  CSSL::Close();
  std::scoped_lock all(impl_->configMutex, impl_->writeMutex, impl_->readMutex,
                       impl_->sessionMutex);
  impl_->ssl.reset();
  impl_->ctx.reset();
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

void CSSL::attachSocket(int socket) {
  socket_ = socket;
  if (socket < 0 || type_.load() == 0) return;
  // Without non-blocking mode an OpenSSL call could block while holding the session lock:
  // leave the session without a socket then, so the handshake fails.
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) return;
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return;
  if (!createSession()) return;
  BioPtr bio(BIO_new(socketBioMethod()));
  if (!bio) return;
  BIO_set_data(bio.get(), reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
  BIO_set_init(bio.get(), 1);
  std::lock_guard session(impl_->sessionMutex);
  SSL_set_bio(impl_->ssl.get(), bio.get(), bio.get());  // the session owns it now
  (void)bio.release();
}

int CSSL::Close() {
  if (socket_ < 0) {
    lastError_.store(kCsslOk);
    return 1;
  }
  std::lock_guard config(impl_->configMutex);
  if (impl_->closed.load()) return 1;
  {
    // Sends close_notify without waiting for anything; a half-done handshake or write just
    // makes SSL_shutdown fail, which changes nothing here.
    std::lock_guard session(impl_->sessionMutex);
    if (type_.load() != 0 && impl_->ssl) {
      ERR_clear_error();
      const int first = SSL_shutdown(impl_->ssl.get());
      ::shutdown(socket_, SHUT_WR);
      if (first == 0) SSL_shutdown(impl_->ssl.get());
      ERR_clear_error();
    }
    impl_->closed.store(true);
  }
  // Wakes a Read or Write waiting in poll on another thread. The descriptor stays open
  // (a waiting thread could otherwise poll a number reused by another connection).
  // ENOTCONN after the peer has gone is the only expected failure, and changes nothing.
  ::shutdown(socket_, SHUT_RDWR);
  return 1;
}

namespace {

// Sends all bytes unencrypted. Returns length, or -1.
int sendAll(int fd, const char* data, int length) {
  int sent = 0;
  const Deadline noLimit(0);
  while (sent < length) {
    const ssize_t n = ::send(fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitSocket(fd, POLLOUT, noLimit) < 0) return -1;
      continue;
    }
    return -1;
  }
  return sent;
}

}  // namespace

int CSSL::RawSend(const void* data, int length) {
  if (length < 1) return 0;
  if (data == nullptr || socket_ < 0) return -1;
  std::lock_guard write(impl_->writeMutex);
  return sendAll(socket_, static_cast<const char*>(data), length);
}

int CSSL::WaitReadable() {
  impl_->readTimedOut.store(false);
  if (socket_ < 0) return -1;
  if (type_.load() != 0) return 1;
  const int w = waitSocket(socket_, POLLIN, Deadline(impl_->readTimeoutMs.load()));
  if (w == 0) impl_->readTimedOut.store(true);
  return w;
}

int CSSL::Read(void* buf, int size) {
  impl_->readTimedOut.store(false);
  if (socket_ < 0 || buf == nullptr) return -1;
  const Deadline deadline(impl_->readTimeoutMs.load());
  char* out = static_cast<char*>(buf);

  if (type_.load() == 0) {
    std::lock_guard read(impl_->readMutex);
    // Bytes already waiting are taken at once; the wait comes only when there are none.
    for (;;) {
      const ssize_t n =
          ::recv(socket_, out, static_cast<size_t>(size < 0 ? 0 : size), MSG_DONTWAIT);
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return static_cast<int>(n);
      if (errno == EINTR) continue;
      const int w = waitSocket(socket_, POLLIN, deadline);
      if (w == 0) {
        impl_->readTimedOut.store(true);
        return -1;
      }
      if (w < 0) return -1;
    }
  }

  if (size < 1) return 0;
  std::lock_guard read(impl_->readMutex);
  int count = 0;
  for (;;) {
    short wanted = 0;
    {
      std::lock_guard session(impl_->sessionMutex);
      if (!impl_->ssl || impl_->closed.load()) return count > 0 ? count : -1;
      ERR_clear_error();
      const int n = SSL_read(impl_->ssl.get(), out + count, size - count);
      if (n > 0) {
        count += n;
        if (count < size) continue;  // take whatever else is already there
        return count;
      }
      const int err = SSL_get_error(impl_->ssl.get(), n);
      ERR_clear_error();
      if (err == SSL_ERROR_WANT_READ) {
        wanted = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        wanted = POLLOUT;
      } else {
        return count > 0 ? count : -1;
      }
    }
    if (count > 0) return count;
    const int w = waitSocket(socket_, wanted, deadline);
    if (w == 0) {
      impl_->readTimedOut.store(true);
      return -1;
    }
    if (w < 0) return -1;
  }
}

int CSSL::Write(const void* data, int length) {
  if (length < 1) return 0;
  if (data == nullptr || socket_ < 0) return -1;
  const char* in = static_cast<const char*>(data);
  std::lock_guard write(impl_->writeMutex);
  if (type_.load() == 0) return sendAll(socket_, in, length);

  int written = 0;
  while (written < length) {
    short wanted = 0;
    {
      std::lock_guard session(impl_->sessionMutex);
      if (!impl_->ssl || impl_->closed.load()) return -1;
      ERR_clear_error();
      // After WANT_WRITE the same bytes are offered again, as OpenSSL requires.
      const int n = SSL_write(impl_->ssl.get(), in + written, length - written);
      if (n > 0) {
        written += n;
        continue;
      }
      const int err = SSL_get_error(impl_->ssl.get(), n);
      ERR_clear_error();
      if (err == SSL_ERROR_WANT_WRITE &&
          (SSL_get_shutdown(impl_->ssl.get()) & SSL_RECEIVED_SHUTDOWN) == 0) {
        wanted = POLLOUT;
      } else if (err == SSL_ERROR_WANT_READ) {
        wanted = POLLIN;
      } else {
        return -1;
      }
    }
    // A write that needs handshake data (renegotiation) competes with the reader for the
    // incoming bytes, so it only waits briefly before trying again.
    const Deadline wait(wanted == POLLIN ? 20 : 0);
    if (waitSocket(socket_, wanted, wait) < 0) return -1;
  }
  return written;
}

// --- CSSL_Server -----------------------------------------------------------------------

CSSL_Server::CSSL_Server(int socket, int type) : CSSL(type) {
  if (type != 0) createSession();
  attachSocket(socket);
}

CSSL_Server::~CSSL_Server() = default;

int CSSL_Server::Handshake(int timeoutMs) {
  if (type_.load() == 0) return succeed();
  if (socket_ < 0) return fail(kCsslHandshake);
  const Deadline deadline(timeoutMs > 0 ? timeoutMs : kDefaultHandshakeTimeoutMs);
  for (;;) {
    short wanted = 0;
    {
      std::lock_guard session(impl_->sessionMutex);
      if (!impl_->ssl || impl_->closed.load()) return fail(kCsslHandshake);
      ERR_clear_error();
      const int r = SSL_accept(impl_->ssl.get());
      if (r == 1) {
        impl_->handshakeDone = true;
        break;
      }
      const int err = SSL_get_error(impl_->ssl.get(), r);
      ERR_clear_error();
      if (err == SSL_ERROR_WANT_READ) {
        wanted = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        wanted = POLLOUT;
      } else {
        return fail(kCsslHandshake);
      }
    }
    if (waitSocket(socket_, wanted, deadline) <= 0) return fail(kCsslHandshake);
  }
  return succeed();
}

std::unique_ptr<CSSL_Server> CSSL_Server::Accept() {
  if (socket_ < 0) {
    fail(kCsslAcceptInProgress);
    return nullptr;
  }
  lastError_.store(kCsslAcceptInProgress);
  int fd = -1;
  const Deadline noLimit(0);
  for (;;) {
    fd = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitSocket(socket_, POLLIN, noLimit) > 0 &&
        !impl_->closed.load()) {
      continue;
    }
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  const linger lg{1, 10};
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
    ::close(fd);
    return nullptr;
  }

  auto peer = std::make_unique<CSSL_Server>(fd, type_.load());
  if (type_.load() != 0) {
    std::string password, cert, key, dh, ciphers, verify;
    {
      std::scoped_lock lock(impl_->configMutex, impl_->passwordMutex);
      if (impl_->hasPassword) password = impl_->password;
      cert = impl_->certificateFile;
      key = impl_->privateKeyFile;
      dh = dhParamsFile_;
      ciphers = impl_->cipherList;
      verify = impl_->verifyPath;
    }
    if (!password.empty()) peer->SetPassword(password.c_str());
    wipe(password);
    if (!cert.empty()) peer->SetCertificateFile(cert.c_str());
    if (!key.empty()) peer->SetPrivateKeyFile(key.c_str());
    if (!dh.empty()) peer->SetDHParamsFile(dh.c_str());
    if (!ciphers.empty()) peer->SetContextCipherList(ciphers.c_str());
    if (!verify.empty()) peer->SetVerifyLocations(verify.c_str());
  }
  if (peer->Handshake() != 1) {
    fail(peer->LastError());
    return nullptr;
  }
  succeed();
  return peer;
}

// --- CSSL_Client -----------------------------------------------------------------------

}  // namespace quorin
