#pragma once
// The modem command watch: while no call is up, the command lines a client types
// toward its modem are followed, and answer and dial commands are checked against
// the pool's rules and phone book. Knows nothing of sockets, ports or logs: it cuts
// the client's bytes at line ends and returns, for each line, a verdict the
// connection carries out.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/phonebook/phonebook.h"

namespace quorin {

inline constexpr size_t kCommandLineBufferSize = 32768;
inline constexpr size_t kMaxExaminedLine = 64;
inline constexpr size_t kMaxReplacement = 255;
inline constexpr uint8_t kCarrierDetect = 0x80;

// The pool's and the server's switches the watch obeys.
struct ModemPolicy {
  bool noDialIn = false;
  bool blockDialOut = false;
  // "Disable Dial Logging": no blocking, no dial events, no dial records.
  bool dialLoggingDisabled = false;
};

// One finished command line as the modem reads it, before any policy.
struct ModemCommand {
  size_t length = 0;     // the bytes typed, backspaces included: all taken back on a refusal
  std::string body;      // after "AT": upper case, without spaces, dashes and commas
  bool answers = false;  // ATA, or S0= with a value other than 0
  // The number dialed as the rules see it; none when the line does not dial.
  std::optional<std::string> number;
  // The dial text as typed after D, T and P, where a virtual number is looked for;
  // none when the line does not dial.
  std::optional<std::string> dialText;
};

// Parses one finished line (backspaces still in it). A line over kMaxExaminedLine
// bytes is never examined: it parses as no command at all.
ModemCommand ParseModemCommand(std::string_view line);

// A record the connection writes with its own address, host, pool, port and user.
struct ModemRecord {
  enum class Kind {
    kEvent,        // a log event: event, phone, comment
    kBlockedDial,  // the "BLOCKED" dialed record of a refused dial: phone
    kDialRecord,   // the start of a dial record: phone
  };
  Kind kind = Kind::kEvent;
  std::string event;
  std::string phone;
  std::string comment;
  bool operator==(const ModemRecord&) const = default;
};

enum class ModemAction {
  kPass,          // the line goes to the modem as typed
  kRewrite,       // take back `erase` characters, then send `replacement`
  kRefuseAnswer,  // take back the whole line; the client hears "answer refused"
  kRefuseDial,    // take back the whole line; the client hears "number not allowed"
};

struct ModemVerdict {
  ModemAction action = ModemAction::kPass;
  size_t erase = 0;
  std::string replacement;
  std::vector<ModemRecord> records;  // in the order they are written

  bool Refused() const { return action == ModemAction::kRefuseAnswer || action == ModemAction::kRefuseDial; }
  // What goes to the modem, before the line end, to carry the verdict out.
  std::string ModemBytes() const;
};

// The decision takes two lookups the caller makes only when asked, in this order:
// the pool's phone book (NeedsPhoneBook), then the dial rules (NeedsRulesCheck, given
// the book when it loaded, nullptr otherwise).
bool NeedsPhoneBook(const ModemCommand& command, const ModemPolicy& policy);
bool NeedsRulesCheck(const ModemCommand& command, const ModemPolicy& policy, const PhoneBook* book);
// numberAllowed: the rules' answer for *command.number when NeedsRulesCheck asked for
// it; a check that was due and not made refuses.
ModemVerdict DecideModemCommand(const ModemCommand& command, const ModemPolicy& policy,
                                const PhoneBook* book, std::optional<bool> numberAllowed);

// A stretch of a client's write: the bytes before a line end, then the line end with
// the control bytes after it. Views into the bytes given to Cut.
struct ModemPiece {
  std::string_view text;  // may be empty
  std::string_view end;   // empty: the write ended inside a line
  // The line that ended here, when it is short enough to examine.
  std::optional<ModemCommand> command;
};

// The per-connection command line. Call only while the modem has no carrier.
class ModemCommandWatch {
 public:
  // Cuts bytes at their line ends and parses every line that ends in them. The
  // caller writes each piece's text, then (when the line ended) the decided verdict's
  // ModemBytes, then its end, and stops where the connection closes.
  std::vector<ModemPiece> Cut(const uint8_t* bytes, size_t len);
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
