/*
 * Follows a client's typed bytes to each line end, reads the finished line as a command and works
 * out what the modem gets instead of, or along with, it. Cut gathers the open line in head_ and
 * count_ across writes and gives a short enough line to ParseModemCommand. The caller then goes
 * through NeedsPhoneBook and NeedsRulesCheck to DecideModemCommand, and ModemBytes spells out the
 * verdict. The last two stages each search the book through findBookDial, so both must be given
 * the same book.
 */
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "server/modem/modem.h"

namespace quorin {
namespace {

constexpr uint8_t kBackspace = 8;

// Character at i counted back from pos; '\0' before the start of the text.
char before(std::string_view s, size_t pos, size_t back) { return pos >= back ? s[pos - back] : '\0'; }

// pos must not lie past the end of s, where compare throws; a tail shorter than what just compares
// unequal.
bool startsAt(std::string_view s, size_t pos, std::string_view what) {
  return s.compare(pos, what.size(), what) == 0;
}

// A "D" that belongs to another command: &D, #xD, +xD, and the caller-ID commands
// +FLID / +VCID (the first +FLI, or +VCI when there is no +FLI, just before it).
bool dialExcluded(std::string_view s, size_t d) {
  if (before(s, d, 1) == '&') return true;
  if (before(s, d, 2) == '#' || before(s, d, 3) == '#') return true;
  for (size_t back = 1; back <= 3; ++back) {
    if (before(s, d, back) == '+') return true;
  }
  // In "+FLID" the plus stands four characters before the D, out of the loop's reach, so the name
  // itself is looked for: found at 0, 0 + 4 is the D's index.
  size_t id = s.find("+FLI");
  if (id == std::string_view::npos) id = s.find("+VCI");
  return id != std::string_view::npos && id + 4 == d;
}

bool answerCommand(std::string_view body) {
  size_t a = body.find('A');
  if (a != std::string_view::npos) {
    // Only the first A is judged. In "+FCLASS=1" it stands at index 4 with "+FCL" at 0, so it is
    // no answer command, and the S0= test below still runs.
    bool other = before(body, a, 3) == '+' || before(body, a, 2) == '+' ||
                 before(body, a, 1) == '&' || before(body, a, 1) == '\\' ||
                 (a >= 4 && startsAt(body, a - 4, "+FCL")) ||
                 body.find("+FLID=") != std::string_view::npos;
    if (!other) return true;
  }
  size_t s0 = body.find("S0=");
  if (s0 == std::string_view::npos) return false;
  // The register value as a decimal number; no digits at all counts as 1.
  size_t p = s0 + 3;
  if (p >= body.size() || body[p] < '0' || body[p] > '9') return true;
  // One nonzero digit settles it, so no number is built that could overflow: "S0=00" is false,
  // "S0=010" is true.
  for (; p < body.size() && body[p] >= '0' && body[p] <= '9'; ++p) {
    if (body[p] != '0') return true;
  }
  return false;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Refused before any lookup: an answer command in a pool that takes no calls.
bool answerRefused(const ModemCommand& c, const ModemPolicy& p) {
  return !p.dialLoggingDisabled && p.noDialIn && c.answers;
}

// A virtual number of the book found in the dial text: what replaces it and what is dialed.
struct BookDial {
  size_t erase = 0;
  std::string replacement;
  std::string phone;
};

std::optional<BookDial> findBookDial(const ModemCommand& c, const PhoneBook* book) {
  if (!book || !c.dialText) return std::nullopt;
  const std::string_view rest = *c.dialText;
  const PhoneBookEntry* best = nullptr;
  size_t bestAt = 0;
  for (const PhoneBookEntry& e : *book) {
    // The longest ID found wins, and the earlier entry wins a tie: with "12" and "123" in the
    // book, "9123" takes "123".
    if (best && e.virtualId.size() <= best->virtualId.size()) continue;
    size_t pos = rest.find(e.virtualId);
    if (e.virtualId.empty() || pos == std::string_view::npos) continue;
    best = &e;
    bestAt = pos;
  }
  if (!best) return std::nullopt;
  BookDial dial;
  dial.replacement = best->realNumber;
  // Done before the typed tail is added, so a P typed after the ID stays a P.
  std::replace(dial.replacement.begin(), dial.replacement.end(), 'P', ',');
  dial.replacement += rest.substr(bestAt + best->virtualId.size());
  // Too long a replacement counts as no book number at all, and the line is then judged as an
  // ordinary dial.
  if (dial.replacement.size() > kMaxReplacement) return std::nullopt;
  // For "9123#5" with ID "123" and real number "555", bestAt is 1: erase is 5, replacement "555#5"
  // and phone "9555#5".
  dial.erase = rest.size() - bestAt;
  // Only the ID's part of the dial text is taken back; what precedes it stays as typed.
  dial.phone = std::string(rest.substr(0, bestAt)) + dial.replacement;
  return dial;
}

ModemRecord event(std::string_view name, std::string_view phone, std::string_view comment) {
  return {.kind = ModemRecord::Kind::kEvent, .event = std::string(name), .phone = std::string(phone),
          .comment = std::string(comment)};
}

ModemRecord numberRecord(ModemRecord::Kind kind, std::string_view phone) {
  ModemRecord r;
  r.kind = kind;
  r.phone = phone;
  return r;
}

}  // namespace

ModemCommand ParseModemCommand(std::string_view line) {
  ModemCommand command;
  // Set before any early return and from the raw line, as a refusal takes back this many
  // characters.
  command.length = line.size();
  if (line.size() > kMaxExaminedLine) return command;

  std::string text;
  for (char c : line) {
    if (static_cast<uint8_t>(c) == kBackspace) {
      // A backspace with nothing left to delete is dropped.
      if (!text.empty()) text.pop_back();
    } else {
      text += upper(c);
    }
  }
  // Everything after a NUL is invisible to the modem's own line reader as well.
  text.resize(std::min(text.size(), text.find('\0')));

  // The first "AT" counts wherever it stands; what precedes it is ignored.
  size_t at = text.find("AT");
  if (at == std::string::npos) return command;
  const std::string_view after = std::string_view(text).substr(at + 2);
  for (char c : after) {
    if (c != ' ' && c != '-' && c != ',') command.body += c;
  }
  command.answers = answerCommand(command.body);

  const std::string& body = command.body;
  size_t d = body.find('D');
  if (d == std::string::npos || dialExcluded(body, d)) return command;
  std::string number = body.substr(d + 1);
  if (!number.empty() && (number[0] == 'T' || number[0] == 'P')) number.erase(0, 1);
  command.number = std::move(number);

  // Taken from the text with its separators, since the erase count must match what was typed.
  // "ATDT 9-123" gives number "9123" but dialText "9-123". The D is searched for again because
  // separators shift its index.
  const std::string_view dialText = after.substr(std::min(after.size(), after.find_first_not_of(' ')));
  size_t dd = dialText.find('D');
  if (dd != std::string_view::npos && !dialExcluded(dialText, dd)) {
    size_t restAt = dialText.find_first_not_of("TP ", dd + 1);
    // A bare "ATD" gives an empty text, not none: the line still dials.
    command.dialText = restAt == std::string_view::npos ? std::string() : std::string(dialText.substr(restAt));
  }
  return command;
}

// Holds with dialLoggingDisabled too: a book number is still rewritten then, only without records.
bool NeedsPhoneBook(const ModemCommand& command, const ModemPolicy& policy) {
  return !answerRefused(command, policy) && command.number && command.dialText;
}

// These conditions mirror the refusal branch of DecideModemCommand. Change both together, or a
// dial is refused because nobody was asked for its rules.
bool NeedsRulesCheck(const ModemCommand& command, const ModemPolicy& policy, const PhoneBook* book) {
  return !answerRefused(command, policy) && command.number && !policy.dialLoggingDisabled &&
         policy.blockDialOut && !findBookDial(command, book);
}

ModemVerdict DecideModemCommand(const ModemCommand& command, const ModemPolicy& policy,
                                const PhoneBook* book, std::optional<bool> numberAllowed) {
  ModemVerdict verdict;
  if (answerRefused(command, policy)) {
    verdict.action = ModemAction::kRefuseAnswer;
    verdict.erase = command.length;
    verdict.records.push_back(event("BLOCK", "", "INCOMING (AT" + command.body + ")"));
    return verdict;
  }
  if (!command.number) return verdict;
  const std::string& number = *command.number;
  const bool checksOn = !policy.dialLoggingDisabled;

  if (std::optional<BookDial> dial = findBookDial(command, book)) {
    if (checksOn) {
      verdict.records.push_back(event("VPHONE", dial->phone, number));
      verdict.records.push_back(event("DIAL", dial->phone, ""));
      verdict.records.push_back(numberRecord(ModemRecord::Kind::kDialRecord, dial->phone));
    }
    // With an empty real number and nothing typed after the ID there is nothing to send, so the
    // line passes as typed.
    if (!dial->replacement.empty()) {
      verdict.action = ModemAction::kRewrite;
      verdict.erase = dial->erase;
      verdict.replacement = std::move(dial->replacement);
    }
    return verdict;
  }

  // A book number has returned above and never meets the rules.
  if (checksOn && policy.blockDialOut && !numberAllowed.value_or(false)) {
    verdict.action = ModemAction::kRefuseDial;
    verdict.erase = command.length;
    verdict.records.push_back(event("BLOCK", number, "Phone Number Blocked"));
    verdict.records.push_back(numberRecord(ModemRecord::Kind::kBlockedDial, number));
    return verdict;
  }
  if (checksOn) {
    verdict.records.push_back(numberRecord(ModemRecord::Kind::kDialRecord, number));
    verdict.records.push_back(event("DIAL", number, ""));
  }
  return verdict;
}

std::string ModemVerdict::ModemBytes() const {
  if (action == ModemAction::kPass) return {};
  std::string bytes(erase, static_cast<char>(kBackspace));
  if (action == ModemAction::kRewrite) bytes += replacement;
  return bytes;
}

void ModemCommandWatch::Append(const uint8_t* bytes, size_t len) {
  // The inner min keeps the subtraction from wrapping. With 60 bytes held, 5 more fit; count_
  // still grows by the full len, which is how an overlong line is known.
  size_t room = kMaxExaminedLine + 1 - std::min(head_.size(), kMaxExaminedLine + 1);
  head_.append(reinterpret_cast<const char*>(bytes), std::min(len, room));
  count_ += len;
}

std::vector<ModemPiece> ModemCommandWatch::Cut(const uint8_t* bytes, size_t len) {
  std::vector<ModemPiece> pieces;
  // The whole write is counted, line ends included. At the limit the held start of the line is
  // forgotten, and the first line cut below is parsed from this write alone.
  if (count_ + len >= kCommandLineBufferSize) {
    head_.clear();
    count_ = 0;
  }
  const char* chars = reinterpret_cast<const char*>(bytes);
  auto isEnd = [](uint8_t c) { return c == '\r' || c == '\n'; };
  size_t i = 0;
  while (i < len) {
    size_t end = i;
    while (end < len && !isEnd(bytes[end])) ++end;
    ModemPiece piece;
    piece.text = std::string_view(chars + i, end - i);
    Append(bytes + i, end - i);
    if (end == len) {
      pieces.push_back(piece);
      break;
    }
    // Control bytes and bytes above 127 join the line end, so "\r\n" in one write ends one line,
    // not two. A "\n" that comes in the next write ends an empty line of its own.
    size_t runEnd = end + 1;
    while (runEnd < len && (bytes[runEnd] < 32 || bytes[runEnd] > 127)) ++runEnd;
    piece.end = std::string_view(chars + end, runEnd - end);
    // Up to this count head_ holds the entire line, including parts from earlier writes.
    if (count_ <= kMaxExaminedLine) piece.command = ParseModemCommand(head_);
    head_.clear();
    count_ = 0;
    pieces.push_back(std::move(piece));
    i = runEnd;
  }
  return pieces;
}

}  // namespace quorin
