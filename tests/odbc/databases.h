#pragma once
// Data sources for tests: a private odbcinst.ini/odbc.ini (never the machine's),
// a SQLite database file, and a PostgreSQL cluster in a temporary folder, started on
// first use and stopped with the object. It runs as "postgres" when the test runs as root.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorin::testing {

class TestDatabases {
 public:
  static constexpr const char* kLite = "quorin_lite";
  static constexpr const char* kPostgres = "quorin_pg";
  static constexpr const char* kPostgresDown = "quorin_pg_down";
  // A PostgreSQL address where a test may put a socket that never answers.
  static constexpr const char* kPostgresMute = "quorin_pg_mute";

  TestDatabases() {
    char tmpl[] = "/tmp/quorin-odbc-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    const std::string lite = findFile("libsqlite3odbc.so");
    const std::string psql = findFile("psqlodbca.so");
    std::ofstream(root_ + "/odbcinst.ini") << "[QuorinSQLite]\nDriver=" << lite
                                           << "\n\n[QuorinPostgreSQL]\nDriver=" << psql << "\n";
    hasPsqlDriver_ = !psql.empty();
    pgData_ = root_ + "/pg";
    if (::geteuid() == 0) {
      pgUser_ = "postgres";
    } else {
      struct passwd* pw = ::getpwuid(::geteuid());
      pgUser_ = pw ? pw->pw_name : "postgres";
    }
    std::ofstream ini(root_ + "/odbc.ini");
    ini << "[" << kLite << "]\nDriver=QuorinSQLite\nDatabase=" << root_ << "/lite.db\n\n";
    const std::string pgSection = "Driver=QuorinPostgreSQL\nPort=5432\nDatabase=postgres\nUsername=" + pgUser_ + "\n";
    ini << "[" << kPostgres << "]\nServername=" << pgData_ << "\n" << pgSection << "\n";
    ini << "[" << kPostgresDown << "]\nServername=" << root_ << "/nowhere\n" << pgSection << "\n";
    ini << "[" << kPostgresMute << "]\nServername=" << MuteFolder() << "\n" << pgSection;
    ini.close();
    ::setenv("ODBCSYSINI", root_.c_str(), 1);
    ::setenv("ODBCINI", (root_ + "/odbc.ini").c_str(), 1);
  }
  ~TestDatabases() {
    if (postgresUp_ == 1) asDatabaseUser(pgBin_ + "/pg_ctl -D " + pgData_ + " -m immediate -w stop");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TestDatabases(const TestDatabases&) = delete;
  TestDatabases& operator=(const TestDatabases&) = delete;

  // Starts the cluster on first use (once per process); false when it cannot run here.
  bool EnsurePostgres() {
    if (postgresUp_ < 0) postgresUp_ = hasPsqlDriver_ && startPostgres() ? 1 : 0;
    return postgresUp_ == 1;
  }
  bool HasPostgresDriver() const { return hasPsqlDriver_; }
  const std::string& Root() const { return root_; }
  std::string MuteFolder() const { return root_ + "/mute"; }

 private:
  static std::string findFile(const std::string& name) {
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator("/usr/lib", ec)) {
      auto candidate = dir.path() / "odbc" / name;
      if (std::filesystem::exists(candidate, ec)) return candidate.string();
    }
    return {};
  }

  int asDatabaseUser(const std::string& command) {
    std::string line = command + " >>" + root_ + "/postgres.log 2>&1";
    if (::geteuid() == 0) line = "runuser -u postgres -- sh -c '" + line + "'";
    return std::system(line.c_str());
  }

  bool startPostgres() {
    std::error_code ec;
    for (const auto& v : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      if (std::filesystem::exists(v.path() / "bin" / "initdb", ec)) pgBin_ = (v.path() / "bin").string();
    }
    if (pgBin_.empty()) return false;
    std::filesystem::create_directory(pgData_, ec);
    if (::geteuid() == 0) {
      struct passwd* pw = ::getpwnam("postgres");
      if (!pw) return false;
      if (::chown(pgData_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
      ::chmod(root_.c_str(), 0777);
    }
    ::chmod(pgData_.c_str(), 0700);
    // Unix socket only, inside the cluster's own folder: no TCP port to collide on.
    if (asDatabaseUser(pgBin_ + "/initdb -A trust -U " + pgUser_ + " -D " + pgData_) != 0) return false;
    return asDatabaseUser(pgBin_ + "/pg_ctl -D " + pgData_ + " -w -t 60 -o \"-k " + pgData_ +
                          " -c listen_addresses= -c fsync=off\" start") == 0;
  }

  std::string root_, pgBin_, pgData_, pgUser_;
  int postgresUp_ = -1;  // not tried yet
  bool hasPsqlDriver_ = false;
};

}  // namespace quorin::testing
