// QuorinTty: a local serial device backed by a port of a remote Quorin Server pool.
// Programs open the link (minicom, pppd, pyserial, ...); each open is one session.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <vector>

#include "common/platform/unique_fd.h"
#include "tools/tty/options.h"
#include "tools/tty/pty_device_linux.h"
#include "tools/tty/report.h"
#include "tools/tty/session.h"
#include "tty_help.h"  // generated from the manual page

using namespace quorin;
using namespace quorin::tty;

namespace {

UniqueFd stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return UniqueFd();
  signal(SIGPIPE, SIG_IGN);
  return UniqueFd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

// Waits for a program to open the device; false when asked to stop.
bool awaitOpen(PtyDevice& device, int stopFd) {
  for (;;) {
    pollfd p[2] = {{device.Watch(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return false;
    if (p[1].revents & POLLIN) return false;
    if ((p[0].revents & POLLIN) && device.TakeOpenEvents()) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kHelpText, stdout);
    return 0;
  }
  if (!ParseOptions(args, o, error)) {
    std::fprintf(stderr, "QuorinTty: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  SetReportLink(o.link);
  std::string password;
  if (!o.passwordFile.empty() && !ReadPasswordFile(o.passwordFile, password, error)) {
    Report(Level::kError, error);
    return 2;
  }
  UniqueFd stop = stopSignals();
  if (!stop.valid()) {
    Report(Level::kError, "cannot watch for stop signals");
    return 1;
  }
  if (o.tls.insecure) {
    Report(Level::kWarning, "TLS without certificate verification (--insecure): anyone between here and "
                            "the server can read and change the session");
  }
  auto device = PtyDevice::Create(o.link, error);
  if (!device) {
    Report(Level::kError, error);
    return 1;
  }
  Report(Level::kInfo, "ready on " + device->SlavePath() + " for " +
                           (o.pool.empty() ? "COM" + std::to_string(o.portNumber) : "pool " + o.pool) + " of " +
                           o.server.host + ":" + o.server.port);
  int status = 0;
  bool opened = awaitOpen(*device, stop.get());
  while (opened) {
    SessionResult r = RunSession(*device, o, password, stop.get());
    if (r.end == SessionEnd::kStopped) break;
    if (o.once) {
      status = r.end == SessionEnd::kClosedByProgram ? 0 : 1;
      break;
    }
    device->RestoreExtproc();
    // An open that came while the session ended starts the next one at once.
    opened = device->TakeOpenEvents() || awaitOpen(*device, stop.get());
  }
  return status;
}
