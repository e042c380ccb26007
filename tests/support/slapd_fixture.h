/*
 * Builds a small directory as LDIF text and serves it from a private slapd process on a Unix
 * socket. The Ldif builders return complete records that a test joins into one string and hands to
 * Slapd. Its constructor writes the configuration, loads the records offline with slapadd, starts
 * the server and waits until the socket answers. Failures don't throw: they end up in error(),
 * which a test has to look at before it uses uri(). The destructor stops the server but leaves the
 * folder in place.
 */
#pragma once
// A throwaway slapd over ldapi:// in a scratch folder, with a small schema for
// the attributes a Windows-style domain directory answers with, and builders for
// the entries of such a domain.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sid/sid.h"

namespace quorin::testing {

inline constexpr const char* kSlapd = "/usr/sbin/slapd";
inline constexpr const char* kSlapadd = "/usr/sbin/slapadd";

// An attribute needs both its own definition and a place in the MAY list of qtestEntry before an
// entry can carry it.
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
attributetype ( 1.3.6.1.4.1.4203.666.77.7 NAME 'groupType'
  EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 )
attributetype ( 1.3.6.1.4.1.4203.666.77.8 NAME 'dnsRoot'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.4203.666.77.10 NAME 'qtestEntry' SUP top STRUCTURAL
  MUST cn MAY ( nETBIOSName $ nCName $ sAMAccountType $ objectSid $ objectCategory $ member $
                groupType $ dnsRoot ) )
)";

// The temporary stream closes at the end of the statement, so the file is complete before slapadd
// or slapd reads it.
inline void WriteSlapdFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// LDIF of a directory entry of the test schema.
inline std::string LdifContainer(const std::string& dn, const std::string& cn) {
  // The blank line at the end closes the LDIF record, which lets records be joined by plain
  // concatenation.
  return "dn: " + dn + "\nobjectClass: qtestEntry\ncn: " + cn + "\n\n";
}

// EVP_EncodeBlock writes 4 characters for every 3 bytes begun, then a NUL. A 28-byte SID needs 4 *
// 10 + 1 = 41 bytes; the call returns 40, and the resize drops the NUL.
inline std::string LdifBase64(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A user whose SID is S-1-5-21-1-2-3-<rid>; type 805306368 is a normal account.
inline std::string LdifUser(const std::string& dn, const std::string& cn, uint32_t rid,
                            const char* type = "805306368") {
  Sid sid = *SidFromText("S-1-5-21-1-2-3-" + std::to_string(rid));
  // The double colon after objectSid tells the LDIF reader that the value is base64; with a single
  // one the encoded text itself would be stored.
  return "dn: " + dn + "\nobjectClass: qtestEntry\ncn: " + cn + "\nobjectCategory: person\nsAMAccountType: " +
         type + "\nobjectSid:: " + LdifBase64(SidToBytes(sid)) + "\n\n";
}

// The crossRef of a domain under the partitions container.
inline std::string LdifCrossRef(const std::string& partitions, const std::string& netbios,
                                const std::string& context) {
  return "dn: cn=" + netbios + "," + partitions + "\nobjectClass: qtestEntry\ncn: " + netbios +
         "\nobjectCategory: crossRef\nnETBIOSName: " + netbios + "\nnCName: " + context + "\n\n";
}

// Runs a program with a plain environment (no preloaded wrappers). In the
// foreground: its exit code. In the background: 0 and its pid; it gets SIGTERM
// when this test program ends, however it ends.
inline int RunPlain(const std::vector<std::string>& args, pid_t* background = nullptr) {
  // argv borrows the strings of args, and execve searches no PATH, so args[0] must be a full path.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path, nullptr};
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Linux sends this signal when the thread that forked ends, so a background program must be
    // started from a thread that outlives its use.
    if (background) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that ends after the prctl call. A changed parent pid
    // shows that it was already gone, so the child leaves at once.
    if (background && ::getppid() != parent) ::_exit(127);
    // Only standard output is silenced; error messages still reach the test's output.
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 1);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  // This returns before execve has succeeded. A program that cannot be run shows up later as exit
  // code 127 when the caller waits for the pid.
  if (background) {
    *background = pid;
    return 0;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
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
    // Everything in dir is deleted, so it must be a folder used for nothing else.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);  // a former run's database and socket
    std::filesystem::create_directories(dir + "/db");
    WriteSlapdFile(dir + "/test.schema", kTestSchema);
    WriteSlapdFile(dir + "/rootdse.ldif", rootDse);
    WriteSlapdFile(dir + "/data.ldif", ldif);
    // core.schema comes before test.schema because qtestEntry allows member, which the test schema
    // does not define. The rootDSE line is left out when there is no text for it.
    WriteSlapdFile(dir + "/slapd.conf", "include /etc/ldap/schema/core.schema\n"
                                   "include " + dir + "/test.schema\n"
                                   "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                                   "pidfile " + dir + "/slapd.pid\n" +
                                   (rootDse.empty() ? "" : "rootDSE " + dir + "/rootdse.ldif\n") +
                                   "database mdb\nmaxsize 10485760\n"
                                   "suffix \"" + suffix + "\"\n"
                                   "directory " + dir + "/db\n"
                                   "access to * by * read\n");
    // slapadd writes the database files directly, so it has to finish before slapd opens them.
    if (RunPlain({kSlapadd, "-q", "-f", dir + "/slapd.conf", "-l", dir + "/data.ldif"}) != 0) {
      error_ = "slapadd failed";
      return;
    }
    // The -d option keeps slapd from detaching, even at level 0, so pid_ stays the pid of the
    // server itself.
    if (RunPlain({kSlapd, "-d", "0", "-f", dir + "/slapd.conf", "-h", LdapiUri(socket_)}, &pid_) != 0) {
      error_ = "slapd did not start";
      return;
    }
    // Ready once the socket takes a connection; bounded.
    for (int i = 0; i < 300; ++i) {
      if (connects()) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has reaped the process, so its pid may be reused; -1 keeps the destructor from
        // signalling a stranger.
        pid_ = -1;
        error_ = "slapd ended at start";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After 300 tries with 50 ms pauses, about 15 seconds, the process may still be running; pid_
    // stays set so that the destructor ends it.
    error_ = "slapd did not open its socket";
  }
  ~Slapd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Waits without a limit, so once the destructor returns the server no longer uses its files
      // and the folder can be removed.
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
    // string::copy adds no NUL; the zeroed addr and the byte held back supply it. The whole socket
    // path must fit in sun_path, so dir has to be short.
    socket_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  std::string dir_, socket_, error_;
  pid_t pid_ = -1;
};

}  // namespace quorin::testing
