/*
 * Runs SQL through a driver manager that is loaded at run time, with its functions called through
 * one shared table of pointers. Opening a connection or listing data sources fills that table
 * first; the other methods rely on it and guard themselves by checking for a handle, which can
 * exist only after a successful load. A connection is opened, then connected, and only then can
 * statements be allocated on it. Statements must be reset or destroyed before their connection
 * closes, because disconnecting frees the handles they still hold.
 */
#include "common/odbc/odbc.h"

#include "common/dynlib/dynlib.h"
#include "common/odbc/driver_pin.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <vector>

namespace quorin {
namespace {

// The driver manager, opened when the first connection or listing needs it.
struct OdbcApi {
  decltype(&::SQLAllocHandle) AllocHandle = nullptr;
  decltype(&::SQLSetEnvAttr) SetEnvAttr = nullptr;
  decltype(&::SQLSetConnectAttr) SetConnectAttr = nullptr;
  decltype(&::SQLConnect) Connect = nullptr;
  decltype(&::SQLDisconnect) Disconnect = nullptr;
  decltype(&::SQLFreeHandle) FreeHandle = nullptr;
  decltype(&::SQLGetDiagRec) GetDiagRec = nullptr;
  decltype(&::SQLExecDirect) ExecDirect = nullptr;
  decltype(&::SQLBindParameter) BindParameter = nullptr;
  decltype(&::SQLCloseCursor) CloseCursor = nullptr;
  decltype(&::SQLFetch) Fetch = nullptr;
  decltype(&::SQLNumResultCols) NumResultCols = nullptr;
  decltype(&::SQLGetData) GetData = nullptr;
  decltype(&::SQLDataSources) DataSources = nullptr;
};

// One table for the whole process. Its pointers stay null until loadOdbc() has succeeded, so
// nothing may be called through it before that.
OdbcApi& odbc() {
  static OdbcApi api;
  return api;
}

DynamicLibrary& odbcLibrary() {
  static DynamicLibrary library(QUORIN_ODBC_SONAME);
  return library;
}

// Cheap to call before each use, since the library is opened only the first time. A failed first
// attempt is final too: later calls return false without trying again.
bool loadOdbc() {
  OdbcApi& api = odbc();
  return odbcLibrary().Load({
      Slot("SQLAllocHandle", api.AllocHandle),
      Slot("SQLSetEnvAttr", api.SetEnvAttr),
      Slot("SQLSetConnectAttr", api.SetConnectAttr),
      Slot("SQLConnect", api.Connect),
      Slot("SQLDisconnect", api.Disconnect),
      Slot("SQLFreeHandle", api.FreeHandle),
      Slot("SQLGetDiagRec", api.GetDiagRec),
      Slot("SQLExecDirect", api.ExecDirect),
      Slot("SQLBindParameter", api.BindParameter),
      Slot("SQLCloseCursor", api.CloseCursor),
      Slot("SQLFetch", api.Fetch),
      Slot("SQLNumResultCols", api.NumResultCols),
      Slot("SQLGetData", api.GetData),
      Slot("SQLDataSources", api.DataSources)});
}

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }
// A statement that ran but touched no row (a delete from an empty table) answers
// SQL_NO_DATA: it still ran.
bool ran(SQLRETURN rc) { return succeeded(rc) || rc == SQL_NO_DATA; }

// Reads record 1 only. The buffers leave room for the terminating zero: five state characters and
// up to 255 message bytes. A null handle returns early, which also keeps GetDiagRec from being
// called while its pointer is still null.
OdbcDiagnostic diagnosticOf(SQLSMALLINT type, void* handle) {
  OdbcDiagnostic d;
  if (!handle) return d;
  SQLCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLCHAR message[256] = {};
  SQLSMALLINT length = 0;
  SQLRETURN rc = odbc().GetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length);
  if (!succeeded(rc)) return d;
  d.state = reinterpret_cast<const char*>(state);
  d.message = reinterpret_cast<const char*>(message);
  return d;
}

// NUL-terminated copy; an empty text is passed as no value at all.
struct CText {
  std::string text;
  explicit CText(std::string_view v) : text(v) {}
  // The pointer refers to text, so this object must outlive the ODBC call that receives it.
  SQLCHAR* Arg() { return text.empty() ? nullptr : reinterpret_cast<SQLCHAR*>(text.data()); }
  SQLSMALLINT Len() const { return text.empty() ? 0 : SQL_NTS; }
};

}  // namespace

// Starts with Close(), so an object that was already open can be opened again without leaking its
// handles. Each handle is stored as soon as it exists, which lets Close() release whatever a later
// failed step leaves behind.
bool OdbcConnection::Open() {
  Close();
  loadError_.clear();
  if (!loadOdbc()) {
    loadError_ = odbcLibrary().Error();
    return false;
  }
  SQLHENV env = SQL_NULL_HENV;
  if (!succeeded(odbc().AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return false;
  env_ = env;
  // The version has to be set before a connection handle is allocated; the driver manager refuses
  // the allocation otherwise.
  if (!succeeded(odbc().SetEnvAttr(env, SQL_ATTR_ODBC_VERSION,
                               reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    Close();
    return false;
  }
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!succeeded(odbc().AllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    Close();
    return false;
  }
  dbc_ = dbc;
  return true;
}

bool OdbcConnection::Connect(std::string_view dataSource, std::string_view user,
                             std::string_view password) {
  // Needs a successful Open() and refuses a second connect. After a failed attempt the handle
  // stays, so LastDiagnostic() can still read the reason.
  if (!dbc_ || connected_) return false;
  // A database that does not answer must not hold the caller (and the log lock) forever.
  odbc().SetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(kOdbcLoginTimeoutSeconds)), 0);
  CText dsn(dataSource), uid(user), pwd(password);
  // Taken before the connect, so that the difference afterwards is what this connect brought in.
  const auto loadedBefore = odbc_internal::LoadedObjects();
  SQLRETURN rc = odbc().Connect(dbc_, reinterpret_cast<SQLCHAR*>(dsn.text.data()), SQL_NTS, uid.Arg(),
                            uid.Len(), pwd.Arg(), pwd.Len());
  // The copy of the password does not outlive the call.
  std::fill(pwd.text.begin(), pwd.text.end(), '\0');
  connected_ = succeeded(rc);
  if (connected_) odbc_internal::PinObjectsLoadedSince(loadedBefore);
  return connected_;
}

// The order matters: ODBC does not free a connection handle that is still connected, nor an
// environment that still has connections. Clearing the members makes a second call do nothing.
void OdbcConnection::Close() {
  if (dbc_) {
    if (connected_) odbc().Disconnect(dbc_);
    odbc().FreeHandle(SQL_HANDLE_DBC, dbc_);
  }
  if (env_) odbc().FreeHandle(SQL_HANDLE_ENV, env_);
  dbc_ = nullptr;
  env_ = nullptr;
  connected_ = false;
}

// A load failure has no handle to ask, so its stored text comes first, cut to the same 255
// characters as a driver message. When another step of Open() fails, no connection handle remains
// and both texts are empty.
OdbcDiagnostic OdbcConnection::LastDiagnostic() const {
  // IM003: the ODBC state for a library that could not be loaded.
  if (!loadError_.empty()) return {"IM003", loadError_.substr(0, 255)};
  return diagnosticOf(SQL_HANDLE_DBC, dbc_);
}

// Dropping the old handle first means each run starts without the cursor or parameters of the
// previous one.
bool OdbcStatement::Allocate(OdbcConnection& conn) {
  Reset();
  if (!conn.Connected()) return false;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!succeeded(odbc().AllocHandle(SQL_HANDLE_STMT, conn.Handle(), &stmt))) return false;
  stmt_ = stmt;
  allocated_ = true;
  return true;
}

bool OdbcStatement::Execute(OdbcConnection& conn, const std::string& text) {
  if (!Allocate(conn)) return false;
  std::string copy = text;
  // On failure the handle stays allocated, so LastDiagnostic() can tell why until the next run or
  // Reset().
  return ran(odbc().ExecDirect(stmt_, reinterpret_cast<SQLCHAR*>(copy.data()), SQL_NTS));
}

bool OdbcStatement::ExecuteWith(OdbcConnection& conn, const std::string& text,
                                std::span<const std::string_view> values) {
  if (!Allocate(conn)) return false;
  std::string copy = text;
  // Bound buffers must stay put until the statement has run. A one-off statement is
  // run directly rather than prepared: psqlODBC loses memory on every prepared
  // statement that fails, and the first row into a missing table always does.
  std::vector<std::string> buffers(values.begin(), values.end());
  // Sized once before binding: the driver keeps the address of each element and reads it during
  // ExecDirect, so neither vector may grow after the loop has begun.
  std::vector<SQLLEN> lengths(values.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    lengths[i] = static_cast<SQLLEN>(buffers[i].size());
    // A column size of 0 can be refused as an invalid precision, so an empty value declares 1. Its
    // length stays 0, which binds an empty string and not NULL.
    SQLULEN columnSize = buffers[i].empty() ? 1 : buffers[i].size();
    SQLRETURN rc = odbc().BindParameter(stmt_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
                                    SQL_C_CHAR, SQL_VARCHAR, columnSize, 0, buffers[i].data(),
                                    lengths[i], &lengths[i]);
    if (!succeeded(rc)) return false;
  }
  return ran(odbc().ExecDirect(stmt_, reinterpret_cast<SQLCHAR*>(copy.data()), SQL_NTS));
}

void OdbcStatement::Reset() {
  if (!allocated_) return;
  // Fails when the statement left no open cursor, as after an insert; the result is ignored
  // because the handle is freed next anyway.
  odbc().CloseCursor(stmt_);
  odbc().FreeHandle(SQL_HANDLE_STMT, stmt_);
  stmt_ = nullptr;
  allocated_ = false;
}

bool OdbcStatement::Fetch() { return allocated_ && succeeded(odbc().Fetch(stmt_)); }

// 0 stands for no statement, a failed query and a statement without a result set alike.
int OdbcStatement::ColumnCount() {
  SQLSMALLINT n = 0;
  if (!allocated_ || !succeeded(odbc().NumResultCols(stmt_, &n))) return 0;
  return n;
}

// Callers should read columns in rising order, as many drivers do not let SQLGetData go back to an
// earlier one.
std::string OdbcStatement::ColumnText(int column) {
  if (!allocated_) return {};
  char buffer[256] = {};
  SQLLEN length = 0;
  SQLRETURN rc = odbc().GetData(stmt_, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, buffer,
                            sizeof buffer, &length);
  // Truncation answers SQL_SUCCESS_WITH_INFO, which counts as success: a 300-byte value returns
  // here as its first 255 bytes.
  if (succeeded(rc)) return length == SQL_NULL_DATA ? std::string() : std::string(buffer);
  if (length <= 0) return {};
  std::vector<char> whole(static_cast<size_t>(length) + 1, '\0');
  rc = odbc().GetData(stmt_, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, whole.data(),
                  static_cast<SQLLEN>(whole.size()), &length);
  if (!succeeded(rc)) return {};
  return std::string(whole.data());
}

OdbcDiagnostic OdbcStatement::LastDiagnostic() const { return diagnosticOf(SQL_HANDLE_STMT, stmt_); }

// Uses an environment of its own, so no OdbcConnection is needed. error is written only when the
// library cannot be loaded.
std::vector<std::string> OdbcSystemDataSources(std::string* error) {
  std::vector<std::string> out;
  if (!loadOdbc()) {
    if (error) *error = odbcLibrary().Error();
    return out;
  }
  SQLHENV env = SQL_NULL_HENV;
  if (!succeeded(odbc().AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return out;
  odbc().SetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLCHAR name[SQL_MAX_DSN_LENGTH + 1], desc[256];
  SQLSMALLINT nameLen = 0, descLen = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST_SYSTEM;
  // The bound ends the listing even if the driver manager never reports the end.
  for (int i = 0; i < 10000; ++i) {
    SQLRETURN rc = odbc().DataSources(env, direction, name, sizeof name, &nameLen, desc, sizeof desc, &descLen);
    if (!succeeded(rc)) break;
    out.emplace_back(reinterpret_cast<const char*>(name));
    // Continues the listing begun with SQL_FETCH_FIRST_SYSTEM, so user data sources stay out.
    direction = SQL_FETCH_NEXT;
  }
  odbc().FreeHandle(SQL_HANDLE_ENV, env);
  return out;
}

// Doubling keeps a quote in the name from ending the identifier: a"b becomes "a""b".
std::string QuoteSqlIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace quorin
