// The activity log's database side against the SQLite ODBC driver: the first load
// reads what the server's tables hold, Clear Log empties exactly the chosen tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "common/odbc/odbc.h"
#include "monitor/status/log_tables.h"
#include "server/logging/odbc_sink.h"
#include "tests/odbc/databases.h"

namespace quorin {
namespace {

using namespace quorin::monitor;

using quorin::testing::TestDatabases;

// Each test starts with the same three tables, freshly made and empty. The functions under test
// get only log_ and reach the database through the source it names, while conn_ is the test's own
// connection for filling and counting.
class LogTables : public ::testing::Test {
 protected:
  // One set of data sources per process: the driver manager reads its files once.
  static TestDatabases& Databases() {
    // Built on the first call and kept until the process ends. gtest makes a new fixture object
    // for each test, so a plain member would be set up again every time.
    static TestDatabases dbs;
    return dbs;
  }
  void SetUp() override {
    Databases();
    log_.odbcLogging = 1;
    log_.odbcSource = TestDatabases::kLite;
    ASSERT_TRUE(conn_.Open());
    ASSERT_TRUE(conn_.Connect(log_.odbcSource, "", ""));
    // The database outlives a single test, so what the one before left must go first. Without this
    // the create statements below would meet existing tables.
    for (const char* t : {"allpools", "Modems", "dialed"}) run("drop table if exists " + QuoteSqlIdentifier(t));
    for (const char* t : {"allpools", "Modems"})
      ASSERT_TRUE(run(LogTableCreateStatement(t, LogTableKind::Events)));
    ASSERT_TRUE(run(LogTableCreateStatement("dialed", LogTableKind::Dialed)));
  }
  // Values are bound to the question marks in order, so an apostrophe in one needs no escaping.
  // They are views: the strings behind them must live until the call returns.
  bool run(const std::string& text, std::vector<std::string_view> values = {}) {
    OdbcStatement stmt;
    return values.empty() ? stmt.Execute(conn_, text) : stmt.ExecuteWith(conn_, text, values);
  }
  // Takes nine values in column order, with the event at index 5 and the comment at index 8. A
  // failed ASSERT leaves only this helper, and the calling test runs on.
  void addEvent(const std::string& table, std::vector<std::string_view> values) {
    ASSERT_TRUE(run("insert into " + QuoteSqlIdentifier(table) + " values (?,?,?,?,?,?,?,?,?)", values));
  }
  // Gives -1 when the query fails, so a dropped table is not mistaken for an empty one.
  int rowCount(const std::string& table) {
    OdbcStatement stmt;
    if (!stmt.Execute(conn_, "select count(*) from " + QuoteSqlIdentifier(table)) || !stmt.Fetch()) return -1;
    return std::stoi(stmt.ColumnText(1));
  }

  LogSettings log_;
  OdbcConnection conn_;
};

TEST_F(LogTables, FirstLoadReadsTheNineFieldsOfEveryRow) {
  addEvent("allpools", {"2026-12-14 10:00:00", "host1", "10.0.0.1", "COM1", "Modems", "OPEN", "bob",
                        "", "Credentials: None"});
  addEvent("allpools", {"2026-12-14 10:05:00", "host1", "10.0.0.1", "COM1", "Modems", "CLOSE", "o'brien",
                        "555", ""});
  std::vector<ActivityRecord> rows = ReadLogTable(log_, "allpools");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].time, "2026-12-14 10:00:00");
  EXPECT_EQ(rows[0].comment, "Credentials: None");
  EXPECT_EQ(rows[1].event, "CLOSE");
  EXPECT_EQ(rows[1].user, "o'brien");
  EXPECT_EQ(rows[1].phone, "555");
}

// 601 events a second apart, inserted in one statement; comment "n<i>".
std::string manyEvents(const std::string& table) {
  std::string sql = "insert into " + QuoteSqlIdentifier(table) + " values ";
  for (int i = 0; i <= 600; ++i) {
    char time[32];
    // The padding makes text order equal time order: i = 61 gives 00:01:01 and i = 600 gives
    // 00:10:00.
    std::snprintf(time, sizeof time, "2026-01-01 %02d:%02d:%02d", i / 3600, i / 60 % 60, i % 60);
    sql += std::string(i ? "," : "") + "('" + time + "','h','ip','COM1','Modems','OPEN','u','','n" +
           std::to_string(i) + "')";
  }
  return sql;
}

void expectNewestRows(const LogSettings& log) {
  // Only what the list keeps leaves the database, oldest first.
  std::vector<ActivityRecord> rows = ReadLogTable(log, "allpools");
  // Of the 601 rows n0 is the oldest and falls out. The count is asserted first because front()
  // and back() need a row to look at.
  ASSERT_EQ(rows.size(), 600u);
  EXPECT_EQ(rows.front().comment, "n1");
  EXPECT_EQ(rows.back().comment, "n600");
  // Nine columns and at most two rows: the limit picks the newest two, which still come back in
  // ascending order.
  std::vector<std::vector<std::string>> two = ReadTableRows(log, "allpools", 9, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0][8], "n599");
  EXPECT_EQ(two[1][8], "n600");
}

TEST_F(LogTables, FirstLoadTakesOnlyTheNewestRows) {
  ASSERT_TRUE(run(manyEvents("allpools")));
  expectNewestRows(log_);
  // Events of one second stay in the order they were logged.
  addEvent("Modems", {"2026-12-14 09:59:59", "h", "ip", "COM1", "Modems", "OPEN", "", "", ""});
  // These three share one time, so sorting by time alone could return them in any order.
  for (const char* event : {"LOGIN", "DIAL", "CLOSE"})
    addEvent("Modems", {"2026-12-14 10:00:00", "h", "ip", "COM1", "Modems", event, "", "", ""});
  std::string order;
  for (const std::vector<std::string>& row : ReadTableRows(log_, "Modems", 9, 10)) order += row[5] + " ";
  EXPECT_EQ(order, "OPEN LOGIN DIAL CLOSE ");
}

TEST_F(LogTables, FirstLoadTakesOnlyTheNewestRowsFromPostgres) {
  if (!Databases().EnsurePostgres()) GTEST_SKIP() << "no PostgreSQL cluster could be started here";
  LogSettings pg = log_;
  pg.odbcSource = TestDatabases::kPostgres;
  // The fixture's conn_ and run() are tied to SQLite, so this test needs a connection of its own.
  OdbcConnection c;
  ASSERT_TRUE(c.Open() && c.Connect(pg.odbcSource, "", ""));
  for (const std::string& text : {"drop table if exists " + QuoteSqlIdentifier("allpools"),
                                  LogTableCreateStatement("allpools", LogTableKind::Events), manyEvents("allpools")}) {
    OdbcStatement stmt;
    ASSERT_TRUE(stmt.Execute(c, text)) << text.substr(0, 80);
  }
  expectNewestRows(pg);
}

TEST_F(LogTables, UnreachableSourceOrMissingTableLoadsNothing) {
  EXPECT_TRUE(ReadLogTable(log_, "no such table").empty());
  LogSettings gone = log_;
  gone.odbcSource = "quorin_no_such_source";
  EXPECT_TRUE(ReadLogTable(gone, "allpools").empty());
  EXPECT_FALSE(ClearLogTables(gone, {"allpools"}));
}

TEST_F(LogTables, ClearEmptiesOnlyTheChosenTables) {
  addEvent("allpools", {"t", "s", "i", "p", "Modems", "OPEN", "", "", ""});
  addEvent("Modems", {"t", "s", "i", "p", "Modems", "OPEN", "", "", ""});
  EXPECT_TRUE(ClearLogTables(log_, {"Modems"}));
  EXPECT_EQ(rowCount("Modems"), 0);
  EXPECT_EQ(rowCount("allpools"), 1);
  // A name that would end the statement early is only ever a table name.
  EXPECT_FALSE(ClearLogTables(log_, {"allpools\"; drop table \"dialed"}));
  // Zero rather than -1 shows that dialed still exists.
  EXPECT_EQ(rowCount("dialed"), 0);
  EXPECT_EQ(rowCount("allpools"), 1);
  EXPECT_TRUE(ClearLogTables(log_, {"allpools", "dialed", "Modems"}));
  EXPECT_EQ(rowCount("allpools"), 0);
}

}  // namespace
}  // namespace quorin
