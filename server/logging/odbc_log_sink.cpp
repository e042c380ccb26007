// Database logging through the ODBC layer: one connection per row, as the log lock
// serialises every writer anyway.
#include <iostream>
#include <iterator>
#include <string>

#include "common/odbc/odbc.h"
#include "server/logging/odbc_sink.h"

namespace quorin {
namespace {

constexpr std::string_view kEventColumns[] = {
    "Timestamp_ varchar(32)", "System_ varchar(64)", "IP_ varchar(64)",
    "Port_ varchar(16)",      "Pool_ varchar(16)",   "Event_ varchar(16)",
    "Users_ varchar(128)",    "Phone_ varchar(32)",  "Comment_ varchar(64)"};
constexpr std::string_view kDialedColumns[] = {
    "Timestamp_ varchar(32)", "Duration_ varchar(32)", "Phone_ varchar(32)",
    "Users_ varchar(128)",    "System_ varchar(64)",   "IP_ varchar(64)",
    "Port_ varchar(16)",      "Pool_ varchar(16)",     "BSent_ varchar(128)",
    "BRecive_ varchar(128)"};

std::span<const std::string_view> columnsOf(LogTableKind kind) {
  if (kind == LogTableKind::Dialed) return kDialedColumns;
  return kEventColumns;
}

std::string_view columnName(std::string_view definition) {
  return definition.substr(0, definition.find(' '));
}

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
    const auto columns = columnsOf(values.size() == std::size(kEventColumns) ? LogTableKind::Events
                                                                             : LogTableKind::Dialed);
    if (values.size() > columns.size()) return false;
    OdbcConnection conn;
    if (!connect(s, conn)) return false;
    // Named columns: a "BLOCKED" dialed row leaves its byte counts without a value.
    std::string text = "insert into " + QuoteSqlIdentifier(table) + " (";
    std::string markers;
    for (size_t i = 0; i < values.size(); ++i) {
      text += (i ? ", " : "");
      text += columnName(columns[i]);
      markers += (i ? ", ?" : "?");
    }
    text += ") values (" + markers + ")";
    OdbcStatement stmt;
    if (stmt.ExecuteWith(conn, text, values)) return true;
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

std::string LogTableCreateStatement(std::string_view table, LogTableKind kind) {
  std::string text = "create table " + QuoteSqlIdentifier(table) + " (";
  bool first = true;
  for (std::string_view column : columnsOf(kind)) {
    if (!first) text += ", ";
    text += column;
    first = false;
  }
  text += ");";
  return text;
}

OdbcLogSinkPtr MakeDatabaseLogSink() { return std::make_shared<DatabaseLogSink>(); }

}  // namespace quorin
