/*
 * Holds the log tables as lists of column definitions and derives the rest from them. The create
 * statement joins the definitions of a kind as they stand, while the name and width helpers parse
 * those same texts, so an edit to a definition reaches all of them.
 */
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

// Builds the number digit by digit: "Port_ varchar(16)" gives 1, then 1 * 10 + 6 = 16. A
// definition without a parenthesis, or without a digit right after it, gives 0.
size_t LogColumnWidth(std::string_view definition) {
  const size_t open = definition.find('(');
  size_t width = 0;
  for (size_t i = open + 1; open != std::string_view::npos && i < definition.size(); ++i) {
    if (definition[i] < '0' || definition[i] > '9') break;
    width = width * 10 + static_cast<size_t>(definition[i] - '0');
  }
  return width;
}

std::string_view CutToColumn(std::string_view value, size_t width) {
  if (value.size() <= width) return value;
  // Back off over continuation bytes to the start of the character that did not fit;
  // at most three of them belong to one character.
  size_t end = width;
  // With width 4, "abcéd" has the second byte of é at index 4, so end drops to 3 and "abc" is
  // returned.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80; ++back) --end;
  return value.substr(0, end);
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
