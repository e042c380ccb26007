// Events and dialed calls reach a journal socket the test owns, in the journal's
// native protocol; the libsystemd back end is sent to the same socket from a child
// whose mount namespace puts it where the system journal lives.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "common/config/pool.h"
#include "server/config/settings.h"
#include "server/journal/journal.h"
#include "server/logging/log.h"

namespace quorin {
namespace {

namespace fs = std::filesystem;

// Parses one native datagram (both the KEY=value and the length-prefixed form).
std::map<std::string, std::string> parseNative(const std::string& d) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < d.size()) {
    size_t nl = d.find('\n', i), eq = d.find('=', i);
    if (nl == std::string::npos) break;
    // An equals sign before the line break marks the text form. One found later belongs to a value
    // or to another field, so the line is then a bare key followed by a binary length.
    if (eq != std::string::npos && eq < nl) {
      out[d.substr(i, eq - i)] = d.substr(eq + 1, nl - eq - 1);
      i = nl + 1;
    } else {
      std::string key = d.substr(i, nl - i);
      uint64_t n = 0;
      // The length is eight bytes, lowest first. For "two\nlines" the first byte is 9 and the
      // others are 0, so the value is the 9 bytes from nl + 9, and the next field starts after its
      // closing line break.
      for (int b = 0; b < 8; ++b) n |= static_cast<uint64_t>(static_cast<unsigned char>(d[nl + 1 + b])) << (8 * b);
      out[key] = d.substr(nl + 9, n);
      i = nl + 9 + n + 1;
    }
  }
  return out;
}

// The test owns the receiving socket and installs a process-wide log writer that sends to it.
// Changing the setting goes through the shared store, while changing the default needs a new
// Journal and writer.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorin-journal-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/logs");
    // Non-blocking, so that next() can report that nothing was sent instead of hanging.
    sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = dir_ + "/socket";
    // The address was zeroed, so the copied path stays terminated as long as it is shorter than
    // sun_path, which this short scratch path is.
    std::memcpy(a.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socketPath_ = path;
    PoolRecord pools[2] = {};
    SetField(pools[0].Name, "Pool1");
    store_->Pools().Assign(pools, 1);
    useJournal(false);
  }
  void TearDown() override {
    // The writer is global, so it is taken out first. Later log calls then can't reach a socket
    // and folder that are gone.
    InstallLog(nullptr);
    close(sock_);
    fs::remove_all(dir_);
  }
  void setJournal(int setting) {
    LogSettings s;
    s.path = dir_ + "/logs";
    s.journalLogging = setting;
    store_->SetLog(s);
  }
  // A log writer whose journal is the test's socket, with the given default.
  void useJournal(bool byDefault) {
    journal_ = std::make_shared<Journal>(SocketJournalWriter(socketPath_), byDefault);
    LogSinks sinks;
    sinks.settings = store_;
    sinks.journal = journal_;
    InstallLog(std::make_shared<LogWriter>(std::move(sinks)));
  }
  // The datagram waiting now, if any: the writer sends before the log call returns.
  std::optional<std::map<std::string, std::string>> next() {
    char buf[65536];
    ssize_t n = recv(sock_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return parseNative(std::string(buf, static_cast<size_t>(n)));
  }

  std::string dir_, socketPath_;
  int sock_ = -1;
  std::shared_ptr<SettingsStore> store_ = std::make_shared<SettingsStore>();
  std::shared_ptr<Journal> journal_;
};

TEST_F(JournalTest, SettingAndDefaultDecideWhetherRecordsGo) {
  // A setting of -1 leaves the choice to the default, while 0 and 1 override it. Each round reads
  // the one datagram it may have caused, so nothing is left over to confuse the next.
  struct Case {
    int setting;
    bool byDefault;
    bool goes;
  } cases[] = {{-1, false, false}, {-1, true, true}, {0, true, false}, {1, false, true}, {1, true, true}};
  for (const Case& k : cases) {
    useJournal(k.byDefault);
    setJournal(k.setting);
    LogEvent(LogRecord{.ip = "10.1.1.1", .host = "host", .pool = "Pool1", .port = "COM1",
                       .event = "OPEN", .user = "bob", .comment = "hello"});
    EXPECT_EQ(next().has_value(), k.goes) << k.setting << " " << k.byDefault;
  }
}

TEST_F(JournalTest, EventAndDialedRecordsCarryTheirFields) {
  setJournal(1);
  LogEvent(LogRecord{.ip = "10.1.1.1", .host = "pc7", .pool = "Pool1", .port = "COM3",
                     .event = "FAIL", .user = "bob", .comment = "Address 10.1.1.1 blocked"});
  auto e = next();
  ASSERT_TRUE(e);
  // Only the listed fields are compared, so others may be added freely. A missing field reads as
  // an empty string and fails against its wanted value. FAIL is sent with priority 4 and ERROR,
  // further down, with 3. MESSAGE joins the columns with tabs, with one left empty between user
  // and comment.
  std::map<std::string, std::string> want = {
      {"EVENT", "FAIL"},    {"POOL", "Pool1"}, {"PORT", "COM3"},
      {"HOST", "pc7"},      {"ADDRESS", "10.1.1.1"}, {"USER", "bob"},
      {"COMMENT", "Address 10.1.1.1 blocked"}, {"PRIORITY", "4"}, {"SYSLOG_IDENTIFIER", "QuorinSvc"},
      {"MESSAGE", "pc7\t10.1.1.1\tCOM3\tPool1\tFAIL\tbob\t\tAddress 10.1.1.1 blocked"}};
  for (const auto& [k, v] : want) EXPECT_EQ((*e)[k], v) << k;

  LogDialedCall("2026-12-14 10:00:00", "00:01:05", "5551234", "bob", "pc7", "10.1.1.1", "COM3", "Pool1",
                std::string_view("120"), std::string_view("4096"));
  auto d = next();
  ASSERT_TRUE(d);
  want = {{"EVENT", "DIALED"}, {"DURATION", "00:01:05"}, {"PHONE", "5551234"}, {"BYTES_SENT", "120"},
          {"BYTES_RECEIVED", "4096"}, {"ADDRESS", "10.1.1.1"}, {"POOL", "Pool1"}, {"PORT", "COM3"}};
  for (const auto& [k, v] : want) EXPECT_EQ((*d)[k], v) << k;

  // Control characters a client typed reach the journal only as '?'.
  LogEvent(LogRecord{.ip = "10.1.1.1", .host = "pc7", .pool = "Pool1", .port = "COM3",
                     .event = "ERROR", .user = "bob\x1b[2J", .comment = "two\nlines"});
  auto m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["COMMENT"], "two?lines");
  EXPECT_EQ((*m)["USER"], "bob?[2J");
  EXPECT_EQ((*m)["MESSAGE"], "pc7\t10.1.1.1\tCOM3\tPool1\tERROR\tbob?[2J\t\ttwo?lines");
  EXPECT_EQ((*m)["PRIORITY"], "3");

  // A value with a line break travels length-prefixed and arrives whole.
  journal_->Record(1, {{"COMMENT", "two\nlines"}});
  auto raw = next();
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["COMMENT"], "two\nlines");
}

TEST_F(JournalTest, LibsystemdBackEndReachesTheSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only this child sees the test's folder as the system journal's.
    if (unshare(CLONE_NEWNS) != 0) _exit(2);
    // Mounts may be shared with the parent namespace. Making the whole tree private first keeps
    // the mounts below from showing up on the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
    mkdir("/run/systemd", 0755);
    // An empty file system hides the machine's real folder, so the journal folder can be made
    // inside it without touching the real one. The mkdir results are ignored because mount fails
    // if its target is missing.
    if (mount("tmpfs", "/run/systemd", "tmpfs", 0, nullptr) != 0) _exit(4);
    mkdir("/run/systemd/journal", 0755);
    // The test's file named "socket" now appears as /run/systemd/journal/socket, the address
    // libsystemd sends to.
    if (mount(dir_.c_str(), "/run/systemd/journal", nullptr, MS_BIND, nullptr) != 0) _exit(5);
    bool ok = SystemJournalWriter()->Write(EventJournalFields("::1", "h", "P", "COM9", "OPEN", "u", "", "c"));
    // _exit skips the fixture's TearDown and the exit handlers in the child, which would otherwise
    // delete the folder the parent still uses.
    _exit(ok ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Codes 2 to 5 come from the setup steps and mean that the machine doesn't allow the mounts, so
  // the test is skipped. Code 6 means that the write itself failed, and the next check reports it.
  if (WEXITSTATUS(status) >= 2 && WEXITSTATUS(status) <= 5) GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The socket belongs to the parent, so the datagram is still queued there after the child has
  // ended.
  auto r = next();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["EVENT"], "OPEN");
  EXPECT_EQ((*r)["ADDRESS"], "::1");
  EXPECT_EQ((*r)["PORT"], "COM9");
}

}  // namespace
}  // namespace quorin
