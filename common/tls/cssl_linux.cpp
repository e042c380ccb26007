// CSSL family over a Linux socket.
//
// Locks, always taken in this order: configuration -> write -> read -> session.
// - configuration: setting operations, SwitchToPlain and Close.
// - write / read: one Write and one Read at a time, each held for the whole call, so the
//   records of two writes never interleave. A blocked reader holds only the read lock.
// - session: held only around one non-blocking OpenSSL call on the session. Waiting for
//   the socket (WANT_READ -> POLLIN, WANT_WRITE -> POLLOUT) happens in poll() after it has
//   been released, so neither direction ever waits for the other.
// - password: a leaf lock of its own, because OpenSSL asks for the password from inside
//   key loading, which already holds the configuration and session locks.
// The session's BIO sends with MSG_NOSIGNAL: a peer that vanishes gives EPIPE, never SIGPIPE,
// whatever the process does with that signal.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "common/tls/cipher_list.h"
#include "common/tls/cssl.h"

namespace quorin {
namespace {

using Clock = std::chrono::steady_clock;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Time left until a deadline, for poll(): -1 without a deadline, never below 0.
class Deadline {
 public:
  explicit Deadline(int ms) : limited_(ms > 0), end_(Clock::now() + std::chrono::milliseconds(ms)) {}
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

// Default password callback: asks the object that owns the context.
int passwordTrampoline(char* buf, int size, int, void* userdata) {
  if (userdata == nullptr) return 0;
  return static_cast<CSSL*>(userdata)->GetPassword(buf, size);
}

struct ProtoRange {
  int min;
  int max;
};

// Protocol range of each Method (0 leaves the library's own limit). OpenSSL 3 has no
// SSL 3.0, so Method 5 leaves no protocol and every handshake fails.
bool protoRangeFor(int type, ProtoRange* range) {
  switch (type) {
    case 1: *range = {0, 0}; return true;
    case 2: *range = {TLS1_2_VERSION, 0}; return true;
    case 3: *range = {TLS1_3_VERSION, 0}; return true;
    case 4: *range = {TLS1_VERSION, 0}; return true;
    case 5: *range = {0, SSL3_VERSION}; return true;
    default: return false;
  }
}

bool isEmpty(const char* text) { return text == nullptr || *text == '\0'; }

void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

struct CSSL::Impl {
  std::mutex configMutex;
  std::mutex writeMutex;
  std::mutex readMutex;
  std::mutex sessionMutex;
  std::mutex passwordMutex;

  CtxPtr ctx;  // TLS objects only
  int maxProto = 0;  // the Method's upper protocol bound (0: the library's)
  SslPtr ssl;  // guarded by sessionMutex
  bool handshakeDone = false;  // guarded by sessionMutex

  std::string password;  // guarded by passwordMutex
  bool hasPassword = false;

  std::string privateKeyFile;
  std::string certificateFile;
  std::string cipherList;
  std::string verifyPath;

  std::atomic<int> readTimeoutMs{0};
  std::atomic<bool> readTimedOut{false};
  std::atomic<bool> closed{false};

  ~Impl() { wipe(password); }
};

// --- CSSL ------------------------------------------------------------------------------

CSSL::CSSL(int type) : impl_(std::make_unique<Impl>()), type_(type) {
  if (type == 0) return;
  ProtoRange range{};
  if (!protoRangeFor(type, &range)) return;  // unknown Method: every TLS step fails
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  CtxPtr ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return;
  if ((range.min != 0 && SSL_CTX_set_min_proto_version(ctx.get(), range.min) != 1) ||
      (range.max != 0 && SSL_CTX_set_max_proto_version(ctx.get(), range.max) != 1)) {
    ERR_clear_error();
    return;
  }
  SSL_CTX_set_default_passwd_cb(ctx.get(), passwordTrampoline);
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), this);
  SSL_CTX_set_timeout(ctx.get(), 5);
  SSL_CTX_flush_sessions(ctx.get(), 5);
  SSL_CTX_set_options(ctx.get(), 0);
  impl_->ctx = std::move(ctx);
  impl_->maxProto = range.max;
}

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

int32_t CSSL::fail(int32_t code) {
  lastError_.store(code);
  return 0;
}

int CSSL::succeed() {
  lastError_.store(kCsslOk);
  return 1;
}

void CSSL::attachSocket(int socket) {
  socket_ = socket;
  if (socket < 0 || type_.load() == 0) return;
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
  if (!createSession()) return;
  BioPtr bio(BIO_new(socketBioMethod()));
  if (!bio) return;
  BIO_set_data(bio.get(), reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
  BIO_set_init(bio.get(), 1);
  std::lock_guard session(impl_->sessionMutex);
  SSL_set_bio(impl_->ssl.get(), bio.get(), bio.get());  // the session owns it now
  (void)bio.release();
}

bool CSSL::createSession() {
  std::lock_guard session(impl_->sessionMutex);
  if (impl_->ssl) return true;
  if (!impl_->ctx) return false;
  impl_->ssl.reset(SSL_new(impl_->ctx.get()));
  return impl_->ssl != nullptr;
}

int CSSL::SetPrivateKeyFile(const char* path) {
  if (type_.load() == 0) return fail(kCsslNotTls);
  if (isEmpty(path) || !impl_->ctx) return fail(kCsslPrivateKey);
  std::scoped_lock lock(impl_->configMutex, impl_->sessionMutex);
  if (impl_->ssl) {
    ERR_clear_error();
    const int ok = SSL_use_PrivateKey_file(impl_->ssl.get(), path, SSL_FILETYPE_PEM);
    ERR_clear_error();
    if (ok != 1) return fail(kCsslPrivateKey);
  }
  impl_->privateKeyFile = path;
  return succeed();
}

int CSSL::SetCertificateFile(const char* path) {
  if (type_.load() == 0) return fail(kCsslNotTls);
  if (isEmpty(path) || !impl_->ctx) return fail(kCsslCertificate);
  std::scoped_lock lock(impl_->configMutex, impl_->sessionMutex);
  if (impl_->ssl) {
    ERR_clear_error();
    const int ok = SSL_use_certificate_file(impl_->ssl.get(), path, SSL_FILETYPE_PEM);
    ERR_clear_error();
    if (ok != 1) return fail(kCsslCertificate);
  }
  impl_->certificateFile = path;
  return succeed();
}

int CSSL::SetContextCipherList(const char* list) {
  if (type_.load() == 0) return fail(kCsslNotTls);
  if (isEmpty(list) || !impl_->ctx) return fail(kCsslCipherList);
  std::scoped_lock lock(impl_->configMutex, impl_->sessionMutex);
  ERR_clear_error();
  const std::string suites = Tls13SuitesFor(list);
  // Without any TLS 1.3 suite, OpenSSL would still pick TLS 1.3 and then fail; cap the
  // range at TLS 1.2 instead (a session keeps the bounds it was made with, so both).
  const int maxProto = suites.empty() && impl_->maxProto == 0 ? TLS1_2_VERSION : impl_->maxProto;
  SSL* ssl = impl_->ssl.get();
  const bool ok = SSL_CTX_set_cipher_list(impl_->ctx.get(), list) == 1 &&
                  SSL_CTX_set_ciphersuites(impl_->ctx.get(), suites.c_str()) == 1 &&
                  SSL_CTX_set_max_proto_version(impl_->ctx.get(), maxProto) == 1 &&
                  (ssl == nullptr || (SSL_set_ciphersuites(ssl, suites.c_str()) == 1 &&
                                      SSL_set_max_proto_version(ssl, maxProto) == 1));
  ERR_clear_error();
  if (!ok) return fail(kCsslCipherList);
  impl_->cipherList = list;
  return succeed();
}

int CSSL::SetCipherList(const char* list) {
  if (type_.load() == 0) return fail(kCsslNotTls);
  if (isEmpty(list) || !impl_->ctx) return fail(kCsslCipherList);
  std::scoped_lock lock(impl_->configMutex, impl_->sessionMutex);
  if (impl_->ssl) {
    ERR_clear_error();
    const std::string suites = Tls13SuitesFor(list);
    const int maxProto =
        suites.empty() && impl_->maxProto == 0 ? TLS1_2_VERSION : impl_->maxProto;
    const bool ok = SSL_set_cipher_list(impl_->ssl.get(), list) == 1 &&
                    SSL_set_ciphersuites(impl_->ssl.get(), suites.c_str()) == 1 &&
                    SSL_set_max_proto_version(impl_->ssl.get(), maxProto) == 1;
    ERR_clear_error();
    if (!ok) return fail(kCsslCipherList);
  }
  impl_->cipherList = list;
  return succeed();
}

int CSSL::ClearCipherList() {
  if (type_.load() == 0) return fail(kCsslNotTls);
  std::lock_guard lock(impl_->configMutex);
  impl_->cipherList.clear();
  return succeed();
}

int CSSL::SetPasswordCallback(PasswordCallback cb) {
  if (type_.load() == 0) return fail(kCsslNotTls);
  if (!impl_->ctx) return fail(kCsslPassword);
  if (cb == nullptr) cb = passwordTrampoline;
  std::scoped_lock lock(impl_->configMutex, impl_->sessionMutex);
  SSL_CTX_set_default_passwd_cb(impl_->ctx.get(), cb);
  // The session took its own copy of the callback when it was made.
  if (impl_->ssl) SSL_set_default_passwd_cb(impl_->ssl.get(), cb);
  return succeed();
}

int CSSL::SetPassword(const char* password) {
  if (type_.load() == 0) return fail(kCsslNotTls);
  if (isEmpty(password)) return fail(kCsslPassword);
  std::scoped_lock lock(impl_->configMutex, impl_->passwordMutex);
  wipe(impl_->password);
  impl_->password = password;
  impl_->hasPassword = true;
  succeed();
  return impl_->hasPassword ? 1 : 0;
}

int CSSL::GetPassword(char* buf, int capacity) {
  std::lock_guard lock(impl_->passwordMutex);
  if (!impl_->hasPassword || buf == nullptr || capacity < 1) return 0;
  const std::size_t length = impl_->password.size();
  if (length + 1 > static_cast<std::size_t>(capacity)) return 0;
  std::memcpy(buf, impl_->password.c_str(), length + 1);
  return static_cast<int>(length);
}

int CSSL::SetVerifyLocations(const char* path) {
  if (type_.load() == 0) return fail(kCsslNotTls);
  if (isEmpty(path) || !impl_->ctx) return fail(kCsslVerify);
  // The file is given whole (a bare file name would be looked up in the working folder);
  // its folder is also searched for hashed certificates. Paths keep their case.
  const std::string file = path;
  const std::size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : file.substr(0, slash + 1);
  std::scoped_lock lock(impl_->configMutex, impl_->sessionMutex);
  ERR_clear_error();
  const int ok = SSL_CTX_load_verify_locations(impl_->ctx.get(), file.c_str(), folder.c_str());
  ERR_clear_error();
  if (ok != 1) return fail(kCsslVerify);
  impl_->verifyPath = file;
  return succeed();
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

int CSSL::Read(void* buf, int size) {
  impl_->readTimedOut.store(false);
  if (socket_ < 0 || buf == nullptr) return -1;
  const Deadline deadline(impl_->readTimeoutMs.load());
  char* out = static_cast<char*>(buf);

  if (type_.load() == 0) {
    std::lock_guard read(impl_->readMutex);
    for (;;) {
      const int w = waitSocket(socket_, POLLIN, deadline);
      if (w == 0) {
        impl_->readTimedOut.store(true);
        return -1;
      }
      if (w < 0) return -1;
      const ssize_t n = ::recv(socket_, out, static_cast<size_t>(size < 0 ? 0 : size), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      return static_cast<int>(n);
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

int CSSL::ReadLine(char* buf, int size) {
  if (buf == nullptr || size < 1) return -1;
  int n = 0;
  int last = 0;
  while (n < size - 1) {
    char c = 0;
    last = Read(&c, 1);
    if (last != 1) break;
    buf[n++] = c;
    if (c == '\n') break;
  }
  buf[n] = '\0';
  if (n > 0) return n;
  return last == 0 ? 0 : -1;
}

int CSSL::WriteText(const char* text) {
  if (text == nullptr) return -1;
  return Write(text, static_cast<int>(std::strlen(text)));
}

void CSSL::SetReadTimeout(int ms) { impl_->readTimeoutMs.store(ms < 0 ? 0 : ms); }

bool CSSL::LastReadTimedOut() const { return impl_->readTimedOut.load(); }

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

void CSSL_Server::SwitchToPlain() {
  std::lock_guard config(impl_->configMutex);
  type_.store(0);
}

std::string CSSL_Server::Version() {
  if (type_.load() == 0) return {};
  std::lock_guard session(impl_->sessionMutex);
  if (!impl_->ssl || !impl_->handshakeDone) return {};
  return SSL_get_version(impl_->ssl.get());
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
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const linger lg{1, 10};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);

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

int CSSL_Server::SetDHParamsFile(const char* path) {
  if (type_.load() == 0) return fail(kCsslNotTls);
  if (isEmpty(path) || !impl_->ctx) return fail(kCsslDhParams);
  BioPtr file(BIO_new_file(path, "r"));
  if (!file) {
    ERR_clear_error();
    return fail(kCsslDhParams);
  }
  PkeyPtr params(PEM_read_bio_Parameters(file.get(), nullptr));
  if (!params || !EVP_PKEY_is_a(params.get(), "DH")) {
    ERR_clear_error();
    return fail(kCsslDhParams);
  }
  std::scoped_lock lock(impl_->configMutex, impl_->sessionMutex);
  if (SSL_CTX_set0_tmp_dh_pkey(impl_->ctx.get(), params.get()) != 1) {
    ERR_clear_error();
    return fail(kCsslDhParams);
  }
  (void)params.release();  // the context owns it now
  dhParamsFile_ = path;
  return succeed();
}

// --- CSSL_Client -----------------------------------------------------------------------

CSSL_Client::CSSL_Client(int type) : CSSL(type) {}

CSSL_Client::~CSSL_Client() = default;

std::vector<std::string> CSSL_Client::SessionCipherNames() {
  std::vector<std::string> names;
  if (type_.load() == 0 || !impl_->ctx) return names;
  std::lock_guard config(impl_->configMutex);
  const SslPtr session(SSL_new(impl_->ctx.get()));
  if (!session) return names;
  for (int i = 0;; ++i) {
    const char* name = SSL_get_cipher_list(session.get(), i);
    if (name == nullptr) break;
    names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> ListCiphers(const std::string& list) {
  CSSL_Client client(4);
  if (client.SetContextCipherList(list.c_str()) != 1) return {};
  return client.SessionCipherNames();
}

}  // namespace quorin
