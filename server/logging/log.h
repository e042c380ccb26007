#pragma once
// The one way events and dialed calls are recorded: text files, ODBC tables (through
// the sink of odbc_sink.h), and the status board.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorin {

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

// Appends "<timestamp>\t<f1>\t...\t<fn>\r\r\n" to folder/file. False when it cannot be opened.
bool AppendLogLine(const std::string& folder, const std::string& file, std::string_view timestamp,
                   std::span<const std::string_view> fields);

// Local time as "YYYY-MM-DD hh:mm:ss".
std::string LogTimestamp();

}  // namespace quorin
