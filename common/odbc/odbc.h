#pragma once
// A small layer over the ODBC driver manager (unixODBC): one connection, one
// statement at a time, text in and text out. Shared by database logging and the
// phone book.
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

class ODBCException : public std::exception {
 public:
  explicit ODBCException(int32_t code) : code_(code) {}
  int32_t Code() const { return code_; }
  const char* what() const noexcept override { return "ODBC failure"; }

 private:
  int32_t code_;
};

// First diagnostic record of a handle; both texts empty when there is none.
struct OdbcDiagnostic {
  std::string state;    // five characters
  std::string message;  // at most 255 characters
};

// Seconds a connect may wait for the database before it counts as failed.
inline constexpr int kOdbcLoginTimeoutSeconds = 10;

class OdbcConnection {
 public:
  OdbcConnection() = default;
  ~OdbcConnection() { Close(); }
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  // Environment with ODBC version 3 and a connection handle. False on failure;
  // LastDiagnostic() then names the driver manager's library when it could not be
  // loaded (state IM003).
  bool Open();
  // Connects to a data source. The user name and password go to the driver as
  // separate arguments (empty ones as none), never spliced into a connection string,
  // so no value can add attributes of its own.
  bool Connect(std::string_view dataSource, std::string_view user, std::string_view password);
  // Disconnects when connected and frees both handles. Safe to call twice.
  void Close();
  OdbcDiagnostic LastDiagnostic() const;
  bool Connected() const { return connected_; }
  void* Handle() const { return dbc_; }

 private:
  void* env_ = nullptr;
  void* dbc_ = nullptr;
  bool connected_ = false;
  std::string loadError_;
};

class OdbcStatement {
 public:
  OdbcStatement() = default;
  ~OdbcStatement() { Reset(); }
  OdbcStatement(const OdbcStatement&) = delete;
  OdbcStatement& operator=(const OdbcStatement&) = delete;

  // Releases the previous handle, allocates a new one and runs text directly.
  bool Execute(OdbcConnection& conn, const std::string& text);
  // Same, but text carries one "?" per value and every value is bound as a
  // character parameter: values can never change what the statement does.
  bool ExecuteWith(OdbcConnection& conn, const std::string& text,
                   std::span<const std::string_view> values);
  // Closes the cursor and frees the handle; nothing when none is allocated.
  void Reset();
  // Next row of the result; false at the end or on failure.
  bool Fetch();
  int ColumnCount();
  // Column (1-based) of the current row as text. A value that does not fit the
  // 256-byte buffer arrives cut to 255 characters; NULL reads as empty.
  std::string ColumnText(int column);
  OdbcDiagnostic LastDiagnostic() const;
  bool Allocated() const { return allocated_; }

 private:
  bool Allocate(OdbcConnection& conn);
  void* stmt_ = nullptr;
  bool allocated_ = false;
};

// Names of the system data sources (those a service sees), in the driver manager's
// order. None when the driver manager cannot be loaded: error then says why.
std::vector<std::string> OdbcSystemDataSources(std::string* error = nullptr);

// name as a double-quoted SQL identifier, inner quotes doubled.
std::string QuoteSqlIdentifier(std::string_view name);

}  // namespace quorin
