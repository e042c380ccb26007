#pragma once
// Where database logging plugs into the log writer. The writer decides when a row is
// due and what happens when it cannot be stored; a sink only talks to the database.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/log/log_tables.h"
#include "server/config/settings.h"

namespace quorin {


class OdbcLogSink {
 public:
  virtual ~OdbcLogSink() = default;
  // Adds one row to table. values are in the table's column order, timestamp first;
  // a "BLOCKED" dialed row has eight values (the byte count columns get no value).
  // True when the row was stored.
  virtual bool InsertLogRow(const LogSettings& settings, std::string_view table,
                            std::span<const std::string_view> values) = 0;
  // Creates table with the columns of its kind. True when the statement ran.
  virtual bool CreateLogTable(const LogSettings& settings, std::string_view table,
                              LogTableKind kind) = 0;
};
using OdbcLogSinkPtr = std::shared_ptr<OdbcLogSink>;

// The sink that stores rows through the ODBC data source of the log settings.
// Table names are quoted identifiers in every statement, so a database that folds
// unquoted names finds the table it created.
OdbcLogSinkPtr MakeDatabaseLogSink();

}  // namespace quorin
