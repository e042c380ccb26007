#include "server/host/install.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "common/platform/atomic_file.h"
#include "common/platform/files.h"
#include "common/platform/paths.h"
#include "server/auth/auth.h"
#include "server/board/board.h"
#include "server/config/settings.h"
#include "server/host/process.h"

namespace quorin {
namespace {

// Writes text to path in one step (a reader never sees half a file); creates the
// folder when missing.
bool writeFileAtomic(const std::string& path, std::string_view text, mode_t mode) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (!MakeFolders(path.substr(0, slash), 0755)) return false;
  }
  return WriteFileAtomic(path, text, mode);
}

// One word of a unit's command line or assignment: '%' would start a specifier, and
// blanks, quotes and backslashes need quoting.
std::string systemdWord(std::string_view word, bool inCommand) {
  std::string out;
  bool quote = word.empty();
  for (char c : word) {
    if (c == '%') {
      out += "%%";
    } else if (c == '$' && inCommand) {
      out += "$$";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
      quote = true;
    } else {
      if (c == ' ' || c == '\t' || c == '\'' || c == ';') quote = true;
      out += c;
    }
  }
  return quote ? "\"" + out + "\"" : out;
}

// A desktop entry's string value.
std::string desktopString(std::string_view text) {
  std::string value;
  for (char c : text) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\n') {
      value += "\\n";
    } else {
      value += c;
    }
  }
  return value;
}

// One argument of a desktop entry's Exec key, then the escaping of the string value.
std::string desktopExecWord(std::string_view word) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = word.find_first_of(reserved) != std::string_view::npos;
  std::string arg;
  for (char c : word) {
    if (c == '%') {
      arg += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
    arg += c;
  }
  if (quote) arg = "\"" + arg + "\"";
  return desktopString(arg);
}

bool anyFile(const std::string& pattern) {
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  bool found = rc == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return found;
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Not waited for and not checked: a slow firewall tool must not hold up the install.
void runFirewallCommand(bool open) {
  if (!FindOnPath("ufw").empty()) {
    if (open) {
      SpawnProcess({"ufw", "allow", "6000/tcp", "comment", kFirewallRuleName});
    } else {
      SpawnProcess({"ufw", "delete", "allow", "6000/tcp"});
    }
  } else if (!FindOnPath("firewall-cmd").empty()) {
    SpawnProcess({"firewall-cmd", "--permanent",
                  open ? "--add-port=6000/tcp" : "--remove-port=6000/tcp"});
  }
}

// The group whose members may use the data folder and its control values.
void ensureGroup() {
  if (RunAndWait({"getent", "group", kGroupName}) != 0) {
    RunAndWait({"groupadd", "--system", kGroupName});
  }
}

// root:quorin, 2770: the group's members (administrators, the monitor) read and write,
// new files inherit the group, everyone else stays out.
void restrictFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 02770) != 0 && errno != EEXIST) return;
  (void)ShareFolderWithGroup(dir, 0);
}

// The password check's PAM service: written once, an administrator's own
// version is kept, and only our unchanged file goes with -deleteserv.
void setPamService(bool on) {
  const std::string path = PamServicePath();
  std::string current;
  const bool present = ReadWholeFile(path, current);
  if (on) {
    if (!present) writeFileAtomic(path, PamServiceFileText(), 0644);
  } else if (present && current == PamServiceFileText()) {
    ::unlink(path.c_str());
  }
}

void setLogonStart(bool on) {
  const std::string path = AutostartEntryPath();
  if (on) {
    writeFileAtomic(path, AutostartEntryText(ProgramFolder()), 0644);
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace

std::string SystemRoot() {
  const char* env = std::getenv("QUORIN_SYSROOT");
  return (env && *env) ? env : "/";
}

std::string ServiceUnitPath() {
  return JoinPath(JoinPath(SystemRoot(), "etc/systemd/system"), kServiceUnit);
}

std::string PamServicePath() { return JoinPath(JoinPath(SystemRoot(), "etc/pam.d"), kPamService); }

std::string AutostartEntryPath() {
  return JoinPath(JoinPath(SystemRoot(), "etc/xdg/autostart"), std::string(kMonitorProgram) + ".desktop");
}

std::string PackagedUnitPath() {
  for (const char* dir : {"lib/systemd/system", "usr/lib/systemd/system"}) {
    std::string path = JoinPath(JoinPath(SystemRoot(), dir), kServiceUnit);
    if (::access(path.c_str(), F_OK) == 0) return path;
  }
  return {};
}

std::string PackagedServiceRefusal(const std::string& unitPath) {
  return std::string("QuorinSvc: the service is installed by the quorin-server package (") + unitPath +
         "); -instserv and -deleteserv leave it alone. Use systemctl to start, stop, enable or "
         "disable it, and apt to remove it.\n";
}

std::string ServiceUnitText(const std::string& programFolder, const std::string& dataDir) {
  std::string t;
  t += "# ";
  t += kServiceDescription;
  t += "\n[Unit]\nDescription=";
  t += kServiceDisplayName;
  t += "\nDocumentation=man:QuorinSvc(8)\nAfter=network.target\n";
  // Restarted after a failure at most twice a day: the burst counts the first start too.
  t += "StartLimitIntervalSec=86400\nStartLimitBurst=3\n\n[Service]\nType=notify\nExecStart=";
  t += systemdWord(JoinPath(programFolder, kServiceName), true);
  t += " -service\nExecReload=/bin/kill -HUP $MAINPID\nRestart=on-failure\nRestartSec=5\n";
  // Every client holds a socket and a port; systemd's default soft limit of 1024 is soon reached.
  t += "LimitNOFILE=524288\n";
  // A connection holds a thread while it sets up, logs in and closes, and a TLS client
  // one for its whole relay: the 4,096 ports the settings allow, with clients being
  // refused or closing beside them, may need more than systemd's default of 15% of
  // pid_max (4,915 where pid_max is 32768).
  t += "TasksMax=16384\n";
  if (!dataDir.empty()) {
    t += "Environment=" + systemdWord("QUORIN_DATA_DIR=" + dataDir, false) + "\n";
  }
  t += "\n[Install]\nWantedBy=multi-user.target\n";
  return t;
}

std::string AutostartEntryText(const std::string& programFolder) {
  std::string t = "[Desktop Entry]\nType=Application\nName=Quorin Server Monitor\nComment=";
  t += kServiceDescription;
  t += "\nExec=";
  t += desktopExecWord(JoinPath(programFolder, kMonitorProgram));
  // A session skips the entry once the monitor is gone (a removed package keeps its
  // configuration files until it is purged).
  t += " -minimize\nTryExec=";
  t += desktopString(JoinPath(programFolder, kMonitorProgram));
  t += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return t;
}

bool HasGraphicalSession() {
  const std::string root = SystemRoot();
  return anyFile(JoinPath(root, "usr/share/xsessions/*.desktop")) ||
         anyFile(JoinPath(root, "usr/share/wayland-sessions/*.desktop"));
}

pid_t StartMonitor(const char* arg) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!(x11 && *x11) && !(wayland && *wayland)) return 0;
  const std::string program = JoinPath(ProgramFolder(), kMonitorProgram);
  if (::access(program.c_str(), X_OK) != 0) return 0;
  pid_t pid = SpawnProcess({program, arg});
  return pid > 0 ? pid : 0;
}

void InstallServer() {
  runFirewallCommand(true);
  // The group first, so the settings file is created with it.
  ensureGroup();
  const std::string data = DataFolder();
  restrictFolder(data);
  restrictFolder(JoinPath(data, "control"));
  EnsureSettingsFile();
  setPamService(true);

  // The service must find the same data folder as the installer did.
  const char* dataEnv = std::getenv("QUORIN_DATA_DIR");
  const bool customData = dataEnv && *dataEnv;
  writeFileAtomic(ServiceUnitPath(), ServiceUnitText(ProgramFolder(), customData ? data : ""), 0644);
  RunAndWait({"systemctl", "daemon-reload"});
  RunAndWait({"systemctl", "enable", "--now", kServiceUnit});

  if (!HasGraphicalSession()) {
    setLogonStart(false);
    return;
  }
  setLogonStart(true);
  if (StartMonitor("-minimize") > 0) pause(250);
}

void UninstallServer() {
  setLogonStart(false);
  RunAndWait({"systemctl", "disable", "--now", kServiceUnit});
  ::unlink(ServiceUnitPath().c_str());
  setPamService(false);
  RunAndWait({"systemctl", "daemon-reload"});
  // Tells a running monitor that the server is gone.
  board::Board statusBoard;
  statusBoard.Create();
  pause(300);
  statusBoard.PostServerState(4);
  // Readers that hold the block still read the state; the name goes with the server.
  statusBoard.Close();
  board::RemoveBoard();
  runFirewallCommand(false);
}

}  // namespace quorin
