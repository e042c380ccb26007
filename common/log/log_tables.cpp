#include "common/log/log_tables.h"

#include "common/odbc/odbc.h"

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

}  // namespace

std::span<const std::string_view> LogTableColumns(LogTableKind kind) {
  if (kind == LogTableKind::Dialed) return kDialedColumns;
  return kEventColumns;
}

std::string_view LogColumnName(std::string_view definition) {
  return definition.substr(0, definition.find(' '));
}

std::string LogTableCreateStatement(std::string_view table, LogTableKind kind) {
  std::string text = "create table " + QuoteSqlIdentifier(table) + " (";
  bool first = true;
  for (std::string_view column : LogTableColumns(kind)) {
    if (!first) text += ", ";
    text += column;
    first = false;
  }
  text += ");";
  return text;
}

}  // namespace quorin
