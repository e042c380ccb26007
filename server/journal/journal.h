#pragma once
// Events and dialed calls to the systemd journal, with one structured field per
// column and a MESSAGE that reads like the text log line.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorin {

using JournalFields = std::vector<std::pair<std::string, std::string>>;

JournalFields EventJournalFields(std::string_view ip, std::string_view system, std::string_view pool,
                                 std::string_view port, std::string_view event, std::string_view users,
                                 std::string_view phone, std::string_view comment);
JournalFields DialedJournalFields(std::string_view duration, std::string_view phone,
                                  std::string_view users, std::string_view system, std::string_view ip,
                                  std::string_view port, std::string_view pool,
                                  std::optional<std::string_view> bsent,
                                  std::optional<std::string_view> brecive);

// The journal's native datagram: "KEY=value\n", or for a value with a newline
// "KEY\n", its length as 64-bit little endian, the value and "\n".
std::string FormatNativeJournal(const JournalFields& fields);

class JournalWriter {
 public:
  virtual ~JournalWriter() = default;
  virtual bool Write(const JournalFields& fields) = 0;
};
// The system journal through libsystemd.
std::unique_ptr<JournalWriter> SystemJournalWriter();
// The native protocol sent to the datagram socket at path.
std::unique_ptr<JournalWriter> SocketJournalWriter(std::string path);

// Whether records go to the journal: setting is [LOG] "Enable Journal Logging"
// (-1 missing, 0, 1); missing follows the default that SetJournalByDefault chose
// (on for the service under systemd).
void SetJournalByDefault(bool on);
bool JournalWanted(int setting);

// Sends fields when JournalWanted(setting); the writer is the system journal unless
// a test installed another (nullptr restores it).
void JournalRecord(int setting, const JournalFields& fields);
void SetJournalWriterForTest(std::unique_ptr<JournalWriter> w);

}  // namespace quorin
