/*
 * Exercises the ODBC wrapper, the database log sink and the phone book table against SQLite and
 * PostgreSQL data sources. A global environment makes the data sources before the first test and
 * deletes them after the last, and the tests reach them through one shared pointer. The
 * parameterised suite runs the same tests per driver: it writes through the logging or phone book
 * functions, then reads the tables back over a connection of its own. Since the databases outlive
 * a single test, each test drops its tables first. The plain tests at the end cover failure: a
 * database that is down or silent, an unknown source, and odd logins.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/odbc/odbc.h"
#include "common/phonebook/phonebook.h"
#include "common/platform/paths.h"
#include "server/config/settings.h"
#include "server/logging/log.h"
#include "server/logging/odbc_sink.h"
#include "tests/odbc/databases.h"

// psqlODBC 13 loses 320 bytes on some successful parameterised inserts; the leak is
// the driver's own, not this program's.
extern "C" const char* __lsan_default_suppressions() { return "leak:psqlodbca.so\nleak:psqlodbcw.so\n"; }

namespace fs = std::filesystem;
namespace quorin {
namespace {

// Null until the environment's SetUp has run, so code that runs earlier, such as the suite's
// parameter list, uses the class constants instead of this object.
testing::TestDatabases* g_db = nullptr;

// A log writer with the database sink, on the given settings.
std::shared_ptr<LogWriter> DatabaseLogWriter(std::shared_ptr<SettingsStore> store) {
  LogSinks sinks;
  sinks.settings = std::move(store);
  sinks.odbc = MakeDatabaseLogSink();
  return std::make_shared<LogWriter>(std::move(sinks));
}

class DatabasesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_db = new testing::TestDatabases(); }
  void TearDown() override {
    delete g_db;
    g_db = nullptr;
  }
};
// The registration has to happen before the tests are run, which initialising a global achieves.
// GoogleTest owns the environment and deletes it, so this pointer must not be deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DatabasesEnvironment);

using Rows = std::vector<std::vector<std::string>>;

// Records a failure with EXPECT and carries on, as ASSERT cannot be used in a function that
// returns a value. Callers must therefore check the number of rows before they index into them.
Rows query(const std::string& dsn, const std::string& sql) {
  // Declared ahead of the statement so that it is destroyed after it; a statement handle belongs
  // to its connection.
  OdbcConnection conn;
  EXPECT_TRUE(conn.Open() && conn.Connect(dsn, "", "")) << conn.LastDiagnostic().message;
  OdbcStatement stmt;
  EXPECT_TRUE(stmt.Execute(conn, sql)) << sql << ": " << stmt.LastDiagnostic().message;
  Rows rows;
  while (stmt.Fetch()) {
    std::vector<std::string> row;
    // ODBC numbers result columns from 1, while the row built here is indexed from 0.
    for (int c = 1; c <= stmt.ColumnCount(); ++c) row.push_back(stmt.ColumnText(c));
    rows.push_back(row);
  }
  return rows;
}

// Reports failure by its result alone, so a caller can ignore the error from dropping a table that
// does not exist yet. The values are views: the strings behind them must live until the call
// returns.
bool run(const std::string& dsn, const std::string& sql,
         std::vector<std::string_view> values = {}) {
  OdbcConnection conn;
  if (!conn.Open() || !conn.Connect(dsn, "", "")) return false;
  OdbcStatement stmt;
  return stmt.ExecuteWith(conn, sql, values);
}

// One data source per parameter; every test of the suite runs against both drivers.
class Database : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    dsn_ = GetParam();
    // A skip here leaves SetUp at once and the test body does not run, but TearDown still does, so
    // it must cope with a fixture that was only half set up.
    if (dsn_ == testing::TestDatabases::kPostgres && !g_db->EnsurePostgres()) {
      GTEST_SKIP() << "no PostgreSQL cluster could be started here";
    }
    // One folder per driver, because the logging tests expect Logs to be empty and must not see
    // files from the other driver's run.
    program_ = g_db->Root() + "/program-" + dsn_;
    fs::create_directories(program_ + "/Logs");
    SetProgramFolderForTest(program_);
  }
  void TearDown() override {
    // The writer goes while the program folder still points into the test's own tree.
    InstallLog(nullptr);
    SetProgramFolderForTest("");
  }
  // Fills the settings store completely before the writer that reads it is installed, so the first
  // event already finds its pool and data source.
  void UseDatabaseLogging(std::vector<std::string> pools) {
    LogSettings s;
    // With ordinary text logging off, a file in Logs means that a record fell back from the
    // database, which is what the tests look for.
    s.asciiLogging = 0;
    s.odbcLogging = 1;
    s.odbcSource = dsn_;
    store_->SetLog(s);
    // One zeroed record more than there are names; the count handed to Assign leaves it out.
    pools_.assign(pools.size() + 1, PoolRecord{});
    for (size_t i = 0; i < pools.size(); ++i) SetField(pools_[i].Name, pools[i]);
    store_->Pools().Assign(pools_.data(), static_cast<int>(pools.size()));
    InstallLog(DatabaseLogWriter(store_));
  }
  std::string dsn_, program_;
  std::vector<PoolRecord> pools_;
  std::shared_ptr<SettingsStore> store_ = std::make_shared<SettingsStore>();
};

TEST_P(Database, LogTablesAreCreatedOnFirstUseAndKeepValuesAsGiven) {
  // A mixed-case pool name: its table must be found again by a database that folds names.
  UseDatabaseLogging({"POOL1", "Pool2"});
  // The quotes keep the capital P: PostgreSQL folds an unquoted Pool2 to pool2 and would miss the
  // table. The result is ignored because the tables are absent on the first run.
  for (const char* t : {"allpools", "Pool2", "dialed"}) run(dsn_, "drop table \"" + std::string(t) + "\"");

  // The quote in the user name and the SQL in the comment would break or extend the insert if
  // values were pasted into its text. Both must come back unchanged.
  LogEvent(LogRecord{.ip = "10.0.0.1", .host = "PC1", .pool = "Pool2", .port = "COM1",
                     .event = "LOGIN", .user = "O'Brien",
                     .comment = "OK');drop table allpools;--"});
  LogEvent(LogRecord{.ip = "10.0.0.2", .host = "PC2", .pool = "Pool2", .port = "COM2",
                     .event = "DIAL", .user = "ann", .phone = "5551234"});
  LogDialedCall("2024-03-05 14:07:09", "BLOCKED", "5559", "ann", "PC2", "10.0.0.2", "COM2", "Pool2",
                std::nullopt, std::nullopt);
  LogDialedCall("2024-03-05 14:08:00", "00:01:02", "5551234", "ann", "PC2", "10.0.0.2", "COM2", "Pool2",
                "12", "34");

  // Each event is stored twice, in the common table and in the one named after its pool, so both
  // hold the same two rows.
  for (const char* table : {"allpools", "Pool2"}) {
    Rows rows = query(dsn_, "select * from \"" + std::string(table) + "\"");
    ASSERT_EQ(rows.size(), 2u) << table;
    EXPECT_EQ(rows[0].size(), 9u);
    // The first column is skipped because the record passes no value for it. The phone number, at
    // index 7, was not given for this event and reads back as empty text.
    EXPECT_EQ(std::vector<std::string>(rows[0].begin() + 1, rows[0].end()),
              (std::vector<std::string>{"PC1", "10.0.0.1", "COM1", "Pool2", "LOGIN", "O'Brien", "",
                                        "OK');drop table allpools;--"}));
    EXPECT_EQ(rows[1][7], "5551234");
  }
  // Sorting makes the row order certain: the text 14:07:09 comes before 14:08:00, so the blocked
  // call is row 0. Its two absent last values read back as empty text.
  Rows dialed = query(dsn_, "select * from dialed order by Timestamp_");
  ASSERT_EQ(dialed.size(), 2u);
  EXPECT_EQ(dialed[0], (std::vector<std::string>{"2024-03-05 14:07:09", "BLOCKED", "5559", "ann", "PC2",
                                                  "10.0.0.2", "COM2", "Pool2", "", ""}));
  EXPECT_EQ(dialed[1][8], "12");
  EXPECT_EQ(dialed[1][9], "34");
  // Everything was stored, so nothing fell back to the text files.
  EXPECT_TRUE(fs::is_empty(program_ + "/Logs"));
}

// Texts longer than their columns are cut to fit (never inside a UTF-8 character), so
// the database stores the row instead of refusing it.
TEST_P(Database, ValuesLongerThanTheirColumnsAreCutNotRefused) {
  UseDatabaseLogging({"POOL1", "POOL2"});
  for (const char* t : {"allpools", "POOL2", "dialed"}) run(dsn_, "drop table \"" + std::string(t) + "\"");
  const std::string comments[] = {
      "Address 2001:db8:85a3:8d3:1319:8a2e:370:7348 blocked after failed logins, 10080 minutes left",
      "Port device lost: /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0: No such device",
      "Port output failed: /dev/serial/by-id/usb-Prolific_USB-Serial_Controller-if00-port0: "
      "Input/output error",
  };
  // 112 bytes in all, so the 64 that fit are all 'h'.
  const std::string host = std::string(100, 'h') + ".example.net";
  std::string user = "J";
  for (int i = 0; i < 100; ++i) user += "\xc3\xb6";  // o-umlaut: byte 128 is half of one
  const std::string phone(40, '5');
  for (const std::string& c : comments) {
    LogEvent(LogRecord{.ip = "2001:db8:85a3:8d3:1319:8a2e:370:7348", .host = host, .pool = "POOL2",
                       .port = "COM12", .event = "FAIL", .user = user, .phone = phone,
                       .comment = c});
  }
  LogDialedCall("2024-03-05 14:08:00", "00:01:02", phone, user, host, "10.0.0.2", "COM2", "POOL2", "12", "34");

  // The name is 1 + 100 * 2 = 201 bytes. 127 bytes hold the J and 63 whole characters (1 + 63 *
  // 2); a cut at 128 would split the next one.
  const std::string userCut = user.substr(0, 127);
  for (const char* table : {"allpools", "POOL2"}) {
    Rows rows = query(dsn_, "select System_, Users_, Phone_, Comment_ from \"" + std::string(table) + "\"");
    ASSERT_EQ(rows.size(), 3u) << table;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i], (std::vector<std::string>{host.substr(0, 64), userCut, phone.substr(0, 32),
                                                   comments[i].substr(0, 64)}))
          << table << " " << i;
    }
  }
  EXPECT_EQ(query(dsn_, "select Phone_, Users_, System_ from dialed"),
            (Rows{{phone.substr(0, 32), userCut, host.substr(0, 64)}}));
  EXPECT_TRUE(fs::is_empty(program_ + "/Logs"));  // nothing fell back to a file
}

TEST_P(Database, ColumnTextCutsLongValuesTo255) {
  run(dsn_, "drop table longtext");
  // The column is wider than the 300 characters stored, so the cut to 255 can be put down to
  // reading, not to the insert.
  ASSERT_TRUE(run(dsn_, "create table longtext (v varchar(400))"));
  const std::string value(300, 'x');
  ASSERT_TRUE(run(dsn_, "insert into longtext (v) values (?)", {value}));
  Rows rows = query(dsn_, "select v from longtext");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::string(255, 'x'));
}

TEST_P(Database, PhoneBookTableIsCreatedEmptyThenRead) {
  run(dsn_, "drop table phonebook");
  auto pool = std::make_unique<PoolRecord>();
  std::memset(pool.get(), 0, sizeof(PoolRecord));
  pool->VirtualPhoneBook = 3;  // the table wins over the file
  SetField(pool->VPBODBC, dsn_);
  SetField(pool->VPBTableName, "phonebook");
  const std::string file = program_ + "/phonebook.txt";
  // This entry must not turn up in the list; if it does, the file was read although the table was
  // chosen.
  std::ofstream(file) << "100,5550000\n";
  SetField(pool->VPBFileName, file);

  // A leftover entry shows that loading clears the list. The result is still 1, as a table that
  // had to be created counts as read, even with no rows.
  PhoneBook list{{"old", "1"}};
  EXPECT_EQ(LoadPhoneBook(*pool, list), 1);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(query(dsn_, "select * from phonebook").size(), 0u);

  const std::string longNumber(40, '5');
  const std::string insert = "insert into phonebook values (?, ?)";
  ASSERT_TRUE(run(dsn_, insert, {"100", "9P5551234"}));
  if (dsn_ == testing::TestDatabases::kLite) {
    // Only SQLite lets a value wider than the column in; such an entry is skipped.
    ASSERT_TRUE(run(dsn_, insert, {"123", longNumber}));
  }
  ASSERT_TRUE(run(dsn_, insert, {"It's", ""}));
  // Both drivers end with two entries. Unlike a line of the text file, a row with an empty number
  // is kept.
  EXPECT_EQ(LoadPhoneBook(*pool, list), 1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].virtualId, "100");
  EXPECT_EQ(list[0].realNumber, "9P5551234");
  EXPECT_EQ(list[1].virtualId, "It's");
  EXPECT_EQ(list[1].realNumber, "");
}

INSTANTIATE_TEST_SUITE_P(Drivers, Database,
                         ::testing::Values(testing::TestDatabases::kLite, testing::TestDatabases::kPostgres),
                         [](const auto& info) { return std::string(info.param); });

// Uses no fixture, so it installs and removes the log writer and the program folder itself.
TEST(DatabaseLogging, UnreachableDatabaseFallsBackToTheProgramLogsFolder) {
  const std::string program = g_db->Root() + "/program-down";
  fs::create_directories(program + "/Logs");
  SetProgramFolderForTest(program);
  LogSettings s;
  s.asciiLogging = 0;
  s.odbcLogging = 1;
  // A folder that is not created here: the check at the end shows that the fallback writes to the
  // program's Logs folder and not to the configured path.
  s.path = g_db->Root() + "/elsewhere";
  s.odbcSource = testing::TestDatabases::kPostgresDown;
  auto store = std::make_shared<SettingsStore>();
  store->SetLog(s);
  PoolRecord pools[2] = {};
  SetField(pools[0].Name, "POOL1");
  store->Pools().Assign(pools, 1);
  InstallLog(DatabaseLogWriter(store));

  ::testing::internal::CaptureStderr();
  LogEvent(LogRecord{.ip = "10.0.0.1", .host = "PC1", .pool = "POOL1", .port = "COM1",
                     .event = "OPEN", .comment = "Credentials: None"});
  LogDialedCall("2024-03-05 14:07:09", "BLOCKED", "5559", "ann", "PC1", "10.0.0.1", "COM1", "POOL1",
                std::nullopt, std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  InstallLog(nullptr);
  SetProgramFolderForTest("");

  EXPECT_NE(err.find("\nDatabase connection failed\n"), std::string::npos) << err;
  std::stringstream pool, dialed;
  pool << std::ifstream(program + "/Logs/POOL1.log").rdbuf();
  dialed << std::ifstream(program + "/Logs/Dialed.log").rdbuf();
  // The two empty fields between OPEN and the comment are the user and phone that the record left
  // out.
  EXPECT_NE(pool.str().find("\tPC1\t10.0.0.1\tCOM1\tPOOL1\tOPEN\t\t\tCredentials: None\r\r\n"), std::string::npos)
      << pool.str();
  // The line ends right after the pool: the two absent values add no empty fields here, whereas
  // the table shows them as empty columns.
  EXPECT_NE(dialed.str().find("\tBLOCKED\t5559\tann\tPC1\t10.0.0.1\tCOM1\tPOOL1\r\r\n"), std::string::npos)
      << dialed.str();
  EXPECT_FALSE(fs::exists(s.path));
}

// In a connection string a semicolon ends an attribute and a closing brace ends a quoted value.
// The login tries the first, the password both; if either got through, the driver would open the
// other database file.
TEST(OdbcConnection, LoginAndPasswordCannotAddConnectionAttributes) {
  const std::string other = g_db->Root() + "/injected.db";
  OdbcConnection conn;
  ASSERT_TRUE(conn.Open());
  ASSERT_TRUE(conn.Connect(testing::TestDatabases::kLite, "u;Database=" + other,
                           "p};Database=" + other + ";{"))
      << conn.LastDiagnostic().message;
  OdbcStatement stmt;
  // SQLite may not create a file until something is written, so a table is made before looking for
  // the stray file.
  ASSERT_TRUE(stmt.Execute(conn, "create table probe (a int)"));
  stmt.Reset();
  conn.Close();
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(query(testing::TestDatabases::kLite, "select * from probe").size(), 0u);
  run(testing::TestDatabases::kLite, "drop table probe");
}

TEST(OdbcConnection, DatabaseThatNeverAnswersEndsTheConnect) {
  if (!g_db->HasPostgresDriver()) GTEST_SKIP() << "the PostgreSQL ODBC driver is not installed";
  // A listening socket that accepts the connection and never says a word.
  fs::create_directories(g_db->MuteFolder());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = g_db->MuteFolder() + "/.s.PGSQL.5432";
  // Strictly less, because the copy below includes the terminating null and sun_path is a small
  // fixed array.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // No accept call is needed: the kernel completes connections into the backlog, so the driver
  // connects and then waits for a reply.
  ASSERT_EQ(::listen(fd, 4), 0);
  OdbcConnection conn;
  ASSERT_TRUE(conn.Open());
  // Returns after the login timeout instead of waiting for ever.
  EXPECT_FALSE(conn.Connect(testing::TestDatabases::kPostgresMute, "", ""));
  ::close(fd);
}

TEST(OdbcConnection, FailuresReportTheirDiagnostic) {
  OdbcConnection conn;
  ASSERT_TRUE(conn.Open());
  EXPECT_FALSE(conn.Connect("quorin_no_such_source", "", ""));
  // IM002 is the ODBC state for a data source name that was not found.
  EXPECT_EQ(conn.LastDiagnostic().state, "IM002");
  OdbcStatement stmt;
  // The connection is open but not connected, so the statement has no result, and asking for a
  // column must give empty text.
  EXPECT_FALSE(stmt.Execute(conn, "select 1"));
  EXPECT_EQ(stmt.ColumnText(1), "");
}

}  // namespace
}  // namespace quorin
