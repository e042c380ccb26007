// The activity log's database side against the SQLite ODBC driver: the first load
// reads what the server's tables hold, Clear Log empties exactly the chosen tables.
#include <gtest/gtest.h>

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

class LogTables : public ::testing::Test {
 protected:
  // One set of data sources per process: the driver manager reads its files once.
  static TestDatabases& Databases() {
    static TestDatabases dbs;
    return dbs;
  }
  void SetUp() override {
    Databases();
    log_.odbcLogging = 1;
    log_.odbcSource = TestDatabases::kLite;
    ASSERT_TRUE(conn_.Open());
    ASSERT_TRUE(conn_.Connect(log_.odbcSource, "", ""));
    for (const char* t : {"allpools", "Modems", "dialed"}) run("drop table if exists " + QuoteSqlIdentifier(t));
    for (const char* t : {"allpools", "Modems"})
      ASSERT_TRUE(run(LogTableCreateStatement(t, LogTableKind::Events)));
    ASSERT_TRUE(run(LogTableCreateStatement("dialed", LogTableKind::Dialed)));
  }
  bool run(const std::string& text, std::vector<std::string_view> values = {}) {
    OdbcStatement stmt;
    return values.empty() ? stmt.Execute(conn_, text) : stmt.ExecuteWith(conn_, text, values);
  }
  void addEvent(const std::string& table, std::vector<std::string_view> values) {
    ASSERT_TRUE(run("insert into " + QuoteSqlIdentifier(table) + " values (?,?,?,?,?,?,?,?,?)", values));
  }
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
  EXPECT_EQ(rowCount("dialed"), 0);
  EXPECT_EQ(rowCount("allpools"), 1);
  EXPECT_TRUE(ClearLogTables(log_, {"allpools", "dialed", "Modems"}));
  EXPECT_EQ(rowCount("allpools"), 0);
}

}  // namespace
}  // namespace quorin
