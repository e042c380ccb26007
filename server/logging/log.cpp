#include "server/logging/log.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "common/log/log_records.h"
#include "common/platform/installed.h"
#include "common/platform/paths.h"
#include "server/board/board.h"
#include "server/config/settings.h"
#include "common/platform/files.h"
#include "server/journal/journal.h"
#include "server/logging/log_file.h"
#include "server/logging/odbc_sink.h"

namespace quorin {
namespace {

constexpr int64_t kFileTimeTicksPerSecond = 10'000'000;
// 1601-01-01 to 1970-01-01 in file-time ticks.
constexpr std::string_view kDialed = "Dialed";

Installed<LogWriter> g_writer;  // the front door's writer

// A record is handed over only when the board's data area holds it four times.
void postToBoard(const LogSinks& sinks, const void* record, size_t size) {
  if (sinks.board) {
    if (sinks.boardArea >= 4 * size) sinks.board(record, size);
  } else if (sinks.statusBoard) {
    if (sinks.statusBoard->DataAreaSize() >= 4 * size) sinks.statusBoard->Post(record, size);
  }
}

std::shared_ptr<const LogSettings> logSettings(const SettingsStore& store) {
  auto s = store.Log();
  if (!s) s = std::make_shared<const LogSettings>();
  return s;
}

std::string logFolder(const LogSettings& s) { return LogFolder(s, ProgramFolder()); }

std::string fallbackFolder() { return DefaultLogFolder(ProgramFolder()); }

// The configured pool an event is filed under: its own pool when that pool is
// configured, the first pool when it names none (or an unknown one) and only one exists.
std::string routedPool(const PoolTable& pools, std::string_view pool, int poolCount) {
  if (!pool.empty() && pools.FindByName(pool) != 0) return std::string(pool);
  if (poolCount == 1) return pools.Name(1);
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

void writeDatabaseRow(LogFiles& files, OdbcLogSink* sink, const LogSettings& s,
                      std::string_view table, LogTableKind kind,
                      std::span<const std::string_view> values, const std::string& fileName) {
  if (storeRow(sink, s, table, kind, values)) return;
  // The text file already holds the line when ASCII logging is on.
  if (!s.asciiLogging) {
    files.Append(fallbackFolder(), fileName, values[0], values.subspan(1));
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
void sayRefusedLogFiles(LogWriter& log, LogFiles& files) {
  for (const std::string& path : files.TakeRefused()) {
    log.Event(LogRecord{.event = "ERROR",
                       .comment = "Log file refused (link or not a regular file): " + path});
  }
}

LogSinks withDefaults(LogSinks sinks) {
  if (!sinks.journal) sinks.journal = std::make_shared<Journal>();
  if (!sinks.settings) sinks.settings = std::make_shared<SettingsStore>();
  return sinks;
}

std::string fileNameOf(std::string_view base) {
  std::string name(base);
  name += ".log";
  return name;
}

// What one record is written with, taken once per record.
struct Writing {
  LogFiles& files;
  const LogSinks& sinks;
  const SettingsStore& store;
  const LogSettings& s;
};

void writeEvent(const Writing& w, std::string_view configuredPool, std::string_view ip,
                std::string_view system, std::string_view pool, std::string_view port,
                std::string_view event, std::string_view users, std::string_view phone,
                std::string_view comment) {
  const LogSettings& s = w.s;
  OdbcLogSink* sink = w.sinks.odbc.get();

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
  postToBoard(w.sinks, &rec, sizeof(rec));

  const PoolTable& pools = w.store.Pools();
  const int poolCount = pools.Count();
  const std::string timestamp = LogTimestamp();
  const std::string target = routedPool(pools, configuredPool, poolCount);
  const bool poolFile = !target.empty() && IsPlainFileName(target);

  const std::array<std::string_view, 8> fields{system, ip, port, pool, event, users, phone, comment};
  if (s.asciiLogging) {
    const std::string folder = logFolder(s);
    if (poolCount > 1) w.files.Append(folder, fileNameOf(kAllPoolsTable), timestamp, fields);
    if (poolFile) w.files.Append(folder, fileNameOf(target), timestamp, fields);
  }
  if (s.odbcLogging) {
    const std::array<std::string_view, 9> row{timestamp, system, ip, port, pool,
                                              event, users, phone, comment};
    if (poolCount > 1) {
      writeDatabaseRow(w.files, sink, s, kAllPoolsTable, LogTableKind::Events, row, fileNameOf(kAllPoolsTable));
    }
    if (poolFile) writeDatabaseRow(w.files, sink, s, target, LogTableKind::Events, row, fileNameOf(target));
  }
}

void writeDialed(const Writing& w, std::string_view timestamp, std::string_view duration,
                 std::string_view phone, std::string_view users, std::string_view system,
                 std::string_view ip, std::string_view port, std::string_view pool,
                 std::optional<std::string_view> bsent, std::optional<std::string_view> brecive) {
  const LogSettings& s = w.s;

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
  postToBoard(w.sinks, &rec, sizeof(rec));

  // Timestamp first; the byte counts only when present.
  std::vector<std::string_view> row{timestamp, duration, phone, users, system, ip, port, pool};
  if (bsent) row.push_back(*bsent);
  if (brecive) row.push_back(*brecive);
  const std::string fileName = fileNameOf(kDialed);
  const std::span<const std::string_view> all(row);

  if (s.asciiLogging) w.files.Append(logFolder(s), fileName, timestamp, all.subspan(1));
  if (s.odbcLogging) writeDatabaseRow(w.files, w.sinks.odbc.get(), s, kDialedTable, LogTableKind::Dialed, all, fileName);
}

}  // namespace

struct LogWriter::DialEntry {
  const void* driver;
  int64_t start;
  std::string users, system, ip, pool, port, phone;
};

LogWriter::LogWriter(LogSinks sinks) : sinks_(withDefaults(std::move(sinks))) {}
LogWriter::~LogWriter() = default;

std::shared_ptr<const SettingsStore> LogWriter::settings() const {
  return sinks_.settings;
}

int64_t LogWriter::dialNow() const { return sinks_.dialClock ? sinks_.dialClock() : SystemFileTime(); }

void InstallLog(std::shared_ptr<LogWriter> writer) { g_writer.Install(std::move(writer)); }

void LogEvent(const LogRecord& record) { g_writer.GetOrDefault()->Event(record); }

void LogDialedCall(std::string_view timestamp, std::string_view duration, std::string_view phone,
                   std::string_view users, std::string_view system, std::string_view ip,
                   std::string_view port, std::string_view pool,
                   std::optional<std::string_view> bsent, std::optional<std::string_view> brecive) {
  g_writer.GetOrDefault()->DialedCall(timestamp, duration, phone, users, system, ip, port, pool,
                                      bsent, brecive);
}

void StartDialRecord(const void* driver, std::string_view pool, std::string_view users,
                     std::string_view system, std::string_view ip, std::string_view phone,
                     std::string_view port) {
  g_writer.GetOrDefault()->StartDial(driver, pool, users, system, ip, phone, port);
}

void FinishDialRecord(const void* driver, uint32_t bytesSent, uint32_t bytesReceived) {
  g_writer.GetOrDefault()->FinishDial(driver, bytesSent, bytesReceived);
}

void LogWriter::Event(const LogRecord& record) {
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

  const auto settingsStore = settings();
  const auto settings = logSettings(*settingsStore);
  const LogSettings& s = *settings;
  // The fields are built only for a journal that wants them: the record is written on
  // connection threads, whose malloc caches would each keep their pieces.
  if (sinks_.journal->Wanted(s.journalLogging)) {
    sinks_.journal->Record(s.journalLogging, EventJournalFields(ip, system, pool, port, event, users, phone, comment));
  }
  if (!s.asciiLogging && !s.odbcLogging) return;
  {
    std::lock_guard lk(logMu_);
    writeEvent(Writing{files_, sinks_, *settingsStore, s}, configuredPool, ip, system, pool, port, event, users,
               phone, comment);
  }
  sayRefusedLogFiles(*this, files_);
}

void LogWriter::DialedCall(std::string_view timestamp, std::string_view duration,
                           std::string_view phone, std::string_view users, std::string_view system,
                           std::string_view ip, std::string_view port, std::string_view pool,
                           std::optional<std::string_view> bsent,
                           std::optional<std::string_view> brecive) {
  std::array<std::string, 10> store;
  size_t n = 0;
  for (std::string_view* f : {&timestamp, &duration, &phone, &users, &system, &ip, &port, &pool}) {
    *f = visible(*f, store[n++]);
  }
  for (std::optional<std::string_view>* f : {&bsent, &brecive}) {
    if (*f) **f = visible(**f, store[n++]);
  }

  const auto settingsStore = settings();
  const auto settings = logSettings(*settingsStore);
  const LogSettings& s = *settings;
  if (sinks_.journal->Wanted(s.journalLogging)) {
    sinks_.journal->Record(s.journalLogging,
                           DialedJournalFields(duration, phone, users, system, ip, port, pool, bsent, brecive));
  }
  {
    std::lock_guard lk(logMu_);
    writeDialed(Writing{files_, sinks_, *settingsStore, s}, timestamp, duration, phone, users, system, ip,
                port, pool, bsent, brecive);
  }
  sayRefusedLogFiles(*this, files_);
}

void LogWriter::StartDial(const void* driver, std::string_view pool, std::string_view users,
                          std::string_view system, std::string_view ip, std::string_view phone,
                          std::string_view port) {
  if (logSettings(*settings())->disableDialLogging) return;
  std::lock_guard lk(dialMu_);
  for (const DialEntry& e : dials_) {
    if (e.driver == driver) {
      // A new dial without a hang-up in between: the first call ends here.
      FinishDial(driver, 0, 0);
      break;
    }
  }
  dials_.push_back(DialEntry{driver, dialNow(), std::string(users), std::string(system),
                              std::string(ip), std::string(pool), std::string(port),
                              std::string(phone)});
}

void LogWriter::FinishDial(const void* driver, uint32_t bytesSent, uint32_t bytesReceived) {
  std::lock_guard lk(dialMu_);
  auto it = dials_.begin();
  while (it != dials_.end() && it->driver != driver) ++it;
  if (it == dials_.end()) return;

  // Hours, minutes and seconds of the elapsed time taken as a calendar time: whole
  // days drop out. A clock that went back counts as no time at all.
  int64_t elapsed = dialNow() - it->start;
  if (elapsed < 0) elapsed = 0;
  int64_t secs = elapsed / kFileTimeTicksPerSecond;
  char duration[16];
  std::snprintf(duration, sizeof(duration), "%02d:%02d:%02d", static_cast<int>((secs / 3600) % 24),
                static_cast<int>((secs / 60) % 60), static_cast<int>(secs % 60));

  if (!logSettings(*settings())->disableDialLogging) {
    const std::string timestamp = LogTimestamp();
    const std::string sent = std::to_string(bytesSent);
    const std::string received = std::to_string(bytesReceived);
    DialedCall(timestamp, duration, it->phone, it->users, it->system, it->ip, it->port,
                  it->pool, sent, received);
  }
  dials_.erase(it);
}

}  // namespace quorin
