#pragma once
// Socket wrapper with optional TLS. With type 0 bytes pass through unchanged,
// so connection code reads and writes through one interface either way.
//
// Threads: one thread may Read while another Writes on the same object, and a third
// may Close at any time. A TLS object keeps its socket non-blocking; every OpenSSL call
// on the session runs under one short session lock, and waits for the socket happen in
// poll() outside that lock, so a reader waiting for data never holds up a writer.
// Close shuts the socket down (waking a blocked Read or Write) but leaves the
// descriptor open; the destructor closes it once nobody can be polling it any more.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace quorin {

// Last error codes.
enum CsslError : int32_t {
  kCsslOk = 0,
  kCsslNotTls = 128,
  kCsslConnectFailed = 129,
  kCsslConnectHandshake = 130,
  kCsslAcceptInProgress = 132,
  kCsslHandshake = 133,
  kCsslDhParams = 134,
  kCsslPrivateKey = 135,
  kCsslCertificate = 136,
  kCsslCipherList = 137,
  kCsslPassword = 138,
  kCsslVerify = 139,
};

using PasswordCallback = int (*)(char* buf, int size, int rwflag, void* userdata);

inline constexpr int kDefaultHandshakeTimeoutMs = 10000;

class CSSL {
 public:
  // type 0: plain pass-through; 1..5: TLS with the protocol range of that Method.
  explicit CSSL(int type);
  virtual ~CSSL();
  CSSL(const CSSL&) = delete;
  CSSL& operator=(const CSSL&) = delete;

  virtual int SetPrivateKeyFile(const char* path);
  virtual int SetCertificateFile(const char* path);
  virtual int SetContextCipherList(const char* list);
  virtual int SetCipherList(const char* list);
  virtual int ClearCipherList();
  virtual int SetPasswordCallback(PasswordCallback cb);
  virtual int SetPassword(const char* password);
  virtual int GetPassword(char* buf, int capacity);
  virtual int SetVerifyLocations(const char* path);
  virtual int Close();
  virtual int RawSend(const void* data, int length);
  virtual int Read(void* buf, int size);
  virtual int Write(const void* data, int length);
  virtual int ReadLine(char* buf, int size);
  virtual int WriteText(const char* text);

  // Waits, within the read time limit, until a plain socket has bytes for Read (or was
  // closed, which the next Read tells): 1; 0 when the time ran out (LastReadTimedOut),
  // -1 when the wait failed. A TLS session answers 1 at once: its Read waits itself.
  int WaitReadable();
  // Limit for one Read to wait for data, in milliseconds; 0 waits without limit.
  void SetReadTimeout(int ms);
  // True when the last Read returned -1 because its time limit ran out.
  bool LastReadTimedOut() const;

  int32_t LastError() const { return lastError_.load(); }
  int Type() const { return type_.load(); }
  int Socket() const { return socket_; }

 protected:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> type_{0};
  int socket_ = -1;
  std::atomic<int32_t> lastError_{0};

  // Attaches the socket (non-blocking for TLS) and creates the session on it.
  void attachSocket(int socket);
  // Creates the session (SSL_new) when TLS is on and none exists yet.
  bool createSession();
  int32_t fail(int32_t code);
  int succeed();
};

class CSSL_Server : public CSSL {
 public:
  // Wraps a connected socket; type 0 plain, 1..5 TLS with the protocol range of that Method.
  // A negative socket makes an object for checking settings only.
  CSSL_Server(int socket, int type);
  ~CSSL_Server() override;

  // Runs the server side of the TLS handshake. 1 at once for type 0.
  // timeoutMs bounds the whole handshake (a silent or stalled client fails it);
  // 0 or less means the default bound.
  int Handshake(int timeoutMs = kDefaultHandshakeTimeoutMs);
  // Switches to plain pass-through (after a refused handshake).
  void SwitchToPlain();
  // Protocol version text of the session ("TLSv1.3"), empty when none.
  std::string Version();

  virtual std::unique_ptr<CSSL_Server> Accept();
  virtual int SetDHParamsFile(const char* path);

 private:
  std::string dhParamsFile_;
};

// Client side, as far as the monitor needs it: listing what a cipher string selects.
// It never connects.
class CSSL_Client : public CSSL {
 public:
  explicit CSSL_Client(int type);
  ~CSSL_Client() override;

  // Names of the ciphers a session of this context would offer, in preference order.
  std::vector<std::string> SessionCipherNames();
};

// Cipher string from the seven [SSL] values.
std::string BuildCipherList(int minStrength, int maxStrength, int rc4, int des3, int camellia,
                            int chacha20, int aes);

// Names of the ciphers the cipher string selects (TLS 1.x, any version); empty when it
// selects none or is refused.
std::vector<std::string> ListCiphers(const std::string& list);

inline constexpr const char* kDefaultCertificatePassword = "qindralu";
// Stored form -> password (the default when the text is not in the stored form).
std::string DecodeCertificatePassword(std::string_view stored);
// Password -> stored form; empty when the password has more than 22 characters.
std::string EncodeCertificatePassword(std::string_view password);

}  // namespace quorin
