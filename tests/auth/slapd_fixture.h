/*
 * Starts a private slapd for a test and ends it with the object that owns it. The Slapd
 * constructor writes schema, configuration and data into its folder, has slapadd load the
 * database, starts slapd and waits until its socket accepts a connection. RunPlain launches both
 * programs, and LdapiUri turns the socket path into the address that server and clients share.
 * Failures of either program are kept as text, so callers must look at error() before using the
 * server.
 */
#pragma once
// A throwaway slapd over ldapi:// in a scratch folder, with a small schema for
// the attributes a Windows-style domain directory answers with.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/auth/cwrap_env.h"

namespace quorin::testing {

// Full paths, because execve does not search PATH.
inline constexpr const char* kSlapd = "/usr/sbin/slapd";
inline constexpr const char* kSlapadd = "/usr/sbin/slapadd";

// Matching rules decide how lookups behave: caseIgnoreMatch lets "other" find OTHER. The member
// attribute comes from core.schema, so slapd.conf must include that file before this one.
inline const char* kTestSchema = R"(
attributetype ( 1.3.6.1.4.1.4203.666.77.1 NAME 'configurationNamingContext'
  EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )
attributetype ( 1.3.6.1.4.1.4203.666.77.2 NAME 'nETBIOSName'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.4203.666.77.3 NAME 'nCName'
  EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )
attributetype ( 1.3.6.1.4.1.4203.666.77.4 NAME 'sAMAccountType'
  EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 )
attributetype ( 1.3.6.1.4.1.4203.666.77.5 NAME 'objectSid'
  EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )
attributetype ( 1.3.6.1.4.1.4203.666.77.6 NAME 'objectCategory'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.4203.666.77.10 NAME 'qtestEntry' SUP top STRUCTURAL
  MUST cn MAY ( nETBIOSName $ nCName $ sAMAccountType $ objectSid $ objectCategory $ member ) )
)";

// Runs a program with a plain environment (no preloaded wrappers); its exit code.
// Runs a program with a plain environment (no preloaded wrappers). In the
// foreground: its exit code. In the background: 0 and its pid; it gets SIGTERM
// when this test program ends, however it ends.
inline int RunPlain(const std::vector<std::string>& args, pid_t* background = nullptr) {
  // Filled before the fork, so the child only makes system calls until execve. The pointers refer
  // to the strings in args, which outlive their use here.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path, nullptr};
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (background) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended between fork and prctl, the death signal would never arrive. A changed
    // parent pid reveals that, and the child leaves at once.
    if (background && ::getppid() != parent) ::_exit(127);
    // Only standard output is silenced; error messages still reach the test log.
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 1);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  if (background) {
    *background = pid;
    // This says only that the fork worked. A failed execve shows up later as exit code 127, when
    // the caller waits for the pid.
    return 0;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A program killed by a signal has no exit code and counts as -1, a failure like any other
  // nonzero result.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string LdapiUri(const std::string& socketPath) {
  std::string uri = "ldapi://";
  for (char c : socketPath) uri += c == '/' ? std::string("%2F") : std::string(1, c);
  return uri;
}

class Slapd {
 public:
  // Writes the configuration and loads `ldif` into a fresh database under dir.
  Slapd(const std::string& dir, const std::string& suffix, const std::string& rootDse, const std::string& ldif)
      : dir_(dir), socket_(dir + "/ldapi") {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);  // a former run's database and socket
    std::filesystem::create_directories(dir + "/db");
    WriteText(dir + "/test.schema", kTestSchema);
    WriteText(dir + "/rootdse.ldif", rootDse);
    WriteText(dir + "/data.ldif", ldif);
    WriteText(dir + "/slapd.conf", "include /etc/ldap/schema/core.schema\n"
                                   "include " + dir + "/test.schema\n"
                                   "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                                   "pidfile " + dir + "/slapd.pid\n" +
                                   (rootDse.empty() ? "" : "rootDSE " + dir + "/rootdse.ldif\n") +
                                   "database mdb\nmaxsize 10485760\n"
                                   "suffix \"" + suffix + "\"\n"
                                   "directory " + dir + "/db\n"
                                   "access to * by * read\n");
    // Runs to its end before slapd starts, so the server opens a complete database.
    if (RunPlain({kSlapadd, "-q", "-f", dir + "/slapd.conf", "-l", dir + "/data.ldif"}) != 0) {
      error_ = "slapadd failed";
      return;
    }
    // With -d slapd stays in the foreground instead of detaching, so pid_ is the server itself and
    // can be waited for and signalled.
    if (RunPlain({kSlapd, "-d", "0", "-f", dir + "/slapd.conf", "-h", LdapiUri(socket_)}, &pid_) != 0) {
      error_ = "slapd did not start";
      return;
    }
    // Ready once the socket takes a connection; bounded.
    for (int i = 0; i < 300; ++i) {
      // Success is the one way out of this loop that leaves error_ empty. The tries add up to
      // about 15 seconds.
      if (connects()) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process has been reaped and its pid may be reused, so the destructor must not signal
        // it.
        pid_ = -1;
        error_ = "slapd ended at start";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "slapd did not open its socket";
  }
  ~Slapd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Waiting until the process is gone lets the next Slapd clear and reuse the same folder.
      waitpid(pid_, &status, 0);
    }
  }
  const std::string& error() const { return error_; }
  std::string uri() const { return LdapiUri(socket_); }

 private:
  bool connects() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most one byte less than the field is copied, and the zeroed struct supplies the closing
    // NUL. A longer path would be cut and the connection would fail.
    socket_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  std::string dir_, socket_, error_;
  pid_t pid_ = -1;
};

}  // namespace quorin::testing
