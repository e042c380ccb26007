#pragma once
// The connection to the server: TCP, optionally inside TLS, non-blocking, so one
// poll loop serves it and the device.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quorin::tty {

struct ServerAddress {
  std::string host;
  std::string port = "6000";
};
// "host", "host:port", "[v6 address]:port". False for an empty host or port.
bool ParseServerAddress(const std::string& text, ServerAddress& out);

struct TlsOptions {
  bool enabled = false;
  std::string caFile;    // empty: the system's trusted certificates
  bool insecure = false; // no verification at all (said plainly at every connect)
};

// Results of Read and Write besides a byte count.
inline constexpr long kWouldBlock = -1;
inline constexpr long kFailed = -2;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual int Fd() const = 0;
  // Bytes read, 0 at the end of the stream, kWouldBlock or kFailed.
  virtual long Read(uint8_t* buf, size_t len) = 0;
  // Bytes written (possibly fewer), kWouldBlock or kFailed.
  virtual long Write(const uint8_t* buf, size_t len) = 0;
  // Decrypted bytes waiting inside the transport, which poll cannot see.
  virtual bool HasBuffered() const { return false; }
  // Which poll events the transport waits for besides the caller's wishes
  // (TLS may need to write while reading and the other way round).
  virtual short ExtraEvents() const { return 0; }
  // Ends our half of the stream (TLS close_notify, then TCP FIN).
  virtual void Finish() = 0;
  // What failed last, for the log.
  const std::string& Error() const { return error_; }

 protected:
  std::string error_;
};

// Connects within timeoutMs (name lookup, TCP and the TLS handshake together).
// Null with the reason in error.
std::unique_ptr<Transport> Connect(const ServerAddress& to, const TlsOptions& tls, int timeoutMs,
                                   std::string& error);

}  // namespace quorin::tty
