#include "server/logging/log.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "common/log/log_records.h"
#include "common/platform/paths.h"
#include "server/board/board.h"
#include "server/config/settings.h"
#include "common/platform/files.h"
#include "server/journal/journal.h"
#include "server/logging/log_file.h"
#include "server/logging/log_testing.h"
#include "server/logging/odbc_sink.h"

namespace quorin {
namespace {

constexpr int64_t kFileTimeTicksPerSecond = 10'000'000;
// 1601-01-01 to 1970-01-01 in file-time ticks.
constexpr std::string_view kDialed = "Dialed";

// Lock order: dial list lock, then log lock, then the board's own lock.
std::recursive_mutex g_dialMu;
std::mutex g_logMu;

// Seams; guarded by g_hookMu because tests swap them while no writer runs,
// but a writer may read them from any thread.
std::mutex g_hookMu;
FileTimeClock g_clock;
BoardPost g_boardPost;
size_t g_boardAreaForTest = 0;
OdbcLogSinkPtr g_odbcSink;

struct DialEntry {
  const void* driver;
  int64_t start;
  std::string users, system, ip, pool, port, phone;
};
std::vector<DialEntry> g_dials;  // guarded by g_dialMu

int64_t dialNow() {
  FileTimeClock clock;
  {
    std::lock_guard lk(g_hookMu);
    clock = g_clock;
  }
  return clock ? clock() : SystemFileTime();
}

OdbcLogSinkPtr odbcSink() {
  std::lock_guard lk(g_hookMu);
  return g_odbcSink;
}

// A record is handed over only when the board's data area holds it four times.
void postToBoard(const void* record, size_t size) {
  BoardPost post;
  size_t area = 0;
  {
    std::lock_guard lk(g_hookMu);
    post = g_boardPost;
    area = g_boardAreaForTest;
  }
  if (!post) area = board::DataAreaSize();
  if (area < 4 * size) return;
  if (post) {
    post(record, size);
  } else {
    board::PostBoardMessage(record, size);
  }
}

std::shared_ptr<const LogSettings> logSettings() {
  auto s = GetLogSettings();
  if (!s) s = std::make_shared<const LogSettings>();
  return s;
}

std::string logFolder(const LogSettings& s) { return LogFolder(s, ProgramFolder()); }

std::string fallbackFolder() { return DefaultLogFolder(ProgramFolder()); }

// The configured pool an event is filed under: its own pool when that pool is
// configured, the first pool when it names none (or an unknown one) and only one exists.
std::string routedPool(std::string_view pool, int poolCount) {
  if (!pool.empty() && Pools().FindByName(pool) != 0) return std::string(pool);
  if (poolCount == 1) return Pools().Name(1);
  return {};
}

// insert; when that fails create the table and, when that worked, insert once more.
bool storeRow(OdbcLogSink* sink, const LogSettings& s, std::string_view table, LogTableKind kind,
              std::span<const std::string_view> values) {
  if (!sink) return false;
  if (sink->InsertLogRow(s, table, values)) return true;
  if (!sink->CreateLogTable(s, table, kind)) return false;
  return sink->InsertLogRow(s, table, values);
}

void writeDatabaseRow(const LogSettings& s, std::string_view table, LogTableKind kind,
                      std::span<const std::string_view> values, const std::string& fileName) {
  auto sink = odbcSink();
  if (storeRow(sink.get(), s, table, kind, values)) return;
  // The text file already holds the line when ASCII logging is on.
  if (!s.asciiLogging) {
    AppendLogLine(fallbackFolder(), fileName, values[0], values.subspan(1));
  }
}

// Numbers, logins and host names come from clients. A control character would add a
// field to a tab-separated line or steer the terminal of whoever reads the log, so
// every record shows each one as '?' (one byte for one: widths and cuts stay the same).
bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// text itself when it is clean, else a cleaned copy kept in store.
std::string_view visible(std::string_view text, std::string& store) {
  if (std::none_of(text.begin(), text.end(), isControl)) return text;
  store.assign(text);
  std::replace_if(store.begin(), store.end(), isControl, '?');
  return store;
}

// Said once the log lock is let go: the event is a log line itself, and may go to the
// very file that was refused (which then stays quiet).
void sayRefusedLogFiles() {
  for (const std::string& path : TakeRefusedLogFiles()) {
    LogEvent(LogRecord{.event = "ERROR",
                       .comment = "Log file refused (link or not a regular file): " + path});
  }
}

std::string fileNameOf(std::string_view base) {
  std::string name(base);
  name += ".log";
  return name;
}

void writeEvent(const LogSettings& s, std::string_view configuredPool, std::string_view ip,
                std::string_view system, std::string_view pool, std::string_view port,
                std::string_view event, std::string_view users, std::string_view phone,
                std::string_view comment) {
  std::lock_guard lk(g_logMu);

  EventTraceRecord rec{};
  rec.kind = kEventTraceKind;
  SetTraceText(rec.ip, ip);
  SetTraceText(rec.system, system);
  SetTraceText(rec.pool, pool);
  SetTraceText(rec.port, port);
  SetTraceText(rec.event, event);
  SetTraceText(rec.users, users);
  SetTraceText(rec.phone, phone);
  SetTraceText(rec.comment, comment);
  postToBoard(&rec, sizeof(rec));

  const int poolCount = Pools().Count();
  const std::string timestamp = LogTimestamp();
  const std::string target = routedPool(configuredPool, poolCount);
  const bool poolFile = !target.empty() && IsPlainFileName(target);

  const std::array<std::string_view, 8> fields{system, ip, port, pool, event, users, phone, comment};
  if (s.asciiLogging) {
    const std::string folder = logFolder(s);
    if (poolCount > 1) AppendLogLine(folder, fileNameOf(kAllPoolsTable), timestamp, fields);
    if (poolFile) AppendLogLine(folder, fileNameOf(target), timestamp, fields);
  }
  if (s.odbcLogging) {
    const std::array<std::string_view, 9> row{timestamp, system, ip, port, pool,
                                              event, users, phone, comment};
    if (poolCount > 1) {
      writeDatabaseRow(s, kAllPoolsTable, LogTableKind::Events, row, fileNameOf(kAllPoolsTable));
    }
    if (poolFile) writeDatabaseRow(s, target, LogTableKind::Events, row, fileNameOf(target));
  }
}

void writeDialed(const LogSettings& s, std::string_view timestamp, std::string_view duration,
                 std::string_view phone, std::string_view users, std::string_view system,
                 std::string_view ip, std::string_view port, std::string_view pool,
                 std::optional<std::string_view> bsent, std::optional<std::string_view> brecive) {
  std::lock_guard lk(g_logMu);

  DialedTraceRecord rec{};
  rec.kind = kDialedTraceKind;
  rec.value = static_cast<int32_t>(sizeof(EventTraceRecord));
  SetTraceText(rec.duration, duration);
  SetTraceText(rec.phone, phone);
  SetTraceText(rec.users, users);
  SetTraceText(rec.system, system);
  SetTraceText(rec.ip, ip);
  SetTraceText(rec.port, port);
  SetTraceText(rec.pool, pool);
  SetTraceText(rec.timestamp, timestamp);
  SetTraceText(rec.bsent, bsent.value_or(""));
  SetTraceText(rec.brecive, brecive.value_or(""));
  postToBoard(&rec, sizeof(rec));

  // Timestamp first; the byte counts only when present.
  std::vector<std::string_view> row{timestamp, duration, phone, users, system, ip, port, pool};
  if (bsent) row.push_back(*bsent);
  if (brecive) row.push_back(*brecive);
  const std::string fileName = fileNameOf(kDialed);
  const std::span<const std::string_view> all(row);

  if (s.asciiLogging) AppendLogLine(logFolder(s), fileName, timestamp, all.subspan(1));
  if (s.odbcLogging) writeDatabaseRow(s, kDialedTable, LogTableKind::Dialed, all, fileName);
}

}  // namespace

void SetDialClockForTest(FileTimeClock clock) {
  std::lock_guard lk(g_hookMu);
  g_clock = std::move(clock);
}

void SetBoardForTest(BoardPost post, size_t dataAreaSize) {
  std::lock_guard lk(g_hookMu);
  g_boardPost = std::move(post);
  g_boardAreaForTest = dataAreaSize;
}

void ClearDialRecordsForTest() {
  std::lock_guard lk(g_dialMu);
  g_dials.clear();
}

void SetOdbcLogSink(OdbcLogSinkPtr sink) {
  std::lock_guard lk(g_hookMu);
  g_odbcSink = std::move(sink);
}

void LogEvent(const LogRecord& record) {
  std::string_view ip = record.ip, system = record.host, pool = record.pool, port = record.port,
                   event = record.event, users = record.user, phone = record.phone,
                   comment = record.comment;
  // Files and tables stay those of the pool as configured, whatever its name holds.
  const std::string_view configuredPool = pool;
  std::array<std::string, 8> store;
  size_t n = 0;
  for (std::string_view* f : {&ip, &system, &pool, &port, &event, &users, &phone, &comment}) {
    *f = visible(*f, store[n++]);
  }

  auto settings = logSettings();
  const LogSettings& s = *settings;
  JournalRecord(s.journalLogging, EventJournalFields(ip, system, pool, port, event, users, phone, comment));
  if (!s.asciiLogging && !s.odbcLogging) return;
  writeEvent(s, configuredPool, ip, system, pool, port, event, users, phone, comment);
  sayRefusedLogFiles();
}

void LogDialedCall(std::string_view timestamp, std::string_view duration, std::string_view phone,
                   std::string_view users, std::string_view system, std::string_view ip,
                   std::string_view port, std::string_view pool,
                   std::optional<std::string_view> bsent, std::optional<std::string_view> brecive) {
  std::array<std::string, 10> store;
  size_t n = 0;
  for (std::string_view* f : {&timestamp, &duration, &phone, &users, &system, &ip, &port, &pool}) {
    *f = visible(*f, store[n++]);
  }
  for (std::optional<std::string_view>* f : {&bsent, &brecive}) {
    if (*f) **f = visible(**f, store[n++]);
  }

  auto settings = logSettings();
  const LogSettings& s = *settings;
  JournalRecord(s.journalLogging,
                DialedJournalFields(duration, phone, users, system, ip, port, pool, bsent, brecive));

  writeDialed(s, timestamp, duration, phone, users, system, ip, port, pool, bsent, brecive);
  sayRefusedLogFiles();
}

void StartDialRecord(const void* driver, std::string_view pool, std::string_view users,
                     std::string_view system, std::string_view ip, std::string_view phone,
                     std::string_view port) {
  if (logSettings()->disableDialLogging) return;
  std::lock_guard lk(g_dialMu);
  for (const DialEntry& e : g_dials) {
    if (e.driver == driver) {
      // A new dial without a hang-up in between: the first call ends here.
      FinishDialRecord(driver, 0, 0);
      break;
    }
  }
  g_dials.push_back(DialEntry{driver, dialNow(), std::string(users), std::string(system),
                              std::string(ip), std::string(pool), std::string(port),
                              std::string(phone)});
}

void FinishDialRecord(const void* driver, uint32_t bytesSent, uint32_t bytesReceived) {
  std::lock_guard lk(g_dialMu);
  auto it = g_dials.begin();
  while (it != g_dials.end() && it->driver != driver) ++it;
  if (it == g_dials.end()) return;

  // Hours, minutes and seconds of the elapsed time taken as a calendar time: whole
  // days drop out. A clock that went back counts as no time at all.
  int64_t elapsed = dialNow() - it->start;
  if (elapsed < 0) elapsed = 0;
  int64_t secs = elapsed / kFileTimeTicksPerSecond;
  char duration[16];
  std::snprintf(duration, sizeof(duration), "%02d:%02d:%02d", static_cast<int>((secs / 3600) % 24),
                static_cast<int>((secs / 60) % 60), static_cast<int>(secs % 60));

  if (!logSettings()->disableDialLogging) {
    const std::string timestamp = LogTimestamp();
    const std::string sent = std::to_string(bytesSent);
    const std::string received = std::to_string(bytesReceived);
    LogDialedCall(timestamp, duration, it->phone, it->users, it->system, it->ip, it->port,
                  it->pool, sent, received);
  }
  g_dials.erase(it);
}

}  // namespace quorin
