// CSSL family: context, settings and the cipher listing (no socket work here).
#include "common/tls/cssl.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "common/tls/cipher_list.h"
#include "common/tls/cssl_internal.h"

namespace quorin {

namespace tls_detail {

// The userdata is the CSSL object that the constructor registered. OpenSSL calls this while a key
// is loading, when the configuration and session locks may be held, so GetPassword must take only
// the password lock.
int passwordTrampoline(char* buf, int size, int, void* userdata) {
  if (userdata == nullptr) return 0;
  return static_cast<CSSL*>(userdata)->GetPassword(buf, size);
}

}  // namespace tls_detail

namespace {

struct ProtoRange {
  int min;
  int max;
};

// Protocol range of each Method (0 leaves the library's own limit). OpenSSL 3 has no
// SSL 3.0, so Method 5 leaves no protocol and every handshake fails.
bool protoRangeFor(int type, ProtoRange* range) {
  switch (type) {
    case 1:
      *range = {0, 0};
      return true;
    case 2:
      *range = {TLS1_2_VERSION, 0};
      return true;
    case 3:
      *range = {TLS1_3_VERSION, 0};
      return true;
    case 4:
      *range = {TLS1_VERSION, 0};
      return true;
    case 5:
      *range = {0, SSL3_VERSION};
      return true;
    default:
      return false;
  }
}

}  // namespace

using namespace tls_detail;

// Every early return leaves impl_->ctx null. The setters that need a context test for that and
// report their own error code, so a failed construction shows up at the first setting rather than
// here.
CSSL::CSSL(int type) : impl_(std::make_unique<Impl>()), type_(type) {
  if (type == 0) return;
  ProtoRange range{};
  if (!protoRangeFor(type, &range)) return;  // unknown Method: every TLS step fails
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  // Held locally until the protocol bounds are accepted, so a refusal frees the context.
  CtxPtr ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return;
  if ((range.min != 0 && SSL_CTX_set_min_proto_version(ctx.get(), range.min) != 1) ||
      (range.max != 0 && SSL_CTX_set_max_proto_version(ctx.get(), range.max) != 1)) {
    ERR_clear_error();
    return;
  }
  // Registered before any session exists, because SSL_new copies the callback and its userdata
  // from the context.
  SSL_CTX_set_default_passwd_cb(ctx.get(), passwordTrampoline);
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), this);
  SSL_CTX_set_timeout(ctx.get(), 5);
  SSL_CTX_flush_sessions(ctx.get(), 5);
  SSL_CTX_set_options(ctx.get(), 0);
  impl_->ctx = std::move(ctx);
  // Kept so that the cipher setters can return to the Method's own bound after an earlier list
  // capped the range at TLS 1.2.
  impl_->maxProto = range.max;
}

// Returns 0 so that a setter can store its error code and report failure in one statement.
int32_t CSSL::fail(int32_t code) {
  lastError_.store(code);
  return 0;
}

int CSSL::succeed() {
  lastError_.store(kCsslOk);
  return 1;
}

// Takes the session lock itself, so the caller must not hold it. A repeated call keeps the
// existing session, which has its own copy of many context settings; later changes may therefore
// have to be made on both.
bool CSSL::createSession() {
  std::lock_guard session(impl_->sessionMutex);
  if (impl_->ssl) return true;
  if (!impl_->ctx) return false;
  impl_->ssl.reset(SSL_new(impl_->ctx.get()));
  return impl_->ssl != nullptr;
}

// Without a session the path is only recorded, so success does not mean that the file exists or
// holds a key. With a session the key is loaded at once, and a refused file leaves the recorded
// path as it was.
int CSSL::SetPrivateKeyFile(const char* path) {
  if (type_.load() == 0) return fail(kCsslNotTls);
  if (isEmpty(path) || !impl_->ctx) return fail(kCsslPrivateKey);
  std::scoped_lock lock(impl_->configMutex, impl_->sessionMutex);
  if (impl_->ssl) {
    // OpenSSL's error queue belongs to the thread and SSL_get_error consults it. Clearing it on
    // both sides keeps old entries out of this call and this call's entries out of later reads and
    // writes.
    ERR_clear_error();
    const int ok = SSL_use_PrivateKey_file(impl_->ssl.get(), path, SSL_FILETYPE_PEM);
    ERR_clear_error();
    if (ok != 1) return fail(kCsslPrivateKey);
  }
  impl_->privateKeyFile = path;
  return succeed();
}

// Follows SetPrivateKeyFile: recorded only when there is no session, otherwise loaded into it
// first.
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
  // A list with "-AES:-AESGCM:" leaves only the ChaCha20 suite; one with "-tls1_3" leaves none,
  // which turns an open upper bound (0) into TLS 1.2.
  const std::string suites = Tls13SuitesFor(list);
  // Without any TLS 1.3 suite, OpenSSL would still pick TLS 1.3 and then fail; cap the
  // range at TLS 1.2 instead (a session keeps the bounds it was made with, so both).
  const int maxProto = suites.empty() && impl_->maxProto == 0 ? TLS1_2_VERSION : impl_->maxProto;
  SSL* ssl = impl_->ssl.get();
  // The chain stops at the first refusal, and the list is recorded only if every step succeeded.
  // An existing session receives the suites and the bound here; a classic list of its own comes
  // from SetCipherList.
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

// Changes the session alone and leaves the context's list untouched. Without a session the text is
// merely recorded.
int CSSL::SetCipherList(const char* list) {
  if (type_.load() == 0) return fail(kCsslNotTls);
  if (isEmpty(list) || !impl_->ctx) return fail(kCsslCipherList);
  std::scoped_lock lock(impl_->configMutex, impl_->sessionMutex);
  if (impl_->ssl) {
    ERR_clear_error();
    const std::string suites = Tls13SuitesFor(list);
    const int maxProto = suites.empty() && impl_->maxProto == 0 ? TLS1_2_VERSION : impl_->maxProto;
    const bool ok = SSL_set_cipher_list(impl_->ssl.get(), list) == 1 &&
                    SSL_set_ciphersuites(impl_->ssl.get(), suites.c_str()) == 1 &&
                    SSL_set_max_proto_version(impl_->ssl.get(), maxProto) == 1;
    ERR_clear_error();
    if (!ok) return fail(kCsslCipherList);
  }
  impl_->cipherList = list;
  return succeed();
}

// Forgets the recorded text only; ciphers already set on the context or session stay in force.
int CSSL::ClearCipherList() {
  if (type_.load() == 0) return fail(kCsslNotTls);
  std::lock_guard lock(impl_->configMutex);
  impl_->cipherList.clear();
  return succeed();
}

int CSSL::SetPasswordCallback(PasswordCallback cb) {
  if (type_.load() == 0) return fail(kCsslNotTls);
  if (!impl_->ctx) return fail(kCsslPassword);
  // Null restores the default callback. The registered userdata is not changed, so a custom
  // callback receives this object's pointer too.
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
  // Wiped before the assignment, which could otherwise free the old buffer with the previous
  // password still in it.
  wipe(impl_->password);
  impl_->password = password;
  impl_->hasPassword = true;
  succeed();
  return impl_->hasPassword ? 1 : 0;
}

// Returns the length without the terminator, or 0 with nothing copied. An 8-character password
// needs a capacity of 9. Capacities below 1 are refused before the cast to size_t, where a
// negative number would turn huge.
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
  // "/etc/tls/ca.pem" gives the folder "/etc/tls/", and a bare "ca.pem" gives ".". Keeping the
  // slash makes "/ca.pem" yield "/" instead of an empty folder.
  const std::size_t slash = file.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : file.substr(0, slash + 1);
  std::scoped_lock lock(impl_->configMutex, impl_->sessionMutex);
  ERR_clear_error();
  const int ok = SSL_CTX_load_verify_locations(impl_->ctx.get(), file.c_str(), folder.c_str());
  ERR_clear_error();
  if (ok != 1) return fail(kCsslVerify);
  impl_->verifyPath = file;
  return succeed();
}

// Reads byte by byte so that nothing after the newline is taken from the stream. The newline is
// kept, and a long line comes in pieces: with size 4, "abcdef\n" arrives as "abc", "def" and "\n".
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
  // Bytes gathered before a close, error or timeout are handed over first. Only a call that got
  // nothing reports 0 for a Read of 0, or -1.
  if (n > 0) return n;
  return last == 0 ? 0 : -1;
}

int CSSL::WriteText(const char* text) {
  if (text == nullptr) return -1;
  return Write(text, static_cast<int>(std::strlen(text)));
}

void CSSL::SetReadTimeout(int ms) { impl_->readTimeoutMs.store(ms < 0 ? 0 : ms); }

bool CSSL::LastReadTimedOut() const { return impl_->readTimedOut.load(); }

// --- CSSL_Server ----------------------------------------------------------------------

void CSSL_Server::SwitchToPlain() {
  std::lock_guard config(impl_->configMutex);
  // Only the type changes; context and session stay allocated. From here on the TLS setters answer
  // kCsslNotTls.
  type_.store(0);
}

std::string CSSL_Server::Version() {
  if (type_.load() == 0) return {};
  std::lock_guard session(impl_->sessionMutex);
  // The version is settled by the handshake, so an unfinished one gives the empty text.
  if (!impl_->ssl || !impl_->handshakeDone) return {};
  return SSL_get_version(impl_->ssl.get());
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
  // PEM parameters can also belong to other key types, such as EC, so the type is checked before
  // the context gets them.
  if (!params || !EVP_PKEY_is_a(params.get(), "DH")) {
    ERR_clear_error();
    return fail(kCsslDhParams);
  }
  std::scoped_lock lock(impl_->configMutex, impl_->sessionMutex);
  // Ownership passes only on success; after a refusal params still frees the key.
  if (SSL_CTX_set0_tmp_dh_pkey(impl_->ctx.get(), params.get()) != 1) {
    ERR_clear_error();
    return fail(kCsslDhParams);
  }
  (void)params.release();  // the context owns it now
  dhParamsFile_ = path;
  return succeed();
}

// --- CSSL_Client ----------------------------------------------------------------------

CSSL_Client::CSSL_Client(int type) : CSSL(type) {}

CSSL_Client::~CSSL_Client() = default;

std::vector<std::string> CSSL_Client::SessionCipherNames() {
  std::vector<std::string> names;
  if (type_.load() == 0 || !impl_->ctx) return names;
  std::lock_guard config(impl_->configMutex);
  // A throwaway session made from the context resolves the cipher order without a socket and
  // without touching impl_->ssl.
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
  // Method 4 starts at TLS 1.0 with no upper bound, so the protocol range itself hides no TLS 1.x
  // cipher.
  CSSL_Client client(4);
  if (client.SetContextCipherList(list.c_str()) != 1) return {};
  return client.SessionCipherNames();
}

}  // namespace quorin
