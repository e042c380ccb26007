#pragma once
// Socket wrapper with optional TLS. With type 0 bytes pass through unchanged,
// so connection code reads and writes through one interface either way.
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

class CSSL {
 public:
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

  int32_t LastError() const { return lastError_.load(); }
  int Type() const { return type_; }
  int Socket() const { return socket_; }

 protected:
  // implementation-defined members
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int type_ = 0;
  int socket_ = -1;
  std::atomic<int32_t> lastError_{0};
};

class CSSL_Server : public CSSL {
 public:
  // Wraps a connected socket; type 0 plain, 1..5 TLS with the protocol range of that Method.
  CSSL_Server(int socket, int type);
  ~CSSL_Server() override;

  // Runs the server side of the TLS handshake. 1 at once for type 0.
  // timeoutMs bounds the whole handshake (a silent or stalled client fails it).
  int Handshake(int timeoutMs = 10000);
  // Switches to plain pass-through (after a refused handshake).
  void SwitchToPlain();
  // Protocol version text of the session ("TLSv1.3"), empty when none.
  std::string Version();

  virtual std::unique_ptr<CSSL_Server> Accept();
  virtual int SetDHParamsFile(const char* path);
};

// Cipher string from the seven [SSL] values.
std::string BuildCipherList(int minStrength, int maxStrength, int rc4, int des3, int camellia,
                            int chacha20, int aes);

inline constexpr const char* kDefaultCertificatePassword = "qindralu";
// Stored form -> password (the default when the text is not in the stored form).
std::string DecodeCertificatePassword(std::string_view stored);
// Password -> stored form; empty when the password has more than 22 characters.
std::string EncodeCertificatePassword(std::string_view password);

}  // namespace quorin
