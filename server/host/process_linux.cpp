/*
 * Finds programs on PATH and starts them through posix_spawn with no shell between, so arguments
 * need no shell quoting. RunAndWait builds on SpawnProcess, which resolves bare names with
 * FindOnPath and takes its signal setup from SpawnAttr. SpawnProcess does not reap the child; that
 * is left to its caller, as RunAndWait does with waitpid.
 */
#include "server/host/process.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

extern char** environ;

namespace quorin {
namespace {

constexpr std::string_view kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  // Folders can pass the X_OK test too, so the regular file check keeps them out.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Owns the attribute object for the life of one spawn.
class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;

  // The server blocks its stop signals and ignores SIGPIPE; a child starts clean.
  bool resetSignals() {
    if (!ok_) return false;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Exec resets caught signals by itself but keeps ignored ones ignored, so these are named
    // explicitly.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    return posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
           posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

}  // namespace

std::string FindOnPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  const char* env = std::getenv("PATH");
  std::string_view path = env ? std::string_view(env) : kDefaultPath;
  size_t pos = 0;
  // For "/bin:/sbin" (size 10) pos goes 0, 5, then 11, which ends the loop.
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(pos, end - pos);
    // An empty entry is the current folder, which we never search for system tools.
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate)) return candidate;
    }
    pos = end + 1;
  }
  return {};
}

pid_t SpawnProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    program = FindOnPath(program);
    if (program.empty()) return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers lead into argv's strings, which must stay unchanged until posix_spawn returns.
  // The child's argv[0] remains the name as given, not the resolved path.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnAttr attr;
  if (!attr.resetSignals()) return -1;
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, attr.get(), args.data(), environ) != 0) return -1;
  return pid;
}

int RunAndWait(const std::vector<std::string>& argv) {
  pid_t pid = SpawnProcess(argv);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal handler may interrupt the wait, which then starts again; other errors give up.
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal has no exit status and yields -1, like a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quorin
