/*
 * Drives the server's logging end to end against a temporary folder and checks which files,
 * database rows and board records come out. The fixture keeps settings and pools in one shared
 * store, builds a LogWriter from a set of sinks and installs it, and the tests then call LogEvent,
 * LogDialedCall or the StartDialRecord and FinishDialRecord pair, which have to find that writer.
 * Results are read back from the files on disk or from fake sinks that keep what they were given.
 * A sink must be put in place before the call under test, while settings and pools may change
 * after the install. Other tests use LogFiles or the column helpers directly, without the writer.
 */
#include "server/logging/log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/config/pool.h"
#include "common/log/log_records.h"
#include "common/log/log_tables.h"
#include "common/platform/files.h"
#include "common/platform/paths.h"
#include "server/config/settings.h"
#include "server/logging/log_file.h"
#include "server/logging/odbc_sink.h"
#include "tests/support/scratch_folder.h"

namespace fs = std::filesystem;
namespace quorin {
namespace {

using testing::ReadText;

constexpr int64_t kSecond = 10'000'000;  // file-time ticks

// Lines of a log file; every line must end with CR CR LF.
std::vector<std::string> readLines(const fs::path& p) {
  // The text is cut at the three-byte terminator, so "a\r\r\nb\r\r\n" gives "a" and "b", and an
  // empty file gives no lines.
  std::string text = ReadText(p);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "unterminated line in " << p;
    // EXPECT_NE does not leave the function, and npos + 3 wraps round to 2, so without this break
    // the loop could run for ever.
    if (end == std::string::npos) break;
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 3;
  }
  return lines;
}

// N tabs give N + 1 fields. Empty fields are kept, a trailing tab yields an empty last field, and
// an empty line still yields one field, which is what lets the tests check exact field counts.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t end = line.find('\t', pos);
    out.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) return out;
    pos = end + 1;
  }
}

// Checks the 19-character shape only, not whether month, day or hour are in range. The regex is
// static so that it is compiled once, which matters for the test that checks hundreds of lines.
bool isTimestamp(const std::string& s) {
  static const std::regex re(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  return std::regex_match(s, re);
}

// Gives each test its own folder tree, one pool named POOL1, and file logging on with database
// logging off. The use... helpers change sinks_ and therefore build a new writer; setLog and
// setPools change only the shared store, which the installed writer reads from.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/quorin-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    logs_ = root_ / "logs";
    prog_ = root_ / "prog";
    fs::create_directories(logs_);
    // The fallback folder is made here because appending to a log does not create a missing
    // folder.
    fs::create_directories(prog_ / "Logs");
    SetProgramFolderForTest(prog_.string());
    setLog(1, 0, 0);
    setPools({"POOL1"});
    sinks_.settings = store_;
    install();
  }
  void TearDown() override {
    // The writer is taken out before its folder is deleted, so no later log call can reach files
    // that are going away.
    InstallLog(nullptr);
    SetProgramFolderForTest("");
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, so cleaning up cannot
    // turn a passed test into a failed one.
    fs::remove_all(root_, ec);
  }

  void setLog(int ascii, int odbc, int disableDial) {
    LogSettings s;
    s.asciiLogging = ascii;
    s.odbcLogging = odbc;
    s.disableDialLogging = disableDial;
    s.path = logs_.string();
    store_->SetLog(s);
  }

  // The writer of the test's sinks, where LogEvent and the dial records find it.
  void install() { InstallLog(std::make_shared<LogWriter>(sinks_)); }
  void useBoard(BoardPost post, size_t area) {
    sinks_.board = std::move(post);
    sinks_.boardArea = area;
    install();
  }
  void useDialClock(FileTimeClock clock) {
    sinks_.dialClock = std::move(clock);
    install();
  }
  void useOdbc(OdbcLogSinkPtr sink) {
    sinks_.odbc = std::move(sink);
    install();
  }

  void setPools(const std::vector<std::string>& names) {
    // There is one record more than there are names, so data() has storage behind it even for an
    // empty list; the count handed to Assign leaves the spare one out.
    pools_.assign(names.size() + 1, PoolRecord{});
    // Zeroes whole records, padding included, so nothing but the names set below differs between
    // them.
    for (auto& r : pools_) std::memset(&r, 0, sizeof(r));
    for (size_t i = 0; i < names.size(); ++i) SetField(pools_[i].Name, names[i]);
    store_->Pools().Assign(pools_.data(), static_cast<int>(names.size()));
  }

  // File name -> number of lines, for every file in the folder.
  static std::map<std::string, size_t> filesIn(const fs::path& dir) {
    std::map<std::string, size_t> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      // Links and folders that are not regular files are skipped. Counting goes through readLines,
      // so a file with a badly ended line fails the test here as well.
      if (e.is_regular_file()) out[e.path().filename().string()] = readLines(e.path()).size();
    }
    return out;
  }

  fs::path root_, logs_, prog_;
  std::vector<PoolRecord> pools_;
  std::shared_ptr<SettingsStore> store_ = std::make_shared<SettingsStore>();
  LogSinks sinks_;
};

// Fixes all fields but the pool and the comment, the two that the routing and refusal tests vary.
void logPoolEvent(std::string_view pool, std::string_view comment) {
  LogEvent(LogRecord{.ip = "10.0.0.1", .host = "host", .pool = pool, .port = "COM1",
                     .event = "OPEN", .comment = comment});
}

// One setup of configured pools, the pool an event names, and the complete content expected in the
// log folder afterwards.
struct RouteCase {
  const char* name;
  std::vector<std::string> pools;
  std::string eventPool;
  std::map<std::string, size_t> files;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of the struct's bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class LogRouting : public LogTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(LogRouting, EventReachesExactlyTheseFiles) {
  const RouteCase& c = GetParam();
  setPools(c.pools);
  logPoolEvent(c.eventPool, "x");
  // Whole maps are compared, so an unexpected extra file or a second line fails just as a missing
  // file does.
  EXPECT_EQ(filesIn(logs_), c.files);
}

// With one pool configured its file takes the event whatever pool is named. With several,
// allpools.log takes it, and the named pool's file gets a second copy if that name is configured:
// POOL2 gives two files, NOPE gives one. A configured name that cannot be a plain file name gets
// no file, so "a/b" leaves allpools.log alone and a sole ".." leaves nothing.
INSTANTIATE_TEST_SUITE_P(
    Files, LogRouting,
    ::testing::Values(
        RouteCase{"OnePoolNoPoolNamed", {"POOL1"}, "", {{"POOL1.log", 1}}},
        RouteCase{"OnePoolOwnEvent", {"POOL1"}, "POOL1", {{"POOL1.log", 1}}},
        RouteCase{"OnePoolUnknownName", {"POOL1"}, "NOPE", {{"POOL1.log", 1}}},
        RouteCase{"SeveralNoPoolNamed", {"POOL1", "POOL2"}, "", {{"allpools.log", 1}}},
        RouteCase{"SeveralPool2", {"POOL1", "POOL2"}, "POOL2",
                  {{"allpools.log", 1}, {"POOL2.log", 1}}},
        RouteCase{"SeveralUnknownName", {"POOL1", "POOL2"}, "NOPE", {{"allpools.log", 1}}},
        RouteCase{"ClientPathIsNoPool", {"POOL1", "POOL2"}, "../POOL2", {{"allpools.log", 1}}},
        RouteCase{"ConfiguredSlashNameNotAFile", {"a/b", "POOL2"}, "a/b", {{"allpools.log", 1}}},
        RouteCase{"ConfiguredDotDotNotAFile", {".."}, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, ServiceStartAndStopGoToTheOnePoolsFile) {
  LogEvent(LogRecord{.comment = "Service Start"});
  LogEvent(LogRecord{.comment = "Service Stop"});
  auto lines = readLines(logs_ / "POOL1.log");
  ASSERT_EQ(lines.size(), 2u);
  auto f = splitTabs(lines[0]);
  ASSERT_EQ(f.size(), 9u);
  EXPECT_TRUE(isTimestamp(f[0])) << f[0];
  // The first 19 characters are the time, which varies from run to run. Eight tabs follow because
  // the seven fields between time and comment are empty but still written.
  EXPECT_EQ(lines[0].substr(19), "\t\t\t\t\t\t\t\tService Start");
  EXPECT_EQ(lines[1].substr(19), "\t\t\t\t\t\t\t\tService Stop");
  EXPECT_FALSE(fs::exists(logs_ / "allpools.log"));
}

TEST_F(LogTest, EventLineFieldOrderAndLineEnd) {
  // The values differ per field so that a swap shows: the line has host before ip and port before
  // pool, unlike the record's own order.
  LogEvent(LogRecord{.ip = "IP", .host = "SYS", .pool = "POOL1", .port = "COM3", .event = "DIAL",
                     .user = "user", .phone = "555", .comment = "a\tb\r\nc"});
  std::string text = ReadText(logs_ / "POOL1.log");
  ASSERT_GE(text.size(), 19u);
  EXPECT_TRUE(isTimestamp(text.substr(0, 19)));
  // A TAB or line break inside a field would add a field or split the record.
  EXPECT_EQ(text.substr(19), "\tSYS\tIP\tCOM3\tPOOL1\tDIAL\tuser\t555\ta?b??c\r\r\n");
}

// Stores what each row would bind.
class RecordingSink : public OdbcLogSink {
 public:
  bool InsertLogRow(const LogSettings&, std::string_view, std::span<const std::string_view> values) override {
    // The views are copied into strings because what they point to need not outlive the call.
    rows.emplace_back(values.begin(), values.end());
    return true;
  }
  bool CreateLogTable(const LogSettings&, std::string_view, LogTableKind) override { return true; }
  std::vector<std::vector<std::string>> rows;
};

// Every field of both kinds of record, in every sink, shows a control character as '?'.
TEST_F(LogTest, ControlCharactersReachNoSinkAsTheyAre) {
  std::vector<std::vector<char>> posted;
  // An area of 1 << 20 bytes is far above the 4032 at which both kinds of record are posted, so
  // size plays no part here.
  useBoard([&](const void* m, size_t n) {
    auto p = static_cast<const char*>(m);
    posted.emplace_back(p, p + n);
  }, 1 << 20);
  auto sink = std::make_shared<RecordingSink>();
  useOdbc(sink);
  setLog(1, 1, 0);
  // The explicit length of 11 is needed because the text holds a NUL, at which a plain literal
  // would end. Tab, escape, delete, 0x01 and NUL are the five characters that must each show as
  // '?'.
  const std::string typed = std::string("a\tb\x1b[2J\x7f\x01\0z", 11);
  const std::string shown = "a?b?[2J???z";
  LogEvent(LogRecord{.ip = typed, .host = typed, .pool = "POOL1", .port = typed, .event = typed,
                     .user = typed, .phone = typed, .comment = typed});
  LogDialedCall("2024-03-05 14:07:09", typed, typed, typed, typed, typed, typed, "POOL1",
                std::string_view(typed), std::string_view(typed));

  // at(0) throws when no line was written, which fails the test instead of reading past an empty
  // vector.
  auto eventLine = splitTabs(readLines(logs_ / "POOL1.log").at(0));
  auto dialedLine = splitTabs(readLines(logs_ / "Dialed.log").at(0));
  ASSERT_EQ(eventLine.size(), 9u);
  ASSERT_EQ(dialedLine.size(), 10u);
  ASSERT_EQ(sink->rows.size(), 2u);
  // Field 0 is the timestamp and has its own format. The database row has the same field order as
  // the line, so one index serves both.
  for (size_t i = 1; i < eventLine.size(); ++i) {
    if (i == 4) continue;  // the pool
    EXPECT_EQ(eventLine[i], shown) << i;
    EXPECT_EQ(sink->rows[0][i], shown) << i;
  }
  for (size_t i = 1; i < dialedLine.size(); ++i) {
    // In a dialed line the pool sits at index 7 and was given as plain POOL1, so it is not
    // expected to match.
    if (i == 7) continue;
    EXPECT_EQ(dialedLine[i], shown) << i;
    EXPECT_EQ(sink->rows[1][i], shown) << i;
  }
  ASSERT_EQ(posted.size(), 2u);
  EventTraceRecord ev{};
  // Copied out rather than cast, since a char buffer carries no promise of the struct's alignment.
  std::memcpy(&ev, posted[0].data(), sizeof ev);
  DialedTraceRecord di{};
  std::memcpy(&di, posted[1].data(), sizeof di);
  for (const char* text : {ev.ip, ev.system, ev.port, ev.event, ev.users, ev.phone, ev.comment,
                           di.duration, di.phone, di.users, di.system, di.ip, di.port, di.bsent, di.brecive}) {
    // A std::string built from a char array stops at the first NUL, so a NUL passed on unchanged
    // would cut the text short of its final 'z' and fail here.
    EXPECT_EQ(std::string(text), shown);
  }
}

TEST_F(LogTest, BlockedDialedLineIsTwoFieldsShorterThanACall) {
  // The two nullopt values are left out together with their tabs, so the line ends after the pool
  // with 8 fields, where a call with counts has 10. An empty string would instead have kept its
  // place.
  LogDialedCall("2024-03-05 14:07:09", "BLOCKED", "555", "u", "sys", "ip", "COM1", "POOL1",
                std::nullopt, std::nullopt);
  LogDialedCall("2024-03-05 14:08:00", "00:01:02", "556", "u", "sys", "ip", "COM1", "POOL1", "10",
                "20");
  auto lines = readLines(logs_ / "Dialed.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2024-03-05 14:07:09\tBLOCKED\t555\tu\tsys\tip\tCOM1\tPOOL1");
  EXPECT_EQ(splitTabs(lines[0]).size(), 8u);
  EXPECT_EQ(lines[1], "2024-03-05 14:08:00\t00:01:02\t556\tu\tsys\tip\tCOM1\tPOOL1\t10\t20");
  EXPECT_EQ(splitTabs(lines[1]).size(), 10u);
}

struct DialCase {
  const char* name;
  int64_t elapsed;  // ticks between dial and hang-up
  const char* duration;
};

void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }

class DialDuration : public LogTest, public ::testing::WithParamInterface<DialCase> {};

// Starts and finishes one dial on a clock the test controls, then checks that the duration comes
// from the difference of the two readings.
TEST_P(DialDuration, FormattedAsTimeOfDay) {
  int64_t now = SystemFileTime();
  // The lambda holds now by reference, so moving the variable forward below moves the writer's
  // clock. It has to be in place before the dial starts, or the start would be read from another
  // clock.
  useDialClock([&now] { return now; });
  // Only the address counts: it is the key that ties the finish to its start, and the value is not
  // used.
  int driver = 0;
  StartDialRecord(&driver, "POOL1", "u", "sys", "ip", "555", "COM1");
  now += GetParam().elapsed;
  FinishDialRecord(&driver, 100, 200);
  auto lines = readLines(logs_ / "Dialed.log");
  ASSERT_EQ(lines.size(), 1u);
  auto f = splitTabs(lines[0]);
  ASSERT_EQ(f.size(), 10u);
  EXPECT_TRUE(isTimestamp(f[0]));
  EXPECT_EQ(f[1], GetParam().duration);
  // Everything after time and duration comes from the start call, except the last two fields,
  // which are the counts given at the finish.
  EXPECT_EQ(std::vector<std::string>(f.begin() + 2, f.end()),
            (std::vector<std::string>{"555", "u", "sys", "ip", "COM1", "POOL1", "100", "200"}));
}

// Mixed is 3723.5 seconds, and the half second is dropped to give 01:02:03. Hours wrap at 24, so
// 25 hours show as 01:00:00, and a clock that went back 5 seconds gives zero, not a negative time.
INSTANTIATE_TEST_SUITE_P(
    Calls, DialDuration,
    ::testing::Values(DialCase{"Zero", 0, "00:00:00"},
                      DialCase{"Mixed", (3600 + 2 * 60 + 3) * kSecond + kSecond / 2, "01:02:03"},
                      DialCase{"TwentyFiveHours", 25 * 3600 * kSecond, "01:00:00"},
                      DialCase{"ClockWentBack", -5 * kSecond, "00:00:00"}),
    [](const auto& info) { return std::string(info.param.name); });

// A driver has at most one pending dial. The second start on a closes the first at 65 seconds,
// hence 00:01:05 with counts 0 and 0, and the new dial then runs for one second before its own
// finish.
TEST_F(LogTest, SecondDialOnSameDriverFinishesTheFirstWithZeroCounts) {
  int64_t now = SystemFileTime();
  useDialClock([&now] { return now; });
  int a = 0, b = 0;
  StartDialRecord(&a, "POOL1", "u", "sys", "ip", "111", "COM1");
  // A second driver is dialing throughout, to show that closing a's record leaves b's alone.
  StartDialRecord(&b, "POOL1", "u", "sys", "ip", "333", "COM2");
  now += 65 * kSecond;
  StartDialRecord(&a, "POOL1", "u", "sys", "ip", "222", "COM1");
  now += kSecond;
  FinishDialRecord(&a, 7, 8);
  FinishDialRecord(&a, 9, 9);  // already finished: nothing
  auto lines = readLines(logs_ / "Dialed.log");
  // Two lines, not three: the repeated finish found no pending record, so its counts of 9 appear
  // nowhere.
  ASSERT_EQ(lines.size(), 2u);
  auto first = splitTabs(lines[0]);
  auto second = splitTabs(lines[1]);
  EXPECT_EQ(first[1], "00:01:05");
  EXPECT_EQ(first[2], "111");
  EXPECT_EQ(first[8], "0");
  EXPECT_EQ(first[9], "0");
  EXPECT_EQ(second[1], "00:00:01");
  EXPECT_EQ(second[2], "222");
  EXPECT_EQ(second[8], "7");
  // The other driver's call is still pending.
  FinishDialRecord(&b, 1, 2);
  EXPECT_EQ(readLines(logs_ / "Dialed.log").size(), 3u);
}

TEST_F(LogTest, DisabledDialLoggingKeepsNoDialRecords) {
  setLog(1, 0, 1);
  int a = 0;
  StartDialRecord(&a, "POOL1", "u", "sys", "ip", "111", "COM1");
  // Dial logging is switched on again before the finish, so the missing file shows that the start
  // kept no record, not merely that the finish was silent.
  setLog(1, 0, 0);
  FinishDialRecord(&a, 1, 1);
  EXPECT_FALSE(fs::exists(logs_ / "Dialed.log"));
}

TEST_F(LogTest, BothKindsOffWriteNothingButDialedRecordsStillReachTheBoard) {
  std::vector<std::vector<char>> posted;
  useBoard([&](const void* m, size_t n) {
    auto p = static_cast<const char*>(m);
    posted.emplace_back(p, p + n);
  }, 1 << 20);
  setLog(0, 0, 0);
  LogEvent(LogRecord{.comment = "Service Start"});
  LogDialedCall("2024-01-01 00:00:00", "BLOCKED", "555", "u", "s", "i", "COM1", "POOL1",
                std::nullopt, std::nullopt);
  // Neither the log folder nor the fallback folder gets a file: the fallback is for a database
  // that failed, not for logging that is off.
  EXPECT_TRUE(filesIn(logs_).empty());
  EXPECT_TRUE(filesIn(prog_ / "Logs").empty());
  // One post for two calls: with both kinds off the event is dropped for the board too, while the
  // dialed record still goes out.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].size(), sizeof(DialedTraceRecord));
}

// A board size in bytes and how many of the two records, logged in a fixed order, are to be posted
// for it.
struct BoardCase {
  const char* name;
  size_t area;
  size_t expectedPosts;  // event record, then dialed record
};

void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class BoardRecords : public LogTest, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(BoardRecords, HandedOverOnlyWhenTheAreaHoldsFour) {
  std::vector<std::vector<char>> posted;
  useBoard([&](const void* m, size_t n) {
    auto p = static_cast<const char*>(m);
    posted.emplace_back(p, p + n);
  }, GetParam().area);
  // Longer than the record's comment field holds, to show that text is cut to 99 characters and
  // still terminated.
  std::string longText(150, 'x');
  LogEvent(LogRecord{.ip = "ip", .host = "sys", .pool = "POOL1", .port = "COM1", .event = "OPEN",
                     .user = "user", .phone = "555", .comment = longText});
  LogDialedCall("ts", "00:00:01", "555", "u", "s", "i", "COM1", "POOL1", "1", "2");
  // Being an ASSERT, this also keeps the indexing below within the vector. Events are logged
  // first, so with a single post it is the event record.
  ASSERT_EQ(posted.size(), GetParam().expectedPosts);
  if (posted.size() >= 1) {
    EventTraceRecord ev;
    ASSERT_EQ(posted[0].size(), sizeof(ev));
    std::memcpy(&ev, posted[0].data(), sizeof(ev));
    EXPECT_EQ(ev.kind, 1);
    EXPECT_STREQ(ev.ip, "ip");
    EXPECT_STREQ(ev.system, "sys");
    EXPECT_STREQ(ev.pool, "POOL1");
    EXPECT_STREQ(ev.port, "COM1");
    EXPECT_STREQ(ev.event, "OPEN");
    EXPECT_STREQ(ev.users, "user");
    EXPECT_STREQ(ev.phone, "555");
    EXPECT_EQ(std::string(ev.comment), std::string(99, 'x'));
  }
  if (posted.size() == 2) {
    DialedTraceRecord dr;
    ASSERT_EQ(posted[1].size(), sizeof(dr));
    std::memcpy(&dr, posted[1].data(), sizeof(dr));
    EXPECT_EQ(dr.kind, 4);
    EXPECT_EQ(dr.value, 808);
    // Fixed char arrays are turned into strings so that one comparison covers them all and prints
    // every value on a mismatch.
    const std::vector<std::string> got{dr.duration, dr.phone, dr.users, dr.system, dr.ip,
                                       dr.port,     dr.pool,  dr.timestamp, dr.bsent, dr.brecive};
    EXPECT_EQ(got, (std::vector<std::string>{"00:00:01", "555", "u", "s", "i", "COM1", "POOL1",
                                             "ts", "1", "2"}));
  }
}

// Each limit is tried at one byte below and exactly on it. An area has to hold four of a record,
// so 3232 means 808 bytes per event record and 4032 means 1008 per dialed record; 4031 still
// allows only the event.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BoardRecords,
    ::testing::Values(BoardCase{"NoBoard", 0, 0}, BoardCase{"BelowEvent", 3231, 0},
                      BoardCase{"EventOnly", 3232, 1}, BoardCase{"BelowDialed", 4031, 1},
                      BoardCase{"Both", 4032, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A database that fails a given number of inserts and may refuse to create tables.
class FakeSink : public OdbcLogSink {
 public:
  FakeSink(int failingInserts, bool createWorks)
      : failingInserts_(failingInserts), createWorks_(createWorks) {}
  bool InsertLogRow(const LogSettings&, std::string_view table,
                    std::span<const std::string_view> values) override {
    // The call is noted before its outcome is decided, so failed attempts appear in the list as
    // well. The number is how many values the row binds.
    calls.push_back("insert " + std::string(table) + " " + std::to_string(values.size()));
    // Counts down on inserts only: with 1 the first insert fails and the retry succeeds, with 2
    // both fail. Creating a table uses up nothing.
    if (failingInserts_ > 0) {
      --failingInserts_;
      return false;
    }
    return true;
  }
  bool CreateLogTable(const LogSettings&, std::string_view table, LogTableKind kind) override {
    calls.push_back("create " + std::string(table) + (kind == LogTableKind::Dialed ? " dialed" : " events"));
    return createWorks_;
  }
  std::vector<std::string> calls;

 private:
  int failingInserts_;
  bool createWorks_;
};

// What the database does, the exact calls it should see, and where the line ends up when it does
// not take the row.
struct OdbcCase {
  const char* name;
  int ascii;
  int failingInserts;
  bool createWorks;
  std::vector<std::string> calls;
  size_t pathLines;      // lines in the Path folder's POOL1.log
  size_t fallbackLines;  // lines in <program folder>/Logs/POOL1.log
};

void PrintTo(const OdbcCase& c, std::ostream* os) { *os << c.name; }

class OdbcRoute : public LogTest, public ::testing::WithParamInterface<OdbcCase> {};

TEST_P(OdbcRoute, RowsAndFallbackFile) {
  const OdbcCase& c = GetParam();
  auto sink = std::make_shared<FakeSink>(c.failingInserts, c.createWorks);
  useOdbc(sink);
  setLog(c.ascii, 1, 0);
  logPoolEvent("POOL1", "x");
  EXPECT_EQ(sink->calls, c.calls);
  // A file that was not created counts as zero lines, so the cases need not tell a missing file
  // from an empty one.
  auto count = [](const fs::path& p) { return fs::exists(p) ? readLines(p).size() : 0; };
  EXPECT_EQ(count(logs_ / "POOL1.log"), c.pathLines);
  EXPECT_EQ(count(prog_ / "Logs" / "POOL1.log"), c.fallbackLines);
}

// A failed insert leads to one attempt to create the table, and only if that works to one more
// insert. If the row is still not stored, the line goes to the program folder, unless file logging
// already wrote it: AsciiOnNoFallback has its one line in the Path folder and none in the other.
INSTANTIATE_TEST_SUITE_P(
    Database, OdbcRoute,
    ::testing::Values(
        OdbcCase{"Stored", 0, 0, true, {"insert POOL1 9"}, 0, 0},
        OdbcCase{"CreatedThenStored", 0, 1, true,
                 {"insert POOL1 9", "create POOL1 events", "insert POOL1 9"}, 0, 0},
        OdbcCase{"CreateFailsFallsBack", 0, 1, false, {"insert POOL1 9", "create POOL1 events"}, 0, 1},
        OdbcCase{"SecondInsertFailsFallsBack", 0, 2, true,
                 {"insert POOL1 9", "create POOL1 events", "insert POOL1 9"}, 0, 1},
        OdbcCase{"AsciiOnNoFallback", 1, 1, false, {"insert POOL1 9", "create POOL1 events"}, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, NoDatabaseAndAsciiOffEndsInProgramFolderLogs) {
  setPools({"POOL1", "POOL2"});
  // Database logging is on but no sink was installed, so no row can be stored. The fallback folder
  // then gets the same file names the log folder would have had.
  setLog(0, 1, 0);
  logPoolEvent("POOL2", "x");
  LogDialedCall("ts", "BLOCKED", "555", "u", "s", "i", "COM1", "POOL2", std::nullopt, std::nullopt);
  EXPECT_TRUE(filesIn(logs_).empty());
  EXPECT_EQ(filesIn(prog_ / "Logs"),
            (std::map<std::string, size_t>{{"allpools.log", 1}, {"POOL2.log", 1}, {"Dialed.log", 1}}));
}

TEST_F(LogTest, DialedRowsGoToTheDialedTable) {
  auto sink = std::make_shared<FakeSink>(1, true);
  useOdbc(sink);
  setLog(1, 1, 0);
  LogDialedCall("ts", "BLOCKED", "555", "u", "s", "i", "COM1", "POOL1", std::nullopt, std::nullopt);
  // The table is named dialed whatever the pool, unlike events, whose table is the pool's name. A
  // blocked call binds 8 values, as its line has 8 fields, and the single failing insert brings in
  // the create and the retry.
  EXPECT_EQ(sink->calls,
            (std::vector<std::string>{"insert dialed 8", "create dialed dialed", "insert dialed 8"}));
}

TEST_F(LogTest, AppendLogLineRefusesWhatIsNotAPlainFileName) {
  // Used without the writer, so these checks hold for the append itself and do not lean on the
  // routing's own choice of names.
  LogFiles files;
  const std::string_view fields[] = {"a"};
  for (const char* name : {"", ".", "..", "x/y", "../up.log"}) {
    EXPECT_FALSE(files.Append(logs_.string(), name, "ts", fields)) << name;
  }
  EXPECT_FALSE(files.Append((root_ / "missing").string(), "x.log", "ts", fields));
  EXPECT_FALSE(fs::exists(root_ / "missing"));  // the folder is not created
  ASSERT_TRUE(files.Append(logs_.string(), "x.log", "ts", fields));
  struct stat st{};
  ASSERT_EQ(::stat((logs_ / "x.log").c_str(), &st), 0);
  // The monitor's group reads and clears the logs; nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // The timestamp is passed in by the caller and written as given, which makes the whole content
  // predictable.
  EXPECT_EQ(ReadText(logs_ / "x.log"), "ts\ta\r\r\n");
  // An existing file keeps its mode.
  ASSERT_EQ(::chmod((logs_ / "x.log").c_str(), 0600), 0);
  // The append must succeed on the file whose mode was just narrowed to 0600, and must not set it
  // back to 0660.
  ASSERT_TRUE(files.Append(logs_.string(), "x.log", "ts", fields));
  ASSERT_EQ(::stat((logs_ / "x.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadText(logs_ / "x.log"), "ts\ta\r\r\nts\ta\r\r\n");
}

TEST_F(LogTest, AppendedLinesOfEveryLengthAreWholeWithLineBreaksBlanked) {
  LogFiles files;
  // Short and long fields are mixed so that the line comes out whole whatever its length.
  for (size_t n : {0u, 490u, 500u, 2000u}) {
    const std::string long_field = std::string(n, 'x') + "a\r\nb";
    const std::string_view fields[] = {long_field, "", "c\td"};
    ASSERT_TRUE(files.Append(logs_.string(), "len.log", "2026-01-01 00:00:00", fields)) << n;
    // At this level CR and LF become spaces and a tab inside a field stays: "a\r\nb" gives "a  b"
    // and "c\td" is unchanged. The '?' seen in the other tests is put in before the append. The
    // empty field leaves two tabs side by side.
    EXPECT_EQ(ReadText(logs_ / "len.log"), "2026-01-01 00:00:00\t" + std::string(n, 'x') + "a  b\t\tc\td\r\r\n") << n;
    // Appending adds to an existing file, so without this the next length would find the previous
    // line still there.
    fs::remove(logs_ / "len.log");
  }
}

// A line that cannot be written is said on stderr with the reason: once for each
// reason, not per line, even with good lines in between.
TEST_F(LogTest, UnwritableLineIsSaidOnceWithTheReason) {
  // One object takes all the appends below, so that repeats of a reason count as repeats.
  LogFiles files;
  const std::string_view fields[] = {"a"};
  struct Case {
    std::string folder, file, reason;
  };
  const Case cases[] = {
      {logs_.string(), "full", std::strerror(EFBIG)},  // a disk that takes no more
      {(root_ / "missing").string(), "x.log", std::strerror(ENOENT)},
  };
  // The file size limit stands in for a full disk: a regular file that opens but
  // takes no line. Only files already that long meet it here.
  std::ofstream(logs_ / "full") << std::string(4096, 'f');
  struct rlimit oldLimit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges.
  struct rlimit limit = oldLimit;
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. When it is ignored, the
  // write fails with EFBIG instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) files.Append(c.folder, c.file, "ts", fields);
  std::string said = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  // Good lines now alternate with both failures. They must leave stderr empty, since a success in
  // between does not make an old reason new.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(files.Append(logs_.string(), "ok.log", "ts", fields));
    for (const Case& c : cases) files.Append(c.folder, c.file, "ts", fields);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    if (c.file == "full") {
      EXPECT_NE(said.find("cannot write " + (logs_ / "full").string() + ": " + c.reason + "\n"), std::string::npos)
          << said;
    }
    // Two cases with one reason each allow at most two lines in the whole capture.
    EXPECT_LE(std::count(said.begin(), said.end(), '\n'), 2) << said;
  }
}

TEST_F(LogTest, PoolNamedWithAControlCharacterKeepsItsFile) {
  setPools({"POOL1", "T\tAB"});
  logPoolEvent("T\tAB", "x");
  auto lines = readLines(logs_ / "T\tAB.log");
  ASSERT_EQ(lines.size(), 1u);
  // The file name keeps the tab, but the pool field inside the line shows it as '?', or the line
  // would split into ten fields.
  EXPECT_EQ(splitTabs(lines[0]).at(4), "T?AB");
}

// The log folder may be the quorin group's: a link or a folder at a log's name is never
// written through. Each refusal is one ERROR event naming the path, not one per line.
TEST_F(LogTest, LinkOrFolderAtALogNameIsRefusedAndSaidOnce) {
  std::vector<EventTraceRecord> events;
  useBoard([&](const void* m, size_t n) {
    // The board also gets the dialed records; the size tells them apart, and only event records
    // can carry the ERROR reports.
    if (n != sizeof(EventTraceRecord)) return;
    events.emplace_back();
    std::memcpy(&events.back(), m, n);
  }, 1 << 20);
  setPools({"POOL1", "POOL2"});
  const fs::path victim = root_ / "victim";
  std::ofstream(victim) << "keep\n";
  fs::create_symlink(victim, logs_ / "POOL1.log");
  fs::create_symlink(root_ / "nologin", logs_ / "POOL2.log");  // dangling
  fs::create_directory(logs_ / "Dialed.log");

  for (int i = 0; i < 3; ++i) {
    logPoolEvent("POOL1", "x");
    logPoolEvent("POOL2", "x");
    LogDialedCall("ts", "BLOCKED", "555", "u", "s", "i", "COM1", "POOL1", std::nullopt, std::nullopt);
  }
  EXPECT_EQ(ReadText(victim), "keep\n");
  // Opening a dangling link with create would make its target, so the target's absence shows that
  // the link was not followed.
  EXPECT_FALSE(fs::exists(root_ / "nologin"));
  std::vector<std::string> said;
  for (const EventTraceRecord& e : events) {
    if (std::string(e.event) == "ERROR") said.emplace_back(e.comment);
  }
  const std::string prefix = "Log file refused (link or not a regular file): ";
  // Nine refused appends give three reports, in the order in which the paths were first met. The
  // dialed log's refusal is also reported as an event.
  EXPECT_EQ(said, (std::vector<std::string>{prefix + (logs_ / "POOL1.log").string(),
                                            prefix + (logs_ / "POOL2.log").string(),
                                            prefix + (logs_ / "Dialed.log").string()}));
  // Every line, the ERROR events' too, still went to the file that could be written.
  EXPECT_EQ(readLines(logs_ / "allpools.log").size(), 6u + said.size());

  // Once the link is gone the file takes lines again; a new link is said anew.
  fs::remove(logs_ / "POOL1.log");
  // Removing the link left its target alone, so this event creates a regular file in its place.
  logPoolEvent("POOL1", "x");
  EXPECT_EQ(readLines(logs_ / "POOL1.log").size(), 1u);
  fs::remove(logs_ / "POOL1.log");
  fs::create_symlink(victim, logs_ / "POOL1.log");
  logPoolEvent("POOL1", "x");
  logPoolEvent("POOL1", "x");
  // Three reports came from the first part and one from the new link, although two events met it.
  // The successful write in between is what made the path reportable again.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const EventTraceRecord& e) { return std::string(e.event) == "ERROR"; }),
            4);
  EXPECT_EQ(ReadText(victim), "keep\n");
}

TEST(LogColumns, ValuesAreCutToTheirColumnOnACharacterBoundary) {
  // The width is taken from the number in the column's SQL definition, so definition and cut
  // cannot drift apart.
  EXPECT_EQ(LogColumnWidth("Comment_ varchar(64)"), 64u);
  EXPECT_EQ(LogColumnWidth("Users_ varchar(128)"), 128u);
  // Widths count bytes, not characters. With width 5 the second euro sign would keep one of its
  // three bytes, so the cut falls back to 4 bytes. For ten stray continuation bytes it goes back
  // at most three, from 4 to 1, and does not empty the value.
  const struct {
    std::string value;
    size_t width;
    std::string cut;
  } cases[] = {
      {"short", 64, "short"},
      {std::string(65, 'c'), 64, std::string(64, 'c')},
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},             // fits exactly
      {"ab\xc3\xa9z", 3, "ab"},                      // not half an e-acute
      {"a\xe2\x82\xac\xe2\x82\xac", 5, "a\xe2\x82\xac"},  // nor part of a euro sign
      {"a\xf0\x9f\x93\x9e", 4, "a"},                // nor of a four-byte character
      {std::string(10, '\x80'), 4, std::string(1, '\x80')},  // no character at all: at most three back
  };
  for (const auto& c : cases) EXPECT_EQ(CutToColumn(c.value, c.width), c.cut) << c.value;
}

// Many writers at once: every line arrives whole, none lost, none doubled.
TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  setPools({"POOL1", "POOL2"});
  constexpr int kThreads = 6;
  constexpr int kLines = 150;
  const std::string filler(2000, 'f');
  std::vector<std::thread> threads;
  // Sized before the threads start, so the element addresses stay fixed and each thread has a
  // driver key of its own.
  std::vector<int> drivers(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the rest is taken by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string comment = std::to_string(t) + "-" + std::to_string(i);
        LogEvent(LogRecord{.ip = "ip", .host = filler, .pool = "POOL2", .port = "COM1",
                           .event = "OPEN", .user = "u", .comment = comment});
        StartDialRecord(&drivers[t], "POOL2", "u", "s", "ip", comment, "COM1");
        // Only odd rounds hang up, so a dial from an even round is closed by the next start on
        // that driver. The last round is 149, an odd one, so no dial is left pending.
        if (i % 2) FinishDialRecord(&drivers[t], 1, 2);
      }
    });
  }
  for (auto& th : threads) th.join();

  for (const char* file : {"allpools.log", "POOL2.log"}) {
    auto lines = readLines(logs_ / file);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines)) << file;
    // Each comment is unique, such as "3-42". With exactly 900 lines and no repeat, all 900 events
    // must have arrived once.
    std::set<std::string> seen;
    for (const auto& line : lines) {
      auto f = splitTabs(line);
      ASSERT_EQ(f.size(), 9u) << file;
      EXPECT_TRUE(isTimestamp(f[0]));
      // Two lines written into each other would break the run of 2000 equal characters or the
      // field count.
      EXPECT_EQ(f[1], filler);
      EXPECT_EQ(f[5], "OPEN");
      EXPECT_TRUE(seen.insert(f[8]).second) << "doubled " << f[8];
    }
  }
  // Every dial was finished: by its hang-up, or by the next dial on the same driver.
  auto dialed = readLines(logs_ / "Dialed.log");
  EXPECT_EQ(dialed.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : dialed) EXPECT_EQ(splitTabs(line).size(), 10u);
}

}  // namespace
}  // namespace quorin
