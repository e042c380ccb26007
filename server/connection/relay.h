#pragma once
// The relay: client bytes to the port (through the modem command watch while no call
// is up), port bytes to the client, the flow control between them and the COM-port
// requests of the client. Both sides are served by the relay's event loop; a TLS
// client is read on the connection's thread, and a driver without a loop form is
// waited for on a port thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "server/connection/client_input.h"
#include "server/connection/conn_list.h"
#include "server/connection/dial_watch.h"
#include "server/connection/login_dialogue.h"
#include "server/connection/services.h"
#include "server/connection/timings.h"
#include "server/loop/event_loop.h"
#include "server/metrics/metrics.h"
#include "server/modem/modem.h"
#include "server/serial/serial_drive.h"
#include "server/telnet/comport.h"
#include "server/telnet/telnet.h"

namespace quorin {

class ClientLink;
class ConnectionLog;
class PortLease;

// The bytes a connection relayed and when it last relayed one.
class Traffic {
 public:
  explicit Traffic(const ConnectionClock& clock) : clock_(clock) {}
  void ToPort(size_t n);
  void ToClient(size_t n);
  void Touch();
  void SetPool(std::shared_ptr<metrics::PoolBytes> bytes) { pool_ = std::move(bytes); }
  uint32_t BytesToPort() const { return toPort_.load(); }
  uint32_t BytesToClient() const { return toClient_.load(); }
  // Time of the last relayed byte (file time); the idle clock.
  int64_t LastData() const { return lastData_.load(); }
  void Reset();

 private:
  std::atomic<uint32_t> toPort_{0};
  std::atomic<uint32_t> toClient_{0};
  std::atomic<int64_t> lastData_{0};
  // The pool's byte counters, set before the port's events are served and not after.
  std::shared_ptr<metrics::PoolBytes> pool_;
  const ConnectionClock& clock_;
};

// Why the port's pump stopped.
struct PortEnd {
  bool failed = false;  // an exception: the driver was closed, nothing more to say
  bool lost = false;    // the device itself went
  std::optional<ConnectionEnd> reason;
};

class Relay final : public SerialUpStream, public LineSource {
 public:
  Relay(ClientLink& link, PortLease& lease, ConnectionLog& log, const ConnectionServices& services,
        const std::atomic<bool>& closing)
      : link_(link), lease_(lease), log_(log), services_(services), closing_(closing), input_(link, log),
        dialWatch_(link, lease, log, services, closing), traffic_(*services.clock) {}

  // Start state of a new client.
  void Reset();
  ClientInput& Input() { return input_; }
  Traffic& Counters() { return traffic_; }
  const Traffic& Counters() const { return traffic_; }
  uint8_t LastModemStatus() const { return lastModemStatus_.load(); }
  // The pool's schedule allows this hour (on the connection's clock).
  bool HourAllowed() const;

  // Client side, on the connection thread.
  // One read and its parsing (after resuming a paused client); 0 when the client is gone.
  ReadOutcome ReadOnce(bool timeoutCloses, int& result, bool ready = false);
  int ReadSocket();
  // Applies what the client asked for before the port opened.
  void ApplyPending();
  // From here on client data goes to the port.
  void StartRelaying() { relaying_.store(true); }
  // What the client typed ahead of the relay goes to the port first.
  void SendTypedAhead();
  bool Relaying() const { return relaying_.load(); }
  void StopRelaying() { relaying_.store(false); }
  void ResumeClient();
  // The client's reads served by an event loop until the client goes or the link
  // closes; ended, on a loop thread, is told whether a read failed with an error.
  // False when this client cannot be served so (TLS): the caller reads with ReadSocket.
  bool ServeClientOnLoop(EventLoop& loop, std::function<void(bool error)> ended);

  // Port side, on a port thread: rounds of port events until the port, the hour
  // or the idle time ends the connection.
  PortEnd PumpPort(SerialDrive& driver);
  // The same rounds served by an event loop; ended is told why the port ended, on a
  // loop thread. False when the driver cannot be served so: PumpPort then.
  bool PumpPortOnLoop(EventLoop& loop, const SerialDrivePtr& driver, std::function<void(const PortEnd&)> ended);

  // LineSource
  bool ReadLine(std::string& line, std::chrono::steady_clock::time_point deadline, int readMs) override;
  void Discard() override { pending_.clear(); }
  void SetEcho(bool on) override { input_.SetEcho(on); }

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


 private:
  // Carries out what the client's bytes held: replies and COM-port requests as they
  // were found, then the data. The data path's result.
  int CarryOutInput();
  // After a round of port events: false when the port, the hour or the idle time
  // ends the connection (end says which).
  bool AfterRound(int rc, PortEnd& end);
  void CarryOut(ComPortRequests& requests);
  // Data bytes of the client, without the Telnet framing: to the port write path, or
  // kept for the login dialogue. 1, or the port write path's result.
  int OnClientData(const uint8_t* bytes, size_t len);
  // Carrier lost: finishes the dial record with the byte counts.
  void FinishDial();
  // Sends one message of the flow gate.
  auto Sender() {
    return [this](std::span<const uint8_t> message) { SendToClient(message); };
  }
  void SendToClient(std::span<const uint8_t> bytes);
  // Data from the client toward the port; the modem command watch hooks in here.
  int WriteToPort(const uint8_t* bytes, size_t len);
  bool GatherOff() const;

  ClientLink& link_;
  PortLease& lease_;
  ConnectionLog& log_;
  const ConnectionServices& services_;
  const std::atomic<bool>& closing_;
  ClientInput input_;
  // The client's readiness, while an event loop serves it.
  class ClientWatch final : public LoopHandler {
   public:
    explicit ClientWatch(Relay& relay) : relay_(relay) {}
    void OnEvents(uint32_t) override { relay_.OnClientReady(); }

   private:
    Relay& relay_;
  };
  void OnClientReady();
  ClientWatch clientWatch_{*this};
  EventLoop* clientLoop_ = nullptr;
  std::function<void(bool error)> clientEnded_;
  ComPortState comPort_;
  FlowGate flow_{suspended};
  std::string pending_;  // client data while no relay runs: the login dialogue's lines
  std::atomic<bool> relaying_{false};
  DialWatch dialWatch_;  // while the modem has no carrier
  Traffic traffic_;
  std::atomic<uint8_t> lastModemStatus_{0};
};

}  // namespace quorin
