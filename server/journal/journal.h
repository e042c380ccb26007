#pragma once
// Events and dialed calls to the systemd journal, with one structured field per
// column and a MESSAGE that reads like the text log line.
#include <memory>
#include <mutex>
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

// The journal as the log writes to it. Whether a record goes there follows [LOG]
// "Enable Journal Logging" (-1 missing, 0, 1); missing follows byDefault (on for the
// service under systemd).
class Journal {
 public:
  // writer nullptr: the system journal, opened on the first record.
  explicit Journal(std::unique_ptr<JournalWriter> writer = nullptr, bool byDefault = false)
      : byDefault_(byDefault), writer_(std::move(writer)) {}
  bool Wanted(int setting) const { return setting < 0 ? byDefault_ : setting != 0; }
  // Sends fields when Wanted(setting).
  void Record(int setting, const JournalFields& fields);

 private:
  const bool byDefault_;
  std::mutex mu_;
  std::unique_ptr<JournalWriter> writer_;  // under mu_
};

}  // namespace quorin
