#pragma once
// Internal to the TLS layer: the state behind CSSL, shared by its portable and its
// platform half.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/tls/cssl.h"

namespace quorin::tls_detail {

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

inline bool isEmpty(const char* text) { return text == nullptr || *text == '\0'; }

inline void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Default password callback: asks the object that owns the context.
int passwordTrampoline(char* buf, int size, int rwflag, void* userdata);

}  // namespace quorin::tls_detail

namespace quorin {

// Locks, always taken in this order: configuration -> write -> read -> session.
// - configuration: setting operations, SwitchToPlain and Close.
// - write / read: one Write and one Read at a time, each held for the whole call, so the
//   records of two writes never interleave. A blocked reader holds only the read lock.
// - session: held only around one non-blocking OpenSSL call on the session. Waiting for
//   the socket happens outside it, so neither direction ever waits for the other.
// - password: a leaf lock of its own, because OpenSSL asks for the password from inside
//   key loading, which already holds the configuration and session locks.
struct CSSL::Impl {
  std::mutex configMutex;
  std::mutex writeMutex;
  std::mutex readMutex;
  std::mutex sessionMutex;
  std::mutex passwordMutex;

  tls_detail::CtxPtr ctx;      // TLS objects only
  int maxProto = 0;            // the Method's upper protocol bound (0: the library's)
  tls_detail::SslPtr ssl;      // guarded by sessionMutex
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

  ~Impl() { tls_detail::wipe(password); }
};

}  // namespace quorin
