#pragma once
// The monitor's side of the status board and of the control requests: one poll
// drains every new board message and turns it into a call of the listener; the
// silence counter and the quiet flag tell when the server is gone. Requests go
// through the control values, each a one-slot mailbox with a bounded wait.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/model/model.h"

namespace quorin::monitor {

inline constexpr int kMaxConnections = 4096;
inline constexpr int kSilentPolls = 120;  // 120 polls of 250 ms: 30 s without the server
inline constexpr char kCannotConnect[] = "Cannot connect to the Quorin Server Service";

// Where board messages come from: every message published since the last drain,
// oldest first, each a copy of its bytes. False when the board is not open.
class BoardFeed {
 public:
  virtual ~BoardFeed() = default;
  // A drain stops early at a message lost to the ring; the rest comes next time.
  virtual bool Drain(std::vector<std::vector<uint8_t>>& messages) = 0;
};
// The board the server publishes (shared memory), opened when it appears.
std::unique_ptr<BoardFeed> OpenServerBoard();

// The control values the server polls.
enum class ControlValue { kCloseConnectionQuery, kUpdateSettingsQuery };
class ControlChannel {
 public:
  virtual ~ControlChannel() = default;
  // nullopt: missing or not a 4-byte value.
  virtual std::optional<uint32_t> Read(ControlValue v) = 0;
  virtual bool Write(ControlValue v, uint32_t value) = 0;
  virtual void SleepMs(int ms) = 0;
};
std::unique_ptr<ControlChannel> OpenServerControl();

inline constexpr uint32_t kUpdateIdle = 100;
inline constexpr uint32_t kUpdateReload = 300;
inline constexpr uint32_t kUpdateExit = 310;

// Waits up to 400 x 10 ms for the previous close request to be taken, then writes id.
void RequestClose(ControlChannel& ch, uint32_t id);
// Waits up to 200 x 1 ms for the idle value; drops the request when it stays busy.
// True when the code was written.
bool RequestUpdate(ControlChannel& ch, uint32_t code);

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
};

// Parses one board message; false for an unknown or short message.
bool ParseConnections(const std::vector<uint8_t>& msg, std::vector<Connection>& out);

class BoardClient {
 public:
  BoardClient(std::unique_ptr<BoardFeed> feed, BoardListener& listener);
  // True when at least one message was handled.
  bool Poll();
  const std::vector<Connection>& Connections() const { return connections_; }
  bool Quiet() const { return quiet_; }
  int Silence() const { return silence_; }

 private:
  void handle(const std::vector<uint8_t>& msg);
  void heard();

  std::unique_ptr<BoardFeed> feed_;
  BoardListener& listener_;
  std::vector<Connection> connections_;
  int silence_ = 0;
  bool quiet_ = false;
};

}  // namespace quorin::monitor
