#pragma once
// The modem command watch: while no call is up, the command lines a client types
// toward its modem are followed, and answer and dial commands are checked against
// the pool's rules and phone book. Knows nothing of sockets or ports: the host does
// the writing, logging and loading.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/phonebook/phonebook.h"

namespace quorin {

inline constexpr size_t kCommandLineBufferSize = 32768;
inline constexpr size_t kMaxExaminedLine = 64;
inline constexpr size_t kMaxReplacement = 255;
inline constexpr uint8_t kCarrierDetect = 0x80;

class ModemWatchHost {
 public:
  virtual ~ModemWatchHost() = default;
  virtual bool NoDialIn() = 0;
  virtual bool BlockDialOut() = 0;
  // "Disable Dial Logging": no blocking, no dial events, no dial records.
  virtual bool DialLoggingDisabled() = 0;
  // True when the pool has a phone book and it loaded.
  virtual bool LoadPhoneBook(PhoneBook& out) = 0;
  virtual bool IsNumberAllowed(std::string_view number) = 0;
  // A log event with the connection's own address, host, pool, port and user.
  virtual void LogEvent(std::string_view event, std::string_view phone, std::string_view comment) = 0;
  // The "BLOCKED" dialed record of a refused dial.
  virtual void LogBlockedDial(std::string_view number) = 0;
  virtual void StartDialRecord(std::string_view phone) = 0;
  // Server notice to the client, then the pause that lets it go out.
  virtual void NoticeRefusal(uint32_t code) = 0;
  // Bytes toward the port.
  virtual void WriteToModem(const uint8_t* bytes, size_t len) = 0;
  virtual bool Closing() = 0;
};

struct ModemCheck {
  bool allowed = true;
  size_t erase = 0;         // characters to take back on the modem before the replacement
  std::string replacement;  // empty: no virtual number was replaced
};

// Examines one finished command line (backspaces still in it).
ModemCheck CheckModemCommand(std::string_view line, ModemWatchHost& host);

// The per-connection command line and the walk over the client's bytes.
class ModemCommandWatch {
 public:
  // Writes bytes to the modem through host, examining every line that ends in them.
  // Call only while the modem has no carrier.
  void Write(const uint8_t* bytes, size_t len, ModemWatchHost& host);
  size_t Pending() const { return count_; }

 private:
  void Append(const uint8_t* bytes, size_t len);
  // Only the first kMaxExaminedLine + 1 bytes matter: a longer line is never examined.
  std::string head_;
  size_t count_ = 0;
};

// Whole-number wildcard match: "*" any run, "?" one character, case-sensitive.
bool WildcardMatch(std::string_view pattern, std::string_view number);

// The rules of content (a rules file's bytes, at most the first 9998 looked at):
// true when a rule matches number.
bool RulesAllowNumber(std::string_view content, std::string_view number);

// Reads the rules file afresh. A missing file is created empty (blocking everything);
// one that cannot be opened or read allows. A link, or anything but a regular file, at
// rulesFile is refused and allows as well; newlyRefused (when given) is set when this is
// the path's first refusal since it last opened, so that the caller says it once.
bool IsNumberAllowed(const std::string& rulesFile, std::string_view number,
                     bool* newlyRefused = nullptr);

// "<data folder>/<pool>_dialrules.txt"; empty for a pool name that is no plain file name.
std::string DialRulesPath(const std::string& dataFolder, std::string_view pool);

}  // namespace quorin
