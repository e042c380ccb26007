#include "monitor/status/log_tables.h"

#include <algorithm>

#include "common/odbc/odbc.h"

namespace quorin::monitor {

namespace {

bool ConnectLog(OdbcConnection& conn, const LogSettings& log) {
  return conn.Open() && conn.Connect(log.odbcSource, log.login, log.password);
}

}  // namespace

std::vector<std::vector<std::string>> ReadTableRows(const LogSettings& log, const std::string& table, int fields,
                                                    size_t newest) {
  std::vector<std::vector<std::string>> rows;
  OdbcConnection conn;
  if (!ConnectLog(conn, log)) return rows;
  const std::string from = "SELECT * FROM " + QuoteSqlIdentifier(table);
  // A year of rows must not pass through the monitor to keep a few hundred: the
  // database hands over the newest (the first column is the timestamp). SQLite,
  // PostgreSQL and MySQL all take LIMIT.
  OdbcStatement stmt;
  bool newestFirst = stmt.Execute(conn, from + " ORDER BY 1 DESC LIMIT " + std::to_string(newest));
  if (!newestFirst && !stmt.Execute(conn, from)) return rows;
  const int columns = stmt.ColumnCount();
  while (stmt.Fetch()) {
    std::vector<std::string> f(static_cast<size_t>(fields));
    for (int c = 0; c < fields && c < columns; ++c) f[static_cast<size_t>(c)] = stmt.ColumnText(c + 1);
    rows.push_back(std::move(f));
    // A database without LIMIT: read in table order, only the tail kept.
    if (!newestFirst && rows.size() > 2 * newest) rows.erase(rows.begin(), rows.begin() + static_cast<long>(newest));
  }
  // Back to time order; rows of one second keep the order the database gave them
  // (SQLite's: as inserted), which reversing would turn round.
  if (newestFirst && fields > 0)
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
  else if (rows.size() > newest) rows.erase(rows.begin(), rows.end() - static_cast<long>(newest));
  return rows;
}

std::vector<ActivityRecord> ReadLogTable(const LogSettings& log, const std::string& table) {
  std::vector<ActivityRecord> rows;
  for (std::vector<std::string>& f :
       ReadTableRows(log, table.empty() ? "allpools" : table, 9, ActivityStore::kMaxStored)) {
    // A timestamp column may come back with fractions; the list shows 19 characters.
    if (f[0].size() > 19) f[0].resize(19);
    rows.push_back(ActivityRecord{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]});
  }
  return rows;
}

bool ClearLogTables(const LogSettings& log, const std::vector<std::string>& tables) {
  bool all = true;
  for (const std::string& table : tables) {
    OdbcConnection conn;
    OdbcStatement stmt;
    if (!ConnectLog(conn, log) || !stmt.Execute(conn, "delete from " + QuoteSqlIdentifier(table) + ";"))
      all = false;
  }
  return all;
}

}  // namespace quorin::monitor
