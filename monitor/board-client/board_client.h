#pragma once
// The monitor's side of the status board and of the control requests: one poll
// drains every new board message and turns it into a call of the listener; the
// silence counter and the quiet flag tell when the server is gone. Requests go
// through the control values (common/control).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/board/status_board.h"
#include "monitor/model/model.h"

namespace quorin::monitor {

inline constexpr int kMaxConnections = 4096;
inline constexpr int kSilentPolls = 120;  // 120 polls of 250 ms: 30 s without the server
inline constexpr char kCannotConnect[] = "Cannot connect to the Quorin Server Service";
// The server posts every second while it runs: 20 polls (5 s) of silence mean it does not.
inline constexpr int kStatePolls = 20;

// What the board says of the server, for the window and the tray.
enum class ServerStatus {
  kUnknown,       // the board is open but has said nothing yet
  kRunning,       // it spoke within the last seconds
  kStopped,       // it said it stops, or it has no board at all
  kNotReachable,  // its board is silent, or cannot be read
};
// "running", "stopped", "not reachable"; "..." while unknown.
const char* ServerStatusText(ServerStatus s);

// The board the server publishes, opened when it appears.
std::unique_ptr<board::Reader> OpenServerBoard();

struct EventFields {
  std::array<std::string, 8> f;  // IP, system, pool, port, event, users, phone, comment
};

class BoardListener {
 public:
  virtual ~BoardListener() = default;
  virtual void OnEvent(const EventFields& e) = 0;              // only while logging
  virtual void OnConnections(const std::vector<Connection>& table) = 0;
  virtual void OnDialed(const std::array<std::string, 10>& fields) = 0;  // viewer order
  virtual void OnExitRequested() = 0;                          // control code 4
  virtual bool LogEnabled() const = 0;                         // "Enable Log"
  virtual void OnServerStatus(ServerStatus) {}                 // when it changes
};

// The connection table of a type 2 message, at most 4096 records; false when it is none.
bool ParseConnections(const board::Message& msg, std::vector<Connection>& out);

class BoardClient {
 public:
  BoardClient(std::unique_ptr<board::Reader> reader, BoardListener& listener);
  // True when at least one message was handled.
  bool Poll();
  const std::vector<Connection>& Connections() const { return connections_; }
  bool Quiet() const { return quiet_; }
  int Silence() const { return silence_; }
  ServerStatus Status() const { return status_; }

 private:
  void handle(const board::Message& msg);
  void heard();
  void updateStatus(bool opened, int openError);

  std::unique_ptr<board::Reader> reader_;
  BoardListener& listener_;
  std::vector<Connection> connections_;
  int silence_ = 0;
  bool quiet_ = false;
  int sinceHeard_ = 0;     // polls since the last message
  bool saidStop_ = false;  // the last state message was a stop
  ServerStatus status_ = ServerStatus::kUnknown;
};

}  // namespace quorin::monitor
