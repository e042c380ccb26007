#pragma once
// PSProto1: one client connection from accept to close. It owns the socket
// (through its CSSL_Server), the Telnet and COM-port state, the port driver and
// the port thread, and relays bytes between client and port.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "common/config/pool.h"
#include "common/tls/cssl.h"
#include "server/config/settings.h"
#include "server/connection/bounded_thread.h"
#include "server/connection/conn_list.h"
#include "server/connection/connection_record.h"
#include "server/connection/host_name.h"
#include "server/metrics/metrics.h"
#include "server/modem/modem.h"
#include "server/serial/serial_drive.h"
#include "server/telnet/comport.h"
#include "server/telnet/telnet.h"

namespace quorin {

class PortAuth;

// Waits of a connection. Tests shorten them; the server keeps the defaults.
struct ConnectionTimings {
  int loginReadMs = 30000;      // silence allowed per read of the login dialogue
  int loginTotalMs = 90000;     // the whole login dialogue, all attempts
  int eventWaitMs = 10000;      // one round of port events
  int noticePauseMs = 300;      // after the server notice of a refusal
  int tlsRefusalPauseMs = 500;  // after "Server Requires SSL..."
  int handshakeMs = 10000;      // whole TLS handshake
  int endNoticeMs = 5000;       // for the notice of an ended connection to go out
  int detectReads = kTelnetDetectReads;
  int detectReadMs = 1;
};
ConnectionTimings GetConnectionTimings();
void SetConnectionTimingsForTest(const ConnectionTimings& t);

// The connection object made for every accepted socket.
std::shared_ptr<TcpProtocol> CreatePSProto1(int socket);

// Remote-access takeover of ports has no counterpart here: nothing is loaded and
// no port was ever held for incoming calls.
void LoadRemoteAccess();
int RemoteAccessPort(const std::string& portName, bool allowIncoming, bool queryOnly);

class PSProto1 final : public TcpProtocol, public SerialUpStream {
 public:
  explicit PSProto1(int socket);
  ~PSProto1() override;
  PSProto1(const PSProto1&) = delete;
  PSProto1& operator=(const PSProto1&) = delete;

  // TcpProtocol
  void Begin(int32_t id, int64_t startTime) override;
  int Run(PortAuth* auth) override;
  void EndWithReason(ConnectionEnd reason) override;
  int32_t Id() const override { return record_.Id(); }
  PublishedConnection Published() const override;

  // SerialUpStream
  int OnReceive(uint32_t count, const uint8_t* bytes) override;
  int OnBreak() override { return 1; }
  int OnLineError(uint32_t) override { return 1; }
  int OnEventChar() override { return 1; }
  int OnTransmitEmpty() override { return 1; }
  bool WantsTransmitEmpty() const override { return false; }
  int OnWriteQueued() override { return 1; }
  int OnModemStatus(uint32_t changedEvents, uint32_t status) override;
  int FlowControl(FlowEvent kind) override;

  // Data bytes of the client, without the Telnet framing: to the port write path,
  // or to the login line buffer. 1, or the port write path's result.
  int OnClientData(const uint8_t* bytes, size_t len);
  // The client agreed to COM-PORT-OPTION.
  bool ComPortOptionAgreed() const { return telnet_.comPortOption.load() != 0; }
  // The client's pool request: takes its pool and port; a kPoolResult code.
  uint8_t AnswerPoolRequest(const PoolAsk& ask);
  // Carrier lost: finishes the dial record with the byte counts.
  void FinishDial();

  // Takes pool n's record and remembers n; false when the pool does not exist.
  bool AdoptPool(int n);
  // Points the connection at pool n's round-robin cursor (a cursor above 256 is reset to 1).
  void UsePoolCursor(int n);
  void SetChosenPortName(const std::string& name);
  // Opens the named port if it stands in the connection's pool.
  bool OpenNamedPort(const std::string& name);
  // Takes and opens a port of the connection's pool; its name, empty when none.
  std::string ChoosePort();
  // Creates the driver for the port and logs OPEN. True when the port opened.
  bool OpenPort(const std::string& name);
  // Data from the client toward the port; the modem command watch hooks in here.
  int WriteToPort(const uint8_t* bytes, size_t len);
  // WriteToPort while the modem has no carrier: through the modem command watch.
  void WriteWatched(const uint8_t* bytes, size_t len);
  // One read from the client and its parsing; 0 when the client is gone.
  int ReadSocket();
  // Sends bytes whole under the send lock. False when the transport failed.
  bool SendText(const void* bytes, size_t len);
  void SendText(std::string_view text) { SendText(text.data(), text.size()); }
  void SendBytes(std::span<const uint8_t> bytes) { SendText(bytes.data(), bytes.size()); }
  void SendNotice(uint32_t code);
  // SendNotice that gives up on a client that does not take it within endNoticeMs:
  // the socket is shut down, which also frees any other writer stuck on that client.
  void SendNoticeOrClose(uint32_t code);
  // Copies a freshly resolved host name into place and republishes the list.
  void UpdateHostName();
  // On the connection thread, once: waits for a lookup still running, up to the
  // short wait counted from its start.
  void AwaitQuickName();
  uint8_t LastModemStatus() const { return lastModemStatus_.load(); }
  bool TelnetClient() const { return telnet_.telnetClient.load() != 0; }
  uint32_t BytesToPort() const { return bytesToPort_.load(); }
  uint32_t BytesToClient() const { return bytesToClient_.load(); }
  // Time of the last relayed byte (file time); the idle clock.
  int64_t LastData() const { return lastData_.load(); }

 private:
  enum class ReadOutcome { kData, kTimedOut, kClosed };
  // How a connection is turned away before its relay starts.
  struct Refusal {
    std::string_view comment;        // of the FAIL record
    std::string_view text;           // what the client is shown
    bool clearText = false;          // sent past TLS, before the record
    std::optional<uint32_t> notice;  // server notice after the text
    int pauseMs = 0;                 // for text and notice to go out
    bool requestedNames = false;     // the record names the pool and port asked for
  };

  ReadOutcome ReadOnce(bool timeoutCloses, int& result);
  // Parses the input buffer and carries out what it held (protocol_events.cpp):
  // replies and COM-port requests as found, then the data. The data path's result.
  int ParseInput();
  void CarryOut(ComPortRequests& requests);
  // Sends one message for the flow gate.
  auto Sender() {
    return [this](std::span<const uint8_t> message) { SendBytes(message); };
  }
  void WarnInputFull();
  int ReadLine(std::string& line);
  void DrainInput();
  void Refuse(const Refusal& r);
  // The pool a refusal counts under: the connection's configured pool.
  void CountRefusal(metrics::Refusal why);
  // The first reason given wins; a connection without one ended by its client (or was
  // refused, when its relay never started).
  void NoteEnd(metrics::EndReason why);
  void CountEnd();
  // Failed-login throttling (login_throttle.cpp).
  bool RefuseIfThrottled();
  bool NoteFailedLogin();
  bool SetupTls();
  bool RunLogin(const std::string& poolName);
  int CheckCredentials(const std::string& login, const std::string& password);
  void PortThread(const SerialDrivePtr& driver);
  void EndForLostPort(const SerialDrivePtr& driver);
  // Explains a failure of the port in the log, once per connection.
  void LogPortError(const std::string& what, int err);
  void EndTransport(uint32_t noticeCode);
  bool ClientGone();
  bool HourAllowed() const;
  // Log records carry the freshest host name the lookup has found.
  void Log(std::string_view event, std::string_view comment);
  void LogAs(std::string_view event, std::string_view users, std::string_view comment,
             std::string_view pool, std::string_view port);
  // Records without taking a new host name (nothing is republished), for the destructor.
  void Record(std::string_view event, std::string_view comment);
  void Record(std::string_view event, std::string_view users, std::string_view comment,
              std::string_view pool, std::string_view port);
  std::shared_ptr<CSSL_Server> Tls() const;
  // Sends bytes whole through the transport, in chunks it takes; the caller holds sendMu_.
  bool WriteWhole(const uint8_t* bytes, size_t len);
  void SetReadTimeout(int ms);
  void Pause(int ms);
  std::shared_ptr<PSProto1> Self();
  void ClosePath(bool logClose);
  void RunSteps(PortAuth* auth);

  // Socket: owned here until the CSSL_Server takes it over.
  const int socket_;
  bool ownsSocket_ = true;
  mutable std::mutex tlsMu_;
  std::shared_ptr<CSSL_Server> tls_;
  std::shared_ptr<const TlsSettings> tlsSettings_;

  // What other threads read of the connection.
  ConnectionRecord record_;
  std::atomic<bool> closing_{false};

  HostNameResolver resolver_;
  std::thread::id runThread_;  // the connection thread, the one that waits for the lookup
  bool nameAwaited_ = false;   // connection thread only
  std::chrono::steady_clock::time_point lookupStart_{};

  // Pool: the connection's own copy of its record (large, so on the heap).
  std::unique_ptr<PoolRecord> pool_ = std::make_unique<PoolRecord>();
  int poolNumber_ = 1;
  std::atomic<int32_t>* cursor_ = nullptr;
  bool refused_ = false;
  bool portFound_ = false;
  bool invalidPool_ = false;
  bool portBorrowed_ = false;
  std::string portInUse_;

  const ConnectionTimings timings_ = GetConnectionTimings();

  // Port
  SerialDrivePtr driver_;
  std::atomic<const void*> driverId_{nullptr};  // identifies the port's dial record
  PortSettings openSettings_{};
  uint32_t openModemStatus_ = 0;
  BoundedThread portThread_;
  std::atomic<bool> portErrorLogged_{false};

  // Metrics: the pool's byte counters, set before the port thread starts and not after.
  std::shared_ptr<metrics::PoolBytes> poolBytes_;
  std::atomic<int> endReason_{-1};
  std::atomic<bool> endCounted_{false};
  std::atomic<bool> relayStarted_{false};

  // Relay
  std::mutex sendMu_;
  std::vector<uint8_t> sendBuf_;  // doubled port data, built under sendMu_
  TelnetState telnet_;
  TelnetEvents telnetEvents_;  // connection thread only
  ComPortState comPort_;
  FlowGate flow_{suspended};
  // Not cleared: only its first inputCount_ bytes are ever read, and untouched pages
  // cost nothing while a connection is refused.
  std::unique_ptr<uint8_t[]> input_ = std::make_unique_for_overwrite<uint8_t[]>(kTelnetInputBufferSize);
  uint32_t inputCount_ = 0;
  bool fullWarned_ = false;
  std::string loginLine_;
  std::chrono::steady_clock::time_point loginDeadline_{};
  std::atomic<bool> loginPhase_{true};
  std::atomic<bool> echo_{false};
  std::atomic<bool> socketClosed_{true};
  std::atomic<bool> clientSendFailed_{false};
  std::atomic<uint32_t> bytesToPort_{0};
  std::atomic<uint32_t> bytesToClient_{0};
  std::atomic<uint8_t> lastModemStatus_{0};
  std::atomic<int64_t> lastSocket_{0};
  std::atomic<int64_t> lastData_{0};
  ModemCommandWatch commandWatch_;  // network thread only
};

}  // namespace quorin
