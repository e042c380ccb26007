#pragma once
// The one way events and dialed calls are recorded: text files, ODBC tables (through
// the sink of odbc_sink.h), and the status board.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/logging/log_file.h"

namespace quorin {

class Journal;
class OdbcLogSink;
class SettingsStore;
namespace board {
class Board;
}

// One activity record, named field by field. The texts only need to live for the
// call; a field left out is "" (never a null view: the record layouts copy from it).
struct LogRecord {
  std::string_view ip = "";
  std::string_view host = "";  // the client's host name
  std::string_view pool = "";
  std::string_view port = "";
  std::string_view event = "";
  std::string_view user = "";
  std::string_view phone = "";
  std::string_view comment = "";
};

// 64-bit file time: 100 ns units since 1601-01-01 UTC.
using FileTimeClock = std::function<int64_t()>;
// Takes one board record (event or dialed call).
using BoardPost = std::function<void(const void* message, size_t length)>;

// What the log writes to; the host builds them.
struct LogSinks {
  // [LOG] settings and the pool table the files are named after; nullptr: a store of
  // defaults.
  std::shared_ptr<const SettingsStore> settings;
  // Board records go to board, whose data area is boardArea bytes (a record is handed
  // over only when the area holds it four times); empty: the status board itself.
  BoardPost board;
  size_t boardArea = 0;
  // Without board: this status board; nullptr: the installed one.
  std::shared_ptr<board::Board> statusBoard;
  // The clock of the dial records; empty: the system clock.
  FileTimeClock dialClock;
  // Rows while "Enable ODBC Logging" is set; nullptr means no database: every row
  // counts as not stored, so with ASCII logging off the text files of
  // <program folder>/Logs take it.
  std::shared_ptr<OdbcLogSink> odbc;
  // nullptr: the system journal (records go there only when the setting says so).
  std::shared_ptr<Journal> journal;
};

// Events and dialed calls to the text files, the tables, the journal and the board.
class LogWriter {
 public:
  explicit LogWriter(LogSinks sinks = {});
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void Event(const LogRecord& record);
  void DialedCall(std::string_view timestamp, std::string_view duration, std::string_view phone,
                  std::string_view users, std::string_view system, std::string_view ip,
                  std::string_view port, std::string_view pool,
                  std::optional<std::string_view> bsent, std::optional<std::string_view> brecive);
  void StartDial(const void* driver, std::string_view pool, std::string_view users,
                 std::string_view system, std::string_view ip, std::string_view phone,
                 std::string_view port);
  void FinishDial(const void* driver, uint32_t bytesSent, uint32_t bytesReceived);

 private:
  struct DialEntry;
  std::shared_ptr<const SettingsStore> settings() const;
  int64_t dialNow() const;

  const LogSinks sinks_;
  // Lock order: dial list lock, then log lock, then the board's own lock.
  std::recursive_mutex dialMu_;
  std::mutex logMu_;
  std::vector<DialEntry> dials_;  // under dialMu_
  LogFiles files_;
};

// The writer the front door below writes through: the host installs the one it built
// (tests install theirs); until then one of default sinks.
void InstallLog(std::shared_ptr<LogWriter> writer);

// The front door, for every part of the server: LogEvent, LogDialedCall and the dial
// records write through the installed writer.
void LogEvent(const LogRecord& record);

// bsent/brecive absent for a "BLOCKED" record (the line is two fields shorter).
void LogDialedCall(std::string_view timestamp, std::string_view duration, std::string_view phone,
                   std::string_view users, std::string_view system, std::string_view ip,
                   std::string_view port, std::string_view pool,
                   std::optional<std::string_view> bsent, std::optional<std::string_view> brecive);

// driver identifies the port driver (its address); any stable pointer will do.
void StartDialRecord(const void* driver, std::string_view pool, std::string_view users,
                     std::string_view system, std::string_view ip, std::string_view phone,
                     std::string_view port);
void FinishDialRecord(const void* driver, uint32_t bytesSent, uint32_t bytesReceived);


// Local time as "YYYY-MM-DD hh:mm:ss".
std::string LogTimestamp();

}  // namespace quorin
