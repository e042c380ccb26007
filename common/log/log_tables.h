#pragma once
// The database log tables both programs know: the server creates and fills them,
// the monitor creates "allpools" when its connection test finds none.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quorin {

inline constexpr std::string_view kAllPoolsTable = "allpools";
inline constexpr std::string_view kDialedTable = "dialed";

enum class LogTableKind {
  Events,  // "allpools" and one table per configured pool
  Dialed,  // "dialed"
};

// Column definitions ("Name_ varchar(n)") of a table kind, in row order.
std::span<const std::string_view> LogTableColumns(LogTableKind kind);
// The name part of a column definition.
std::string_view LogColumnName(std::string_view definition);
// The width n of a "Name_ varchar(n)" definition.
size_t LogColumnWidth(std::string_view definition);
// value cut to at most width bytes, never inside a UTF-8 sequence: the database refuses
// a row with a longer value, and counts characters where we count bytes.
std::string_view CutToColumn(std::string_view value, size_t width);
// "create table "<table>" (<columns of kind>);" with the table as a quoted identifier.
std::string LogTableCreateStatement(std::string_view table, LogTableKind kind);

}  // namespace quorin
