/*
 * Turns event and call records into lists of key and value fields and hands them to the systemd
 * journal. The two builders shorten the values and join the main ones into a tabbed MESSAGE;
 * Journal::Record then passes the list to its writer, creating the system one if none is set. One
 * writer goes through libsystemd, the other sends FormatNativeJournal's bytes to a Unix datagram
 * socket. Both report failure as false, which Record ignores.
 */
#include "server/journal/journal.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/dynlib/dynlib.h"

namespace quorin {
namespace {

// Journal values are not cut to the 99 characters of the board; only kept sane.
constexpr size_t kMaxValue = 4096;

// Counts bytes: a value of 5000 keeps its first 4096, a shorter one stays whole. The result is a
// copy, so the fields don't depend on the caller's views.
std::string cut(std::string_view v) { return std::string(v.substr(0, kMaxValue)); }

// Syslog levels: errors, refusals and failures stand out in journalctl -p.
std::string priorityOf(std::string_view event) {
  // A lower number is more severe: 3 is error, 4 warning, 6 informational. The match is exact and
  // case-sensitive; other events get 6.
  if (event == "ERROR") return "3";
  if (event == "FAIL" || event == "REFUSED") return "4";
  return "6";
}

std::string tabbed(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '\t';
    out.append(p);
  }
  return out;
}

class SystemWriter : public JournalWriter {
 public:
  bool Write(const JournalFields& fields) override {
    static DynamicLibrary library(QUORIN_SYSTEMD_SONAME);
    // decltype takes only the function's type from the header, so this code calls it solely
    // through the pointer looked up at run time.
    static decltype(&::sd_journal_sendv) sendv = nullptr;
    if (!library.Load({Slot("sd_journal_sendv", sendv)})) {
      // Said once: the records still reach the log files.
      static std::once_flag told;
      std::call_once(told, [] { std::fprintf(stderr, "QuorinSvc: no journal: %s\n", library.Error().c_str()); });
      return false;
    }
    std::vector<std::string> lines;
    lines.reserve(fields.size());
    for (const auto& [k, v] : fields) lines.push_back(k + "=" + v);
    std::vector<iovec> iov(lines.size());
    // The entries point into the strings in lines, which must stay alive and unchanged until sendv
    // returns.
    for (size_t i = 0; i < lines.size(); ++i) iov[i] = {lines[i].data(), lines[i].size()};
    return sendv(iov.data(), static_cast<int>(iov.size())) == 0;
  }
};

class SocketWriter : public JournalWriter {
 public:
  explicit SocketWriter(std::string path) : path_(std::move(path)) {}
  bool Write(const JournalFields& fields) override {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Keeps room for the terminating zero that the zeroed struct supplies: with Linux's 108-byte
    // sun_path, 107 characters fit and 108 are refused.
    if (path_.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::string bytes = FormatNativeJournal(fields);
    // A full receiver makes the send fail at once instead of holding up the logging thread. A
    // datagram goes whole or not at all.
    ssize_t n = sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a),
                       sizeof a);
    close(fd);
    return n == static_cast<ssize_t>(bytes.size());
  }

 private:
  std::string path_;
};

}  // namespace

JournalFields EventJournalFields(std::string_view ip, std::string_view system, std::string_view pool,
                                 std::string_view port, std::string_view event, std::string_view users,
                                 std::string_view phone, std::string_view comment) {
  // MESSAGE is cut after joining, so a long comment may lose its tail there while COMMENT still
  // holds up to 4096 bytes of it.
  JournalFields f = {
      {"MESSAGE", cut(tabbed({system, ip, port, pool, event, users, phone, comment}))},
      {"PRIORITY", priorityOf(event)},
      {"SYSLOG_IDENTIFIER", "QuorinSvc"},
      {"EVENT", cut(event)},
      {"POOL", cut(pool)},
      {"PORT", cut(port)},
      {"HOST", cut(system)},
      {"ADDRESS", cut(ip)},
      {"USER", cut(users)},
      {"COMMENT", cut(comment)},
  };
  if (!phone.empty()) f.emplace_back("PHONE", cut(phone));
  return f;
}

JournalFields DialedJournalFields(std::string_view duration, std::string_view phone,
                                  std::string_view users, std::string_view system, std::string_view ip,
                                  std::string_view port, std::string_view pool,
                                  std::optional<std::string_view> bsent,
                                  std::optional<std::string_view> brecive) {
  std::string message = tabbed({duration, phone, users, system, ip, port, pool});
  // An absent count adds no tab, so MESSAGE has no empty column for it.
  if (bsent) message += "\t" + std::string(*bsent);
  if (brecive) message += "\t" + std::string(*brecive);
  JournalFields f = {
      {"MESSAGE", cut(message)},
      {"PRIORITY", "6"},
      {"SYSLOG_IDENTIFIER", "QuorinSvc"},
      {"EVENT", "DIALED"},
      {"POOL", cut(pool)},
      {"PORT", cut(port)},
      {"HOST", cut(system)},
      {"ADDRESS", cut(ip)},
      {"USER", cut(users)},
      {"PHONE", cut(phone)},
      {"DURATION", cut(duration)},
  };
  // A blocked number carries no byte counts.
  if (bsent) f.emplace_back("BYTES_SENT", cut(*bsent));
  if (brecive) f.emplace_back("BYTES_RECEIVED", cut(*brecive));
  return f;
}

std::string FormatNativeJournal(const JournalFields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    out += k;
    // A newline would end a plain KEY=value field early, so such values go out with their length
    // in front.
    if (v.find('\n') == std::string::npos) {
      out += '=';
      out += v;
    } else {
      out += '\n';
      uint64_t n = v.size();
      // Eight bytes, lowest first, whatever the machine's byte order: a 300-byte value (0x012C)
      // gives 2C 01 and six zeros.
      for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
      out += v;
    }
    out += '\n';
  }
  return out;
}

std::unique_ptr<JournalWriter> SystemJournalWriter() { return std::make_unique<SystemWriter>(); }
std::unique_ptr<JournalWriter> SocketJournalWriter(std::string path) {
  return std::make_unique<SocketWriter>(std::move(path));
}

void Journal::Record(int setting, const JournalFields& fields) {
  if (!Wanted(setting)) return;
  // Covers both the creation of the writer and the send, so threads sharing this Journal write one
  // at a time.
  std::lock_guard lk(mu_);
  if (!writer_) writer_ = SystemJournalWriter();
  writer_->Write(fields);  // a journal that is away costs the record nothing else
}

}  // namespace quorin
