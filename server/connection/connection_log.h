#pragma once
// Who a connection is, for the board and the log: its published texts, the reverse
// lookup of its host name, and the records it writes with them.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "server/connection/connection_record.h"
#include "server/connection/host_name.h"

namespace quorin {

namespace board {
class Board;
}

class ConnectionLog {
 public:
  // board: where the connection list is republished when a name comes in (none: nowhere).
  explicit ConnectionLog(board::Board* board) : board_(board) {}

  ConnectionFields Fields() const { return record_.Snapshot(); }
  ConnectionRecord& Record() { return record_; }
  const ConnectionRecord& Record() const { return record_; }

  // Reads the client's address and starts the lookup of its name; the calling thread
  // is the one that waits for a quick answer.
  void StartLookup(int socket);
  // Copies a freshly resolved host name into place and republishes the list. On the
  // connection thread the first call waits for a lookup still running, up to the
  // short wait counted from its start.
  void UpdateHostName();
  // Waits up to ms for the lookup thread, then lets it go.
  void ReleaseLookup(int ms) { resolver_.Release(ms); }

  // Records carry the freshest host name the lookup has found.
  void Log(std::string_view event, std::string_view comment);
  void LogAs(std::string_view event, std::string_view users, std::string_view comment,
             std::string_view pool, std::string_view port);
  // A record with the connection's own fields and a phone number.
  void LogPhone(std::string_view event, std::string_view phone, std::string_view comment);
  // Records without taking a new host name (nothing is republished), for the destructor.
  void Write(std::string_view event, std::string_view comment);

 private:
  void AwaitQuickName();
  void Write(std::string_view event, std::string_view users, std::string_view comment,
             std::string_view pool, std::string_view port);

  board::Board* const board_;
  ConnectionRecord record_;
  HostNameResolver resolver_;
  std::thread::id lookupThread_;  // the connection thread, the one that waits for the lookup
  bool nameAwaited_ = false;      // connection thread only
  std::chrono::steady_clock::time_point lookupStart_{};
};

}  // namespace quorin
