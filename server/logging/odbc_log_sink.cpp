// Database logging through the ODBC layer: one connection per row, as the log lock
// serialises every writer anyway.
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/odbc/odbc.h"
#include "server/logging/odbc_sink.h"

namespace quorin {
namespace {

void reportFailure(std::string_view what, const OdbcDiagnostic& d) {
  std::cerr << what << d.state << ": " << d.message << '\n';
}

bool connect(const LogSettings& s, OdbcConnection& conn) {
  if (conn.Open() && conn.Connect(s.odbcSource, s.login, s.password)) return true;
  reportFailure("\nDatabase connection failed\n", conn.LastDiagnostic());
  conn.Close();
  return false;
}

class DatabaseLogSink final : public OdbcLogSink {
 public:
  bool InsertLogRow(const LogSettings& s, std::string_view table,
                    std::span<const std::string_view> values) override {
    // Event rows have nine values; dialed rows ten, or eight for a "BLOCKED" one.
    const bool events = values.size() == LogTableColumns(LogTableKind::Events).size();
    const auto columns = LogTableColumns(events ? LogTableKind::Events : LogTableKind::Dialed);
    if (values.size() > columns.size()) return false;
    OdbcConnection conn;
    if (!connect(s, conn)) return false;
    // Named columns: a "BLOCKED" dialed row leaves its byte counts without a value.
    std::string text = "insert into " + QuoteSqlIdentifier(table) + " (";
    std::string markers;
    for (size_t i = 0; i < values.size(); ++i) {
      text += (i ? ", " : "");
      text += LogColumnName(columns[i]);
      markers += (i ? ", ?" : "?");
    }
    text += ") values (" + markers + ")";
    // A value longer than its column costs the whole row.
    std::vector<std::string_view> fitted(values.begin(), values.end());
    for (size_t i = 0; i < fitted.size(); ++i) fitted[i] = CutToColumn(fitted[i], LogColumnWidth(columns[i]));
    OdbcStatement stmt;
    if (stmt.ExecuteWith(conn, text, fitted)) return true;
    reportFailure("\nLog to database sql statemente failed: " + text + "\n", stmt.LastDiagnostic());
    return false;
  }

  bool CreateLogTable(const LogSettings& s, std::string_view table, LogTableKind kind) override {
    OdbcConnection conn;
    if (!connect(s, conn)) return false;
    const std::string text = LogTableCreateStatement(table, kind);
    OdbcStatement stmt;
    if (stmt.Execute(conn, text)) return true;
    reportFailure("\nCreate table sql statement failed: " + text + "\n", stmt.LastDiagnostic());
    return false;
  }
};

}  // namespace

OdbcLogSinkPtr MakeDatabaseLogSink() { return std::make_shared<DatabaseLogSink>(); }

}  // namespace quorin
