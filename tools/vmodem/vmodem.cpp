// quorin-vmodem: a pseudo-terminal that answers like a Hayes modem, for tests and
// demonstrations without modem hardware. Prints the device path on stdout.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr const char* kIdentity = "Quorin Virtual Modem 1.0";
constexpr size_t kLineLimit = 256;

struct Options {
  std::string link, pidfile, transcript;
  int connectDelayMs = 200;
  int guardMs = 1000;
  int ringEverySec = 0;
  bool echoData = true;
};

void usage() {
  std::fprintf(stderr,
               "usage: quorin-vmodem [--link PATH] [--pidfile PATH] [--transcript FILE]\n"
               "                     [--connect-delay-ms N] [--guard-ms N] [--ring-every SEC]\n"
               "                     [--echo-data | --silent]\n");
}

bool parseInt(const char* text, int& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 86400000) return false;
  out = static_cast<int>(v);
  return true;
}

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    auto number = [&](int& out) { return i + 1 < argc && parseInt(argv[++i], out); };
    bool ok = true;
    if (a == "--link") ok = value(o.link);
    else if (a == "--pidfile") ok = value(o.pidfile);
    else if (a == "--transcript") ok = value(o.transcript);
    else if (a == "--connect-delay-ms") ok = number(o.connectDelayMs);
    else if (a == "--guard-ms") ok = number(o.guardMs);
    else if (a == "--ring-every") ok = number(o.ringEverySec);
    else if (a == "--echo-data") o.echoData = true;
    else if (a == "--silent") o.echoData = false;
    else ok = false;
    if (!ok) return false;
  }
  return true;
}

class Modem {
 public:
  Modem(const Options& o, int master, int transcript)
      : o_(o), master_(master), transcript_(transcript) {}

  void onBytes(const uint8_t* p, size_t n, Clock::time_point now) {
    record(p, n);
    for (size_t i = 0; i < n; ++i) {
      if (state_ == State::kData) {
        dataByte(p[i], now);
      } else {
        commandByte(p[i], now);
      }
    }
  }

  // Next moment a timer of the modem falls due.
  Clock::time_point nextDeadline(Clock::time_point now) const {
    Clock::time_point t = now + Ms(60000);
    if (state_ == State::kDialing && connectAt_ < t) t = connectAt_;
    if (state_ == State::kData && plusCount_ == 3) t = std::min(t, lastRx_ + Ms(o_.guardMs));
    if (o_.ringEverySec > 0) t = std::min(t, nextRing_);
    return t;
  }

  void onTimer(Clock::time_point now) {
    if (state_ == State::kDialing && now >= connectAt_) {
      send("\r\nCONNECT 9600\r\n");
      state_ = State::kData;
      online_ = true;
      lastRx_ = now;
      plusCount_ = 0;
    }
    if (state_ == State::kData && plusCount_ == 3 && now >= lastRx_ + Ms(o_.guardMs)) {
      plusCount_ = 0;
      state_ = State::kCommand;  // online command mode: the call stays up
      result("OK");
    }
    if (o_.ringEverySec > 0 && now >= nextRing_) {
      ring();
      nextRing_ = now + std::chrono::seconds(o_.ringEverySec);
    }
  }

  void startRingTimer(Clock::time_point now) {
    nextRing_ = now + std::chrono::seconds(o_.ringEverySec);
  }

  // The port was closed: as a modem whose DTR dropped, hang up and forget the call.
  void portClosed() {
    state_ = State::kCommand;
    online_ = false;
    plusCount_ = 0;
    line_.clear();
    outStalled_ = false;
  }

  void ring() {
    if (state_ == State::kCommand && !online_) result("RING");
  }

 private:
  enum class State { kCommand, kDialing, kData };

  void record(const uint8_t* p, size_t n) {
    if (transcript_ < 0) return;
    size_t off = 0;
    while (off < n) {
      ssize_t w = write(transcript_, p + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }

  void send(const std::string& s) { sendRaw(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

  void sendRaw(const uint8_t* p, size_t n) {
    size_t off = 0;
    int tries = 0;
    while (off < n) {
      ssize_t w = write(master_, p + off, n - off);
      if (w > 0) {
        off += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      // Nobody reads the other side and its buffer is full: wait a little, then drop.
      // Once a send was dropped, later ones do not wait until the buffer has room
      // again: a backlog of echoes would otherwise take a second per byte.
      if (w < 0 && errno == EAGAIN && !outStalled_ && ++tries < 20) {
        pollfd pf{master_, POLLOUT, 0};
        poll(&pf, 1, 50);
        continue;
      }
      outStalled_ = true;
      return;
    }
    outStalled_ = false;
  }

  void result(const char* text) { send(std::string("\r\n") + text + "\r\n"); }

  void dataByte(uint8_t b, Clock::time_point now) {
    // "+++" counts only after a guard time of silence, and only when silence follows.
    if (b == '+' && plusCount_ < 3 && (plusCount_ > 0 || now - lastRx_ >= Ms(o_.guardMs))) {
      ++plusCount_;
    } else {
      plusCount_ = 0;
    }
    lastRx_ = now;
    if (o_.echoData) sendRaw(&b, 1);
  }

  void commandByte(uint8_t b, Clock::time_point now) {
    if (state_ == State::kDialing) {
      if (b == '\r' || b == '\n') return;  // the end of the dial line itself
      // Any key aborts a dial in progress.
      state_ = State::kCommand;
      online_ = false;
      result("NO CARRIER");
      return;
    }
    if (echo_) sendRaw(&b, 1);
    if (b == '\r') {
      std::string line;
      line.swap(line_);
      execute(line, now);
    } else if (b == '\n') {
      // ignored: lines end with CR
    } else if (b == 0x08 || b == 0x7F) {
      if (!line_.empty()) line_.pop_back();
    } else if (line_.size() < kLineLimit) {
      line_.push_back(static_cast<char>(b));
    }
  }

  static char up(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

  static int number(const std::string& s, size_t& i) {
    int v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && v < 100000)
      v = v * 10 + (s[i++] - '0');
    return v;
  }

  void execute(const std::string& raw, Clock::time_point now) {
    std::string s;
    for (char c : raw)
      if (c != ' ') s.push_back(c);
    if (s.empty()) return;
    if (s.size() < 2 || up(s[0]) != 'A' || up(s[1]) != 'T') {
      result("ERROR");
      return;
    }
    size_t i = 2;
    while (i < s.size()) {
      char c = up(s[i++]);
      switch (c) {
        case 'E': echo_ = number(s, i) != 0; break;
        case 'I':
          number(s, i);
          send(std::string("\r\n") + kIdentity + "\r\n");
          break;
        case 'Z':
          number(s, i);
          echo_ = true;
          online_ = false;
          break;
        case 'H':
          number(s, i);
          if (online_) {
            online_ = false;
            result("NO CARRIER");
            return;
          }
          break;
        case 'D':
          // The rest of the line is the number.
          connectAt_ = now + Ms(o_.connectDelayMs);
          state_ = State::kDialing;
          return;
        case 'A':
          connectAt_ = now + Ms(o_.connectDelayMs);
          state_ = State::kDialing;
          return;
        case 'O':
          number(s, i);
          if (!online_) {
            result("NO CARRIER");
            return;
          }
          state_ = State::kData;
          lastRx_ = now;
          result("CONNECT 9600");
          return;
        case 'S': {
          int reg = number(s, i);
          if (i < s.size() && s[i] == '=') {
            ++i;
            int v = number(s, i);
            if (reg >= 0 && reg < 256) regs_[reg] = static_cast<uint8_t>(v);
          } else if (i < s.size() && s[i] == '?') {
            ++i;
            char text[8];
            std::snprintf(text, sizeof(text), "%03d", reg < 256 ? regs_[reg] : 0);
            send(std::string("\r\n") + text + "\r\n");
          } else {
            result("ERROR");
            return;
          }
          break;
        }
        case 'V': case 'Q': case 'X': case 'M': case 'L':
          number(s, i);
          break;
        case '&':
          if (i < s.size()) ++i;
          number(s, i);
          break;
        default:
          result("ERROR");
          return;
      }
    }
    result("OK");
  }

  const Options& o_;
  int master_;
  int transcript_;
  State state_ = State::kCommand;
  bool echo_ = true;
  bool online_ = false;
  bool outStalled_ = false;  // the last send was dropped: nobody reads the port
  std::string line_;
  uint8_t regs_[256] = {};
  Clock::time_point connectAt_{};
  Clock::time_point lastRx_{};
  Clock::time_point nextRing_{};
  int plusCount_ = 0;
};

int openMaster(std::string& slavePath, int& slaveFd) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return -1;
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof(name)) != 0) {
    close(m);
    return -1;
  }
  slavePath = name;
  // Holding the slave open keeps the master usable while no client has it open,
  // and a raw slave keeps our own answers from being echoed back to us.
  slaveFd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slaveFd < 0) {
    close(m);
    return -1;
  }
  termios t{};
  if (tcgetattr(slaveFd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(slaveFd, TCSANOW, &t);
  }
  int fl = fcntl(m, F_GETFL);
  if (fl < 0 || fcntl(m, F_SETFL, fl | O_NONBLOCK) != 0) {
    close(m);
    close(slaveFd);
    return -1;
  }
  return m;
}

}  // namespace

// True when someone holds a flock on the pty (listed in /proc/locks by device and inode).
bool portLocked(int slaveFd) {
  struct stat st{};
  if (fstat(slaveFd, &st) != 0) return false;
  char key[64];
  std::snprintf(key, sizeof(key), " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  FILE* f = std::fopen("/proc/locks", "r");
  if (!f) return false;
  char line[256];
  bool found = false;
  while (!found && std::fgets(line, sizeof(line), f)) {
    found = std::strstr(line, "FLOCK") && std::strstr(line, key);
  }
  std::fclose(f);
  return found;
}

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    usage();
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&set, s);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return 1;
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) {
    std::perror("signalfd");
    return 1;
  }
  std::string slave;
  int slaveFd = -1;
  int master = openMaster(slave, slaveFd);
  if (master < 0) {
    std::perror("pty");
    return 1;
  }
  int transcript = -1;
  if (!o.transcript.empty()) {
    transcript = open(o.transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (transcript < 0) {
      std::perror(o.transcript.c_str());
      return 1;
    }
  }
  if (!o.link.empty()) {
    struct stat st{};
    if (lstat(o.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(o.link.c_str());
    if (symlink(slave.c_str(), o.link.c_str()) != 0) {
      std::perror(o.link.c_str());
      return 1;
    }
  }
  // The last close of the port stands for dropping DTR. inotify reports every open and
  // close of the device in order, so counting them tells the last close from a second
  // open that fails its lock and closes again (another connection trying a busy port).
  // The watch starts before anyone learns the path, so no open goes uncounted.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch >= 0 && inotify_add_watch(watch, slave.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    close(watch);
    watch = -1;
  }
  int holders = 0;
  bool lockSeen = false;  // a holder locked the port during this call
  if (!o.pidfile.empty()) {
    FILE* f = std::fopen(o.pidfile.c_str(), "w");
    if (!f) {
      std::perror(o.pidfile.c_str());
      return 1;
    }
    std::fprintf(f, "%ld\n", static_cast<long>(getpid()));
    std::fclose(f);
  }
  std::printf("%s\n", slave.c_str());
  std::fflush(stdout);


  Modem modem(o, master, transcript);
  modem.startRingTimer(Clock::now());
  bool running = true;
  while (running) {
    auto now = Clock::now();
    auto wait = std::chrono::duration_cast<Ms>(modem.nextDeadline(now) - now).count();
    pollfd p[3] = {{master, POLLIN, 0}, {sfd, POLLIN, 0}, {watch, POLLIN, 0}};
    int rc = poll(p, watch >= 0 ? 3 : 2, static_cast<int>(std::max<long long>(0, wait)) + 1);
    if (rc < 0 && errno != EINTR) break;
    now = Clock::now();
    // A close comes first: everything after it belongs to the next user.
    if (rc > 0 && watch >= 0 && (p[2].revents & POLLIN)) {
      alignas(inotify_event) char ev[4096];
      ssize_t n = read(watch, ev, sizeof(ev));
      bool lastClose = false, closedAny = false;
      for (ssize_t at = 0; n > 0 && at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(ev + at);
        if (e->mask & IN_OPEN) ++holders;
        if (e->mask & IN_CLOSE) closedAny = true;
        if ((e->mask & IN_CLOSE) && holders > 0 && --holders == 0) lastClose = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      // inotify merges an event with an identical one queued just before it, so two
      // overlapping failed opens can count as one: the count alone may call a close the
      // last while the port is still held, or miss the last one. A holder that locks the
      // port (the server does) settles it: while a lock is held nobody has hung up, and
      // once the lock seen in this call has gone the port was closed.
      if (closedAny) {
        const bool locked = portLocked(slaveFd);
        if (locked) {
          lockSeen = true;
          if (lastClose) holders = 1;
          lastClose = false;
        } else if (lockSeen && !lastClose) {
          holders = 0;
          lastClose = true;
        }
      } else if (holders > 0 && !lockSeen && portLocked(slaveFd)) {
        lockSeen = true;
      }
      if (lastClose) {
        lockSeen = false;
        // What the closed port left unread is gone with the call.
        tcflush(slaveFd, TCIFLUSH);
        modem.portClosed();
      }
    }
    if (rc > 0 && (p[1].revents & POLLIN)) {
      signalfd_siginfo si{};
      if (read(sfd, &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si))) {
        if (si.ssi_signo == SIGUSR1) {
          modem.ring();
        } else {
          running = false;
        }
      }
    }
    if (rc > 0 && (p[0].revents & POLLIN)) {
      uint8_t buf[1024];
      ssize_t n = read(master, buf, sizeof(buf));
      if (n > 0) {
        // Once per call: whether its holder locks the port (see the close handling).
        if (!lockSeen && holders > 0 && portLocked(slaveFd)) lockSeen = true;
        modem.onBytes(buf, static_cast<size_t>(n), now);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // EIO while no slave is open cannot happen as we hold one; wait rather than spin.
        poll(nullptr, 0, 50);
      }
    } else if (rc > 0 && (p[0].revents & (POLLHUP | POLLERR))) {
      poll(nullptr, 0, 50);
    }
    modem.onTimer(now);
  }
  if (!o.link.empty()) unlink(o.link.c_str());
  if (!o.pidfile.empty()) unlink(o.pidfile.c_str());
  if (transcript >= 0) close(transcript);
  if (watch >= 0) close(watch);
  close(slaveFd);
  close(master);
  return 0;
}
