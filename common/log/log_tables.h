#pragma once
// The database log tables both programs know: the server creates and fills them,
// the monitor creates "allpools" when its connection test finds none.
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
// "create table "<table>" (<columns of kind>);" with the table as a quoted identifier.
std::string LogTableCreateStatement(std::string_view table, LogTableKind kind);

}  // namespace quorin
