#include <algorithm>
#include <cstdio>

#include "server/modem/modem.h"

namespace quorin {
namespace {

constexpr uint8_t kBackspace = 8;
constexpr uint32_t kNoticeAnswerRefused = 1;
constexpr uint32_t kNoticeNumberNotAllowed = 2;

// Character at i counted back from pos; '\0' before the start of the text.
char before(std::string_view s, size_t pos, size_t back) { return pos >= back ? s[pos - back] : '\0'; }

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
  size_t id = s.find("+FLI");
  if (id == std::string_view::npos) id = s.find("+VCI");
  return id != std::string_view::npos && id + 4 == d;
}

bool answerCommand(std::string_view body) {
  size_t a = body.find('A');
  if (a != std::string_view::npos) {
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
  for (; p < body.size() && body[p] >= '0' && body[p] <= '9'; ++p) {
    if (body[p] != '0') return true;
  }
  return false;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

ModemCheck CheckModemCommand(std::string_view line, ModemWatchHost& host) {
  ModemCheck result;
  if (line.size() > kMaxExaminedLine) return result;

  std::string text;
  for (char c : line) {
    if (static_cast<uint8_t>(c) == kBackspace) {
      if (!text.empty()) text.pop_back();
    } else {
      text += upper(c);
    }
  }
  // Everything after a NUL is invisible to the modem's own line reader as well.
  text.resize(std::min(text.size(), text.find('\0')));

  size_t at = text.find("AT");
  if (at == std::string::npos) return result;
  const std::string_view after = std::string_view(text).substr(at + 2);
  std::string body;
  for (char c : after) {
    if (c != ' ' && c != '-' && c != ',') body += c;
  }
  std::string_view dialText = after.substr(std::min(after.size(), after.find_first_not_of(' ')));

  const bool checksOn = !host.DialLoggingDisabled();
  if (checksOn && host.NoDialIn() && answerCommand(body)) {
    host.LogEvent("BLOCK", "", "INCOMING (AT" + body + ")");
    host.NoticeRefusal(kNoticeAnswerRefused);
    result.allowed = false;
    return result;
  }

  size_t d = body.find('D');
  if (d == std::string::npos || dialExcluded(body, d)) return result;
  std::string number = body.substr(d + 1);
  if (!number.empty() && (number[0] == 'T' || number[0] == 'P')) number.erase(0, 1);

  PhoneBook book;
  size_t dd = dialText.find('D');
  if (dd != std::string_view::npos && !dialExcluded(dialText, dd) && host.LoadPhoneBook(book)) {
    size_t restAt = dialText.find_first_not_of("TP ", dd + 1);
    std::string_view rest = restAt == std::string_view::npos ? std::string_view() : dialText.substr(restAt);
    const PhoneBookEntry* best = nullptr;
    size_t bestAt = 0;
    for (const PhoneBookEntry& e : book) {
      if (best && e.virtualId.size() <= best->virtualId.size()) continue;
      size_t pos = rest.find(e.virtualId);
      if (e.virtualId.empty() || pos == std::string_view::npos) continue;
      best = &e;
      bestAt = pos;
    }
    if (best) {
      std::string replacement = best->realNumber;
      std::replace(replacement.begin(), replacement.end(), 'P', ',');
      replacement += rest.substr(bestAt + best->virtualId.size());
      if (replacement.size() <= kMaxReplacement) {
        const std::string phone = std::string(rest.substr(0, bestAt)) + replacement;
        if (checksOn) {
          host.LogEvent("VPHONE", phone, number);
          host.LogEvent("DIAL", phone, "");
          host.StartDialRecord(phone);
        }
        result.erase = rest.size() - bestAt;
        result.replacement = std::move(replacement);
        return result;
      }
    }
  }

  if (checksOn && host.BlockDialOut() && !host.IsNumberAllowed(number)) {
    host.LogEvent("BLOCK", number, "Phone Number Blocked");
    host.LogBlockedDial(number);
    host.NoticeRefusal(kNoticeNumberNotAllowed);
    result.allowed = false;
    return result;
  }
  if (checksOn) {
    host.StartDialRecord(number);
    host.LogEvent("DIAL", number, "");
  }
  return result;
}

void ModemCommandWatch::Append(const uint8_t* bytes, size_t len) {
  size_t room = kMaxExaminedLine + 1 - std::min(head_.size(), kMaxExaminedLine + 1);
  head_.append(reinterpret_cast<const char*>(bytes), std::min(len, room));
  count_ += len;
}

void ModemCommandWatch::Write(const uint8_t* bytes, size_t len, ModemWatchHost& host) {
  if (count_ + len >= kCommandLineBufferSize) {
    head_.clear();
    count_ = 0;
  }
  auto isEnd = [](uint8_t c) { return c == '\r' || c == '\n'; };
  size_t i = 0;
  while (i < len) {
    size_t end = i;
    while (end < len && !isEnd(bytes[end])) ++end;
    if (end > i) {
      Append(bytes + i, end - i);
      host.WriteToModem(bytes + i, end - i);
      if (host.Closing()) return;
    }
    if (end == len) return;
    size_t runEnd = end + 1;
    while (runEnd < len && (bytes[runEnd] < 32 || bytes[runEnd] > 127)) ++runEnd;

    ModemCheck check;
    if (count_ <= kMaxExaminedLine) check = CheckModemCommand(head_, host);
    std::string undo;
    if (!check.allowed) {
      undo.assign(count_, static_cast<char>(kBackspace));
    } else if (!check.replacement.empty()) {
      undo.assign(check.erase, static_cast<char>(kBackspace));
      undo += check.replacement;
    }
    head_.clear();
    count_ = 0;
    if (!undo.empty()) {
      host.WriteToModem(reinterpret_cast<const uint8_t*>(undo.data()), undo.size());
      if (host.Closing()) return;
    }
    host.WriteToModem(bytes + end, runEnd - end);
    if (host.Closing()) return;
    i = runEnd;
  }
}

}  // namespace quorin
