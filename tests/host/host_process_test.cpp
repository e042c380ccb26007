// Runs the real QuorinSvc: a copy in a scratch program folder, a scratch data folder,
// a scratch system root and fake system commands that only record how they were called.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace fs = std::filesystem;

namespace quorin {
namespace {

using testing::ReadText;

constexpr int kNotifyWaitMs = 60'000;  // bound for a start under the sanitizers

// Makes missing parent folders and replaces an existing file, so a test can call it again to
// change a fake command or the settings. The permissions are set after the write and replace the
// whole mode.
void writeFile(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                          fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

std::vector<std::string> readLines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The search moves on by one character after each hit, so overlapping hits count as well: "aa" is
// found twice in "aaa". An empty what would match at each position.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Fixture that gives each test its own machine under one scratch folder. A test prepares files and
// fakes, starts the server copy with run() or start(), then checks the exit code, the files left
// behind and the recorded calls. Only the environment built by env() points the server at these
// folders.
class HostProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans of the server (the firewall tool is not waited for) come back to us.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quorin-host-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    prog_ = root_ / "prog";
    data_ = root_ / "data";
    sys_ = root_ / "sysroot";
    bin_ = root_ / "fakebin";
    logs_ = root_ / "logs";
    calls_ = root_ / "calls";
    // The data folder is left out on purpose: the server has to make it itself, and
    // ServiceOutsideSystemdReturnsAtOnce checks that a plain start leaves one. Tests that write
    // settings first create it through writeFile.
    for (const auto& d : {prog_, sys_, bin_, logs_}) fs::create_directories(d);
    fs::copy_file(QUORIN_SVC_PATH, prog_ / "QuorinSvc");
    for (const char* cmd : {"systemctl", "groupadd"}) fakeCommand(cmd, 0);
    fakeCommand("getent", 2);  // no group quorin yet
  }

  // Children are waited for first, because a fake command that is still running could write to the
  // calls file while the folder is being removed. A server left running by a failed test would
  // make this wait until it ends.
  void TearDown() override {
    reapAll();
    std::error_code ec;
    fs::remove_all(root_, ec);
    // The name starts with a slash, and appending an absolute path would replace "/dev/shm"
    // altogether, so the slash is cut off. The error code overload keeps a missing object from
    // throwing.
    fs::remove(fs::path("/dev/shm") / boardName().substr(1), ec);
  }

  // The process id keeps test programs that run at the same time from sharing one board.
  static std::string boardName() { return "/quorin-host-test-" + std::to_string(::getpid()); }

  // A command that appends "<name> <args>" to the calls file and exits with code.
  void fakeCommand(const std::string& name, int code) {
    // The script gets by with shell built-ins, since PATH holds nothing but the fakes: the
    // expansion of $0 strips the folder without calling basename. Appending keeps the calls of
    // several commands in one file.
    writeFile(bin_ / name,
              "#!/bin/sh\nprintf '%s\\n' \"${0##*/} $*\" >> '" + calls_.string() + "'\nexit " +
                  std::to_string(code) + "\n",
              fs::perms::owner_all);
  }
  // The monitor goes beside the server copy, not on PATH, because the server starts it from its
  // own program folder.
  void fakeMonitor() {
    writeFile(prog_ / "QuorinSvcMon",
              "#!/bin/sh\nprintf '%s\\n' \"${0##*/} $*\" >> '" + calls_.string() + "'\n",
              fs::perms::owner_all);
  }

  // Port 0 lets the listener take a free port, so tests can't collide with each other or with an
  // installed server. A second call replaces the file, which is how the reload test changes the
  // log folder.
  void writeSettings(const fs::path& logFolder) {
    writeFile(data_ / "Server.ini",
              "[TCPIP]\r\nIPPortNumber=0\r\n[LOG]\r\nPath=" + logFolder.string() + "\r\n");
  }

  // The environment is built from nothing rather than inherited, so a DISPLAY or NOTIFY_SOCKET of
  // the machine running the tests can't change the result. Only the sanitizer options are carried
  // over.
  std::vector<std::string> env(const std::vector<std::string>& extra) const {
    std::vector<std::string> e = {"PATH=" + bin_.string(), "QUORIN_DATA_DIR=" + data_.string(),
                                  "QUORIN_SYSROOT=" + sys_.string(),
                                  "QUORIN_BOARD_NAME=" + boardName()};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) e.push_back(std::string(keep) + "=" + v);
    }
    for (const auto& x : extra) {
      // The key keeps its equals sign, so "QUORIN_DATA_DIR=/x" replaces just that variable and not
      // one whose name merely begins the same way. An extra entry must contain an equals sign:
      // without it the key would be empty and match all entries so far.
      const std::string key = x.substr(0, x.find('=') + 1);
      std::erase_if(e, [&](const std::string& have) { return have.rfind(key, 0) == 0; });
      e.push_back(x);
    }
    return e;
  }

  // Starts the server copy; its standard error goes to the file err.
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
              const fs::path& err) {
    std::vector<std::string> argv{(prog_ / "QuorinSvc").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // These arrays only point into the strings of argv and envs. They are filled once those
    // vectors are complete, because a vector that grows moves its strings, and both must stay
    // alive until posix_spawn returns.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    auto envs = env(extraEnv);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno. A failed start gives -1,
    // which waitExit passes on as -1 without waiting.
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    return rc == 0 ? pid : -1;
  }

  // A normal end gives the exit code and a signal gives 128 plus its number, as a shell reports
  // it: death by SIGTERM, 15, reads as 143. A crash therefore can't pass for a clean exit.
  static int waitExit(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    // The server must be waited for by its own id first, since reapAll would collect its status
    // and throw it away. Reaping the rest afterwards makes sure that commands left in the
    // background have recorded their calls before a test reads them.
    int code = waitExit(start(args, extraEnv, root_ / "stderr"));
    reapAll();
    return code;
  }

  // Waits for every child, the server's orphans included; they all end on their own.
  static void reapAll() {
    // waitpid returns -1 once no child is left, and that ends the loop. Adopted orphans count as
    // children because SetUp made this process a subreaper.
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
  }

  // Sorted, because a command the server doesn't wait for may record its call at any point. Tests
  // that care about order read the file with readLines instead. No file means that no command was
  // called.
  std::vector<std::string> calls() const {
    auto lines = fs::exists(calls_) ? readLines(calls_) : std::vector<std::string>{};
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  fs::path root_, prog_, data_, sys_, bin_, logs_, calls_;
};

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  // Must be constructed before the server starts, since the address has to exist when the first
  // message is sent. Messages then queue in the socket until waitFor reads them. The address is
  // zeroed and one byte is held back, so the path stays terminated.
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::string env() const { return "NOTIFY_SOCKET=" + path_.string(); }

  // Next message holding what, or "" when none came within the bound.
  std::string waitFor(const std::string& what) {
    // Messages that don't match are read and dropped, so waits must follow the order in which the
    // server sends. The bound applies to each message, and at most 16 are looked at.
    for (int i = 0; i < 16; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kNotifyWaitMs) != 1) return {};
      char buf[512];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return {};
      std::string msg(buf, static_cast<size_t>(n));
      if (msg.find(what) != std::string::npos) return msg;
    }
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool ok_ = false;
};

// One machine to install on and what the install should leave there. The first fields decide which
// fakes and files exist before the run, the rest what is expected after it.
struct InstallCase {
  const char* name;
  std::vector<std::string> firewallTools;  // fakes present on PATH
  bool groupExists;
  const char* sessionFile;  // under usr/share, or nullptr
  bool display;
  std::vector<std::string> expectedCalls;  // sorted
  bool autostart;
  bool existingSettings;  // a Server.ini with IPPortNumber 7000 is there before
};

void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

class Install : public HostProcess, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(Install, WritesUnitGroupFoldersAndAutostart) {
  const InstallCase& c = GetParam();
  for (const auto& tool : c.firewallTools) fakeCommand(tool, 0);
  // Replaces the fake from SetUp that exits with 2. With exit code 0 the group counts as present,
  // and the expected calls then hold no groupadd.
  if (c.groupExists) fakeCommand("getent", 0);
  if (c.sessionFile) writeFile(sys_ / "usr/share" / c.sessionFile, "[Desktop Entry]\n");
  fakeMonitor();
  const fs::path entry = sys_ / "etc/xdg/autostart/QuorinSvcMon.desktop";
  if (!c.autostart) writeFile(entry, "stale\n");  // a former install's entry goes

  const std::string settings = "[TCPIP]\r\nIPPortNumber=7000\r\n";
  if (c.existingSettings) writeFile(data_ / "Server.ini", settings);

  std::vector<std::string> extra;
  if (c.display) extra.push_back("DISPLAY=:99");
  ASSERT_EQ(run({"-instserv"}, extra), 0);

  EXPECT_EQ(calls(), c.expectedCalls);
  // Read unsorted this time: systemd has to reload its units before it can enable the new one. If
  // the reload was never called, find gives the end and the comparison fails.
  auto ordered = readLines(calls_);
  auto reload = std::find(ordered.begin(), ordered.end(), "systemctl daemon-reload");
  auto enable = std::find(ordered.begin(), ordered.end(), "systemctl enable --now QuorinSvc.service");
  EXPECT_LT(reload, enable);

  // The whole file is compared, so a change to any unit line must be repeated here. The scratch
  // path has no characters that need quoting, and the quoting itself is covered in
  // command_line_test.cpp.
  EXPECT_EQ(ReadText(sys_ / "etc/systemd/system/QuorinSvc.service"),
            "# Shares Modems or other COM port devices over a network\n"
            "[Unit]\nDescription=Quorin Server\nDocumentation=man:QuorinSvc(8)\nAfter=network.target\n"
            "StartLimitIntervalSec=86400\nStartLimitBurst=3\n\n"
            "[Service]\nType=notify\nExecStart=" + (prog_ / "QuorinSvc").string() + " -service\n"
            "ExecReload=/bin/kill -HUP $MAINPID\nRestart=on-failure\nRestartSec=5\nLimitNOFILE=524288\nTasksMax=16384\n"
            "Environment=QUORIN_DATA_DIR=" + data_.string() + "\n\n"
            "[Install]\nWantedBy=multi-user.target\n");

  EXPECT_EQ(fs::exists(entry), c.autostart);
  if (c.autostart) {
    EXPECT_NE(ReadText(entry).find("\nExec=" + (prog_ / "QuorinSvcMon").string() + " -minimize\n"),
              std::string::npos);
  }
  ASSERT_TRUE(fs::exists(data_ / "Server.ini"));
  // A fresh install leaves an empty Server.ini, while existing settings must survive byte for
  // byte.
  EXPECT_EQ(ReadText(data_ / "Server.ini"), c.existingSettings ? settings : "");
  for (const auto& dir : {data_, data_ / "control"}) {
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    // The mask drops the file type bits and keeps the permissions. 02770 gives owner and group
    // full access and others none, and the setgid bit makes new files inherit the folder's group.
    EXPECT_EQ(st.st_mode & 07777, 02770u) << dir;
  }
}

const char* const kGetent = "getent group quorin";
const char* const kGroupadd = "groupadd --system quorin";
const char* const kReload = "systemctl daemon-reload";
const char* const kEnable = "systemctl enable --now QuorinSvc.service";

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// In the first case both firewall tools exist and only ufw may be called. In the last, a display
// is set but the sessions folder holds no .desktop file, so neither an autostart entry nor a
// monitor start is expected.
INSTANTIATE_TEST_SUITE_P(
    Machines, Install,
    ::testing::Values(
        InstallCase{"UfwDesktopWithDisplay", {"ufw", "firewall-cmd"}, false, "xsessions/x.desktop", true,
                    sorted({"ufw allow 6000/tcp comment Quorin Server Inbound TCP/6000", kGetent,
                            kGroupadd, kReload, kEnable, "QuorinSvcMon -minimize"}),
                    true, true},
        InstallCase{"FirewalldWaylandNoDisplay", {"firewall-cmd"}, true,
                    "wayland-sessions/w.desktop", false,
                    sorted({"firewall-cmd --permanent --add-port=6000/tcp", kGetent, kReload, kEnable}),
                    true, false},
        InstallCase{"NoGraphicalSessionNoFirewall", {}, false, "xsessions/README", true,
                    sorted({kGetent, kGroupadd, kReload, kEnable}), false, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct UninstallCase {
  const char* name;
  std::vector<std::string> firewallTools;
  std::vector<std::string> expectedCalls;  // sorted
};

void PrintTo(const UninstallCase& c, std::ostream* os) { *os << c.name; }

class Uninstall : public HostProcess, public ::testing::WithParamInterface<UninstallCase> {};

TEST_P(Uninstall, RemovesUnitAndAutostart) {
  for (const auto& tool : GetParam().firewallTools) fakeCommand(tool, 0);
  const fs::path unit = sys_ / "etc/systemd/system/QuorinSvc.service";
  const fs::path entry = sys_ / "etc/xdg/autostart/QuorinSvcMon.desktop";
  // The files are placed by hand instead of by an install run, so the calls file holds nothing but
  // what the uninstall did.
  writeFile(unit, "[Unit]\n");
  writeFile(entry, "[Desktop Entry]\n");
  ASSERT_EQ(run({"-deleteserv"}), 0);
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(calls(), GetParam().expectedCalls);
  auto ordered = readLines(calls_);
  auto disable = std::find(ordered.begin(), ordered.end(), "systemctl disable --now QuorinSvc.service");
  auto reload = std::find(ordered.begin(), ordered.end(), "systemctl daemon-reload");
  // The service has to be disabled while systemd still knows its unit, hence before the reload.
  EXPECT_LT(disable, reload);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, Uninstall,
    ::testing::Values(
        UninstallCase{"Ufw", {"ufw", "firewall-cmd"},
                      sorted({"systemctl disable --now QuorinSvc.service", kReload,
                              "ufw delete allow 6000/tcp"})},
        UninstallCase{"Firewalld", {"firewall-cmd"},
                      sorted({"systemctl disable --now QuorinSvc.service", kReload,
                              "firewall-cmd --permanent --remove-port=6000/tcp"})},
        UninstallCase{"NoFirewall", {}, sorted({"systemctl disable --now QuorinSvc.service", kReload})}),
    [](const auto& info) { return std::string(info.param.name); });

// Two rounds on one machine. In the first the install writes the file itself and the uninstall
// takes it away. In the second a file with other contents is already there, and both modes must
// leave it as it is.
TEST_F(HostProcess, PamServiceWrittenOnceAndRemovedOnlyUnchanged) {
  const fs::path pam = sys_ / "etc/pam.d/quorinsvc";
  ASSERT_EQ(run({"-instserv"}), 0);
  const std::string ours = ReadText(pam);
  EXPECT_NE(ours.find("\n@include common-auth\n@include common-account\n"), std::string::npos) << ours;
  ASSERT_EQ(run({"-deleteserv"}), 0);
  EXPECT_FALSE(fs::exists(pam));

  const std::string own = "auth required pam_sss.so\naccount required pam_sss.so\n";  // an administrator's
  writeFile(pam, own);
  ASSERT_EQ(run({"-instserv"}), 0);
  EXPECT_EQ(ReadText(pam), own);
  ASSERT_EQ(run({"-deleteserv"}), 0);
  EXPECT_EQ(ReadText(pam), own);
}

// With the package's unit in place the package manager owns the service: neither mode
// touches anything, and both say so.
TEST_F(HostProcess, PackagedServiceIsLeftToThePackageManager) {
  for (const char* dir : {"lib/systemd/system", "usr/lib/systemd/system"}) {
    SCOPED_TRACE(dir);
    const fs::path packaged = sys_ / dir / "QuorinSvc.service";
    writeFile(packaged, "[Unit]\n");
    const fs::path own = sys_ / "etc/systemd/system/QuorinSvc.service";
    writeFile(own, "[Unit]\n");  // a build folder's unit shadowing it stays too
    for (const char* mode : {"-instserv", "-deleteserv"}) {
      SCOPED_TRACE(mode);
      EXPECT_EQ(run({mode}, {"DISPLAY=:99"}), 1);
      EXPECT_EQ(ReadText(root_ / "stderr"),
                "QuorinSvc: the service is installed by the quorin-server package (" + packaged.string() +
                    "); -instserv and -deleteserv leave it alone. Use systemctl to start, stop, enable "
                    "or disable it, and apt to remove it.\n");
      EXPECT_EQ(calls(), std::vector<std::string>{});
      EXPECT_EQ(ReadText(own), "[Unit]\n");
      EXPECT_FALSE(fs::exists(sys_ / "etc/pam.d/quorinsvc"));
      EXPECT_FALSE(fs::exists(data_ / "Server.ini"));
    }
    // Without this the second round would find both packaged units and couldn't show that the
    // second folder is recognised by itself.
    fs::remove(packaged);
  }
}

// A step that fails doesn't fail the mode. The getent fake still reports no group, so groupadd is
// tried here and fails along with systemctl.
TEST_F(HostProcess, InstallFailuresStillExitZero) {
  fakeCommand("systemctl", 1);
  fakeCommand("groupadd", 9);
  EXPECT_EQ(run({"-instserv"}), 0);
  EXPECT_EQ(run({"-deleteserv"}), 0);
}

// env() passes neither NOTIFY_SOCKET nor INVOCATION_ID, so the process can't take itself for a
// systemd service. It ends with 0 and writes no log, not even a start line.
TEST_F(HostProcess, ServiceOutsideSystemdReturnsAtOnce) {
  writeSettings(logs_);
  EXPECT_EQ(run({"-service"}), 0);
  EXPECT_TRUE(fs::is_empty(logs_));
  EXPECT_TRUE(fs::is_directory(data_));  // the data folder is made at every start
}

TEST_F(HostProcess, DesktopModeSecondInstanceAndStop) {
  writeSettings(logs_);
  fakeMonitor();
  NotifySocket notify(root_ / "notify");
  ASSERT_TRUE(notify.ok());
  const std::vector<std::string> extra{notify.env(), "DISPLAY=:99"};

  pid_t first = start({}, extra, root_ / "first.err");
  ASSERT_GT(first, 0);
  // Waiting here settles the race for the lock: the starts below must find it already held by the
  // first server.
  ASSERT_NE(notify.waitFor("READY=1"), "") << ReadText(root_ / "first.err");

  // A second start fails on the lock in either mode, also as a service outside systemd.
  const std::string held =
      "QuorinSvc: another instance is running (lock " + (data_ / "QuorinSvc.lock").string() + ")\n";
  pid_t second = start({}, extra, root_ / "second.err");
  EXPECT_EQ(waitExit(second), 1);
  EXPECT_EQ(ReadText(root_ / "second.err"), held);
  // The same words and environment give 0 in ServiceOutsideSystemdReturnsAtOnce. Getting 1 here
  // shows that the lock is tried before the check for systemd.
  pid_t service = start({"-service"}, {}, root_ / "service.err");
  EXPECT_EQ(waitExit(service), 1);
  EXPECT_EQ(ReadText(root_ / "service.err"), held);

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_NE(notify.waitFor("STOPPING=1"), "");
  EXPECT_EQ(waitExit(first), 0);
  // The monitors were started by servers that have ended, so they are orphans now. Their calls are
  // sure to be in the file only after they are reaped.
  reapAll();

  // Both starts brought up a monitor; only the first server ran.
  EXPECT_EQ(calls(), (std::vector<std::string>{"QuorinSvcMon -allowexit", "QuorinSvcMon -allowexit"}));
  std::string log = ReadText(logs_ / "POOL1.log");
  // Exactly one line of each kind shows that the refused starts wrote nothing to the log of the
  // running server.
  EXPECT_EQ(countOf(log, "\t\t\t\t\t\t\t\tService Start\r\r\n"), 1u) << log;
  EXPECT_EQ(countOf(log, "\t\t\t\t\t\t\t\tService Stop\r\r\n"), 1u) << log;
  EXPECT_LT(log.find("Service Start"), log.find("Service Stop"));
}

TEST_F(HostProcess, ServiceModeNotifiesAndReloadsOnHangup) {
  writeSettings(logs_);
  NotifySocket notify(root_ / "notify");
  ASSERT_TRUE(notify.ok());
  pid_t pid = start({"-service"}, {notify.env(), "INVOCATION_ID=0123456789abcdef"},
                    root_ / "service.err");
  ASSERT_GT(pid, 0);
  // This also takes the first READY=1 out of the queue. Otherwise the wait after the hangup could
  // be satisfied by the message from the start.
  ASSERT_NE(notify.waitFor("READY=1"), "") << ReadText(root_ / "service.err");

  // A reload picks up the new log folder.
  const fs::path moved = root_ / "logs2";
  fs::create_directories(moved);
  writeSettings(moved);
  // The new settings have to be on disk before the signal, since the server reads them when it
  // handles it. The start line then stays in the old folder and the stop line lands in the new
  // one.
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  EXPECT_NE(notify.waitFor("RELOADING=1"), "");
  EXPECT_NE(notify.waitFor("READY=1"), "");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_NE(ReadText(logs_ / "POOL1.log").find("\tService Start\r\r\n"), std::string::npos);
  EXPECT_NE(ReadText(moved / "POOL1.log").find("\tService Stop\r\r\n"), std::string::npos);
}

TEST_F(HostProcess, LinkAtTheLockPathIsNotFollowed) {
  fs::create_directories(data_);
  // The link points at a file that doesn't exist. An open that followed it would create that file,
  // which the check for "elsewhere" would notice.
  fs::create_symlink(root_ / "elsewhere", data_ / "QuorinSvc.lock");
  EXPECT_EQ(run({"-service"}), 1);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
  // rfind from position 0 tests for a prefix only. The reason that follows comes from the system
  // and is left open.
  EXPECT_EQ(ReadText(root_ / "stderr").rfind("QuorinSvc: cannot take the lock ", 0), 0u)
      << ReadText(root_ / "stderr");
}

TEST_F(HostProcess, DataFolderThatCannotBeMadeIsReported) {
  // A plain file as the parent makes creating the folder fail for root too, which taking away
  // permissions would not.
  writeFile(root_ / "blocker", "not a folder\n");
  const fs::path bad = root_ / "blocker" / "data";
  int code = waitExit(start({"-service"}, {"QUORIN_DATA_DIR=" + bad.string()}, root_ / "err"));
  // Without the folder there is no instance lock either.
  EXPECT_EQ(code, 1);
  const std::string err = ReadText(root_ / "err");
  EXPECT_EQ(err.rfind("QuorinSvc: cannot create the data folder " + bad.string(), 0), 0u) << err;
  EXPECT_NE(err.find("QuorinSvc: cannot take the lock " + (bad / "QuorinSvc.lock").string()),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace quorin
