#pragma once
// A pool's virtual phone book: virtual IDs that stand for real numbers, kept in a
// text file or in a table of an ODBC data source. Both programs load it the same way.
#include <string>
#include <string_view>
#include <vector>

#include "common/config/pool.h"

namespace quorin {

struct PhoneBookEntry {
  std::string virtualId;
  std::string realNumber;
  bool operator==(const PhoneBookEntry&) const = default;
};
using PhoneBook = std::vector<PhoneBookEntry>;

// VirtualPhoneBook bits.
inline constexpr int32_t kPhoneBookFile = 1;
inline constexpr int32_t kPhoneBookTable = 2;
inline constexpr int32_t kPhoneBookNone = 128;

// Width of both table columns. Longer entries are skipped when loaded from either
// store: a number cut short would dial somebody else, and the bound keeps every
// rewritten dial command short.
inline constexpr size_t kPhoneBookFieldMax = 32;

// Appends the entries of the text file's content: "virtual ID,real number" per
// line, both trimmed of spaces, tabs, CR and LF; text after a second comma ignored;
// lines with an empty (or over-long) field skipped.
void ParsePhoneBookText(std::string_view text, PhoneBook& out);

// Loads the pool's phone book into list. 1 when a store was read (the list may be
// empty), 0 when the pool has none or its store could not be read. list is emptied
// first, except when the pool has no phone book. A missing table is created empty.
int LoadPhoneBook(const PoolRecord& pool, PhoneBook& list);

// The statements of the table store, for the table name as configured.
std::string PhoneBookSelectStatement(std::string_view table);
std::string PhoneBookCreateStatement(std::string_view table);
// Changes to the table, every value a bound "?": insert (virtual ID, real number),
// update (new virtual ID, new real number, old virtual ID), delete (virtual ID).
std::string PhoneBookInsertStatement(std::string_view table);
std::string PhoneBookUpdateStatement(std::string_view table);
std::string PhoneBookDeleteStatement(std::string_view table);

// The text file's content for book: "virtual ID,real number" and LF per entry, in order.
std::string FormatPhoneBookText(const PhoneBook& book);

}  // namespace quorin
