#pragma once
// PSProto1: one client connection from accept to close. The session runs the
// connection's steps in order and holds its parts: the link to the client, the
// port lease, the relay between them, and what the board and the log know of it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "server/connection/bounded_thread.h"
#include "server/connection/client_link.h"
#include "server/connection/conn_list.h"
#include "server/connection/connection_log.h"
#include "server/connection/port_lease.h"
#include "server/connection/relay.h"
#include "server/connection/services.h"
#include "server/connection/timings.h"
#include "server/metrics/metrics.h"

namespace quorin {

class PortAuth;
class LoginDialogue;

// The connection object made for every accepted socket.
std::shared_ptr<TcpProtocol> CreatePSProto1(int socket, ConnectionServices services);

class PSProto1 final : public TcpProtocol {
 public:
  PSProto1(int socket, ConnectionServices services);
  ~PSProto1() override;
  PSProto1(const PSProto1&) = delete;
  PSProto1& operator=(const PSProto1&) = delete;

  // TcpProtocol
  void Begin(int32_t id, int64_t startTime) override;
  int Run(PortAuth* auth) override;
  void EndWithReason(ConnectionEnd reason) override;
  int32_t Id() const override { return log_.Record().Id(); }
  PublishedConnection Published() const override;

 private:
  // How a connection is turned away before its relay starts.
  struct Refusal {
    std::string_view comment;        // of the FAIL record
    std::string_view text;           // what the client is shown
    bool clearText = false;          // sent past TLS, before the record
    std::optional<uint32_t> notice;  // server notice after the text
    int pauseMs = 0;                 // for text and notice to go out
    bool requestedNames = false;     // the record names the pool and port asked for
  };
  // How the connection ended, counted once: the first reason given wins; a connection
  // without one ended by its client (or was refused, when its relay never started).
  struct EndTally {
    std::atomic<int> reason{-1};
    std::atomic<bool> counted{false};
    std::atomic<bool> relayStarted{false};
  };

  // True when the relay goes on on the relay's loop (the connection ends later).
  bool RunSteps(PortAuth* auth);
  // The TLS wrapper and its certificate; false when the connection was refused.
  bool SetupTls(const TlsSettings& s);
  // The Telnet offer and the wait for its answers; true when the client was taken as raw.
  bool DetectClient();
  // A port of the pool, or the refusal; false when the connection was refused.
  bool TakePort();
  // True when the relay's loop reads the client from here on.
  bool RunRelay(bool hasAuth);
  void ReadFailed();
  // The close path once the loop has ended the client's side.
  void AfterRelay(bool readFailed);
  void StartPortSide();
  void EndFromPort(const PortEnd& end, const SerialDrivePtr& driver);
  void Refuse(const Refusal& r);
  // The pool a refusal counts under: the connection's configured pool.
  void CountRefusal(metrics::Refusal why);
  void NoteEnd(metrics::EndReason why);
  void CountEnd();
  void DrainInput();
  // The notice, giving up on a client that does not take it within endNoticeMs: the
  // socket is shut down, which also frees any other writer stuck on that client.
  void SendNoticeOrClose(uint32_t code);
  void EndTransport(uint32_t noticeCode);
  void ClosePath(bool logClose);
  std::shared_ptr<PSProto1> Self();
  // The connection list on the board again.
  void Publish();

  const ConnectionServices services_;
  const ConnectionTimings& timings_ = services_.timings;
  ConnectionLog log_{services_.board.get()};
  std::atomic<bool> closing_{false};
  ClientLink link_;
  PortLease lease_{log_, *services_.settings, *services_.ports};
  Relay relay_{link_, lease_, log_, services_, closing_};
  BoundedThread portSide_;
  EndTally end_;
};

}  // namespace quorin
