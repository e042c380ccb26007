/*
 * Loads a pool's phone book from a database table or a text file and builds the SQL and text forms
 * in which one is stored. The flag bits of the pool choose the source, and both sources append
 * entries to the same list under one length limit. Failures of the table path travel as exceptions
 * inside this code and leave LoadPhoneBook() as 0.
 */
#include "common/phonebook/phonebook.h"

#include <fstream>
#include <iostream>

#include "common/odbc/odbc.h"

namespace quorin {
namespace {

// More than any phone book a person keeps; a runaway file is not read whole.
constexpr std::streamsize kMaxPhoneBookFile = 16 << 20;

// The carriage return counts as blank, so files with Windows line ends parse the same.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

bool fits(std::string_view id, std::string_view real) {
  return id.size() <= kPhoneBookFieldMax && real.size() <= kPhoneBookFieldMax;
}

// Throws code 0 when connecting fails, 2 when the table cannot be created and 1 when the second
// read fails. conn is declared before the statements, so they are destroyed first, while it is
// still connected.
void readTable(const PoolRecord& pool, PhoneBook& list) {
  OdbcConnection conn;
  if (!conn.Open() ||
      !conn.Connect(FieldView(pool.VPBODBC), FieldView(pool.VPBODBCLogin), FieldView(pool.VPBODBCPwd))) {
    std::cerr << "\nDatabase connection failed\n";
    throw ODBCException(0);
  }
  const std::string_view table = FieldView(pool.VPBTableName);
  const std::string select = PhoneBookSelectStatement(table);
  OdbcStatement stmt;
  if (!stmt.Execute(conn, select)) {
    // Taken as a missing table: create it empty, then read again.
    OdbcStatement create;
    if (!create.Execute(conn, PhoneBookCreateStatement(table))) {
      std::cerr << "Create phone book database table failed: " << create.LastDiagnostic().message
                << '\n';
      throw ODBCException(2);
    }
    create.Reset();
    if (!stmt.Execute(conn, select)) {
      std::cerr << "Getting data from the phonebook failed: " << stmt.LastDiagnostic().message
                << '\n';
      throw ODBCException(1);
    }
  }
  while (stmt.Fetch()) {
    const int columns = stmt.ColumnCount();
    PhoneBookEntry e;
    for (int c = 1; c <= columns; ++c) {
      std::string text = stmt.ColumnText(c);
      // Columns count by position, not name; further ones are ignored. Unlike in the text form, a
      // row with an empty field is kept.
      if (c == 1) e.virtualId = std::move(text);
      if (c == 2) e.realNumber = std::move(text);
    }
    if (fits(e.virtualId, e.realNumber)) list.push_back(std::move(e));
  }
}

}  // namespace

// Appends to out without clearing it and keeps duplicates. The line "101, 555 ,x" gives "101" and
// "555"; what follows a second comma is dropped, and lines without a comma are skipped.
void ParsePhoneBookText(std::string_view text, PhoneBook& out) {
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    size_t c1 = line.find(',');
    if (c1 == std::string_view::npos) continue;
    std::string_view id = trim(line.substr(0, c1));
    std::string_view rest = line.substr(c1 + 1);
    std::string_view real = trim(rest.substr(0, rest.find(',')));
    if (id.empty() || real.empty() || !fits(id, real)) continue;
    out.push_back(PhoneBookEntry{std::string(id), std::string(real)});
  }
}

std::string PhoneBookSelectStatement(std::string_view table) {
  return "SELECT * FROM " + QuoteSqlIdentifier(table);
}

std::string PhoneBookCreateStatement(std::string_view table) {
  return "create table " + QuoteSqlIdentifier(table) +
         " (VirtualID_ varchar(32), RealNumber_ varchar(32));";
}

std::string PhoneBookInsertStatement(std::string_view table) {
  return "insert into " + QuoteSqlIdentifier(table) + " (VirtualID_, RealNumber_) values (?, ?)";
}

// Bind the new ID, the new number, then the old ID. Every row with the old ID changes.
std::string PhoneBookUpdateStatement(std::string_view table) {
  return "update " + QuoteSqlIdentifier(table) + " set VirtualID_ = ?, RealNumber_ = ? where VirtualID_ = ?";
}

std::string PhoneBookDeleteStatement(std::string_view table) {
  return "delete from " + QuoteSqlIdentifier(table) + " where VirtualID_ = ?";
}

// Nothing is escaped, so an entry reads back unchanged only if its fields hold no comma or line
// break.
std::string FormatPhoneBookText(const PhoneBook& book) {
  std::string out;
  for (const PhoneBookEntry& e : book) out += e.virtualId + "," + e.realNumber + "\n";
  return out;
}

// The none bit wins over the others and leaves list untouched; otherwise list is emptied first.
// The table is preferred when both source bits are set, with no fallback to the file. 1 means the
// source was read, even if it held no entries.
int LoadPhoneBook(const PoolRecord& pool, PhoneBook& list) {
  const int32_t kind = pool.VirtualPhoneBook;
  if (kind & kPhoneBookNone) return 0;
  list.clear();
  if (kind & kPhoneBookTable) {
    try {
      readTable(pool, list);
      return 1;
    } catch (...) {
      list.clear();
      return 0;
    }
  }
  if (kind & kPhoneBookFile) {
    std::ifstream in(std::string(FieldView(pool.VPBFileName)), std::ios::binary);
    if (!in) return 0;
    std::string content;
    char chunk[8192];
    while (in && static_cast<std::streamsize>(content.size()) < kMaxPhoneBookFile) {
      in.read(chunk, sizeof chunk);
      // The last read usually comes up short and ends the loop, but gcount() still counts its
      // bytes.
      content.append(chunk, static_cast<size_t>(in.gcount()));
    }
    ParsePhoneBookText(content, list);
    return 1;
  }
  return 0;
}

}  // namespace quorin
