/*
 * Runs one connection between a local pty and a remote serial port reached over Telnet. A poll
 * loop moves bytes through two buffers: device data is escaped into toServer_, while server data
 * is decoded and goes either to the login dialogue or to toLocal_, depending on the phase. The
 * session starts in the dialogue and passes at most once to the relay, on a notice, a modem-state
 * report or a timer. Line settings are read from the device and sent as differences from what was
 * queued last. A step that ends the session returns a result, which stops the loop.
 */
#include "tools/tty/session.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "server/telnet/comport.h"
#include "tools/tty/report.h"
#include "tools/tty/telnet_client.h"

namespace quorin::tty {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kBufferLimit = 65536;  // per direction; a full buffer stops reading its source
// One budget for the TCP connection and the TLS handshake together, because Connect turns it into
// a single deadline.
constexpr int kConnectTimeoutMs = 10000;
// The server waits 30 s for each of login and password; a little more covers both.
constexpr auto kDialogueLimit = std::chrono::seconds(75);
// A server that opened the port but neither prompts nor reports the lines is relaying.
constexpr auto kQuietRelayStart = std::chrono::seconds(3);
// Serves twice: as the poll timeout while settings can change unannounced, and as the smallest gap
// between two timed checks.
constexpr int kSettingsPollMs = 50;
constexpr auto kFarewellLimit = milliseconds(1000);
constexpr uint8_t kDtrOff = 9;
constexpr uint8_t kPurgeReceive = 1, kPurgeTransmit = 2;

// The trailing space is part of the match, so a prompt cut off before it by the end of a read is
// answered once the rest arrives.
constexpr std::string_view kLoginPrompt = "login: ";
constexpr std::string_view kPasswordPrompt = "Password: ";

bool endsWith(const std::string& s, std::string_view tail) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The last line of text the server sent, without prompts and control bytes.
std::string lastLine(const std::string& dialogue) {
  // "Busy\r\nlogin: " gives "Busy": the CR ends that line, the LF ends an empty one that is
  // skipped, and the final call to finish drops the prompt. The prompts are compared here without
  // their trailing space because the line has been trimmed.
  std::string line, last;
  auto finish = [&] {
    size_t a = line.find_first_not_of(' '), b = line.find_last_not_of(' ');
    std::string t = a == std::string::npos ? "" : line.substr(a, b - a + 1);
    if (!t.empty() && t.rfind("login:", 0) != 0 && t.rfind("Password:", 0) != 0) last = t;
    line.clear();
  };
  for (char c : dialogue) {
    if (c == '\r' || c == '\n' || c == '\0') finish();
    else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) line += c;
  }
  finish();
  return last;
}

// Good for one Run. The device, options and password are held by reference and must outlive the
// object.
class Session {
 public:
  Session(PtyDevice& device, const Options& o, const std::string& password, int stopFd)
      : device_(device), o_(o), password_(password), stopFd_(stopFd) {}

  SessionResult Run() {
    SessionResult r = run();
    if (r.end != SessionEnd::kClosedByProgram) {
      std::string error;
      // A failed hang-up is reported but leaves the session's result as it was.
      if (!device_.HangUp(error)) Report(Level::kError, "cannot make the device again: " + error);
    }
    return r;
  }

 private:
  // Only startRelay changes the phase, and nothing sets it back.
  enum class Phase { kDialogue, kRelay };

  SessionResult run() {
    std::string error;
    transport_ = Connect(o_.server, o_.tls, kConnectTimeoutMs, error);
    if (!transport_) {
      Report(Level::kError, error);
      return {SessionEnd::kRefused, error};
    }
    Report(Level::kInfo, "connected to " + o_.server.host + ":" + o_.server.port +
                             (o_.tls.enabled ? (o_.tls.insecure ? " with TLS, certificate NOT verified (--insecure)"
                                                                : " with TLS, certificate verified")
                                             : ""));
    // The queue fixes the order on the wire: option offers, pool request, then the full line
    // settings. None of them waits for the server's agreement; the first round sends them.
    queue(telnet_.Opening());
    queue(PoolRequest(static_cast<uint8_t>(o_.portNumber), o_.pool));
    checkSettings(true);
    // Taken after Connect, so the time spent connecting does not count against the dialogue limit.
    started_ = Clock::now();
    for (;;) {
      if (auto end = round()) return *end;
    }
  }

  // One wait and what followed it; a result ends the session.
  std::optional<SessionResult> round() {
    // Holds the phase as the round began. If readServer starts the relay, the device is first
    // polled for input in the next round.
    const bool relaying = phase_ == Phase::kRelay;
    const bool roomToLocal = toLocal_.size() < kBufferLimit;
    pollfd p[3] = {
        {device_.Master(), 0, 0},
        {transport_->Fd(), 0, 0},
        {stopFd_, POLLIN, 0},
    };
    // This loop asks for device input only while relaying, so what the program writes during the
    // login waits in the pty. With events left at 0, poll still reports POLLHUP and POLLERR, so a
    // program that closes early is noticed. POLLPRI announces packet-mode status changes.
    if (relaying && toServer_.size() < kBufferLimit) p[0].events |= POLLIN | POLLPRI;
    if (!toLocal_.empty()) p[0].events |= POLLOUT;
    // Without room for more output the socket is left unread, so TCP flow control slows the server
    // down.
    if (roomToLocal) p[1].events |= POLLIN;
    if (!toServer_.empty()) p[1].events |= POLLOUT;
    p[1].events |= transport_->ExtraEvents();
    int timeout = 1000;
    // The short wait also keeps the dialogue timers running. Once relaying with EXTPROC set, the
    // kernel announces changes and one second is enough.
    if (!relaying || !extproc_) timeout = kSettingsPollMs;
    // Bytes already decrypted inside the TLS layer do not make the socket readable, so waiting
    // here could leave them lying. Without room the wait must stay, or the loop would spin.
    if (roomToLocal && transport_->HasBuffered()) timeout = 0;
    // After EINTR the revents are still the zeros set above, so the round goes on with its timers
    // and writes.
    if (poll(p, 3, timeout) < 0 && errno != EINTR) return SessionResult{SessionEnd::kDropped, std::strerror(errno)};

    if (p[2].revents & POLLIN) return farewell(SessionEnd::kStopped, "stopped");
    // Input is tested before hang-up because poll can report both at once, and the program's last
    // bytes must be read before the session ends.
    if (p[0].revents & (POLLIN | POLLPRI)) {
      if (!readLocal()) return farewell(SessionEnd::kClosedByProgram, "");
    } else if (p[0].revents & (POLLHUP | POLLERR)) {
      return farewell(SessionEnd::kClosedByProgram, "");
    }
    if ((p[0].revents & POLLOUT) && !writeLocal()) return farewell(SessionEnd::kClosedByProgram, "");
    // POLLOUT leads to a read as well, since a TLS read may have been waiting for the socket to
    // become writable.
    if ((p[1].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) || (roomToLocal && transport_->HasBuffered())) {
      if (auto end = readServer()) return end;
    }
    // Announced changes at once; without the kernel's word, at most every 50 ms.
    const bool due = Clock::now() - lastCheck_ >= milliseconds(kSettingsPollMs);
    if (settingsAnnounced_ || ((!relaying || !extproc_) && due)) checkSettings(false);
    // Runs after the server was read, so a prompt or notice that has just arrived counts before a
    // timer does.
    if (auto end = dialogueTimers()) return end;
    // Tried in each round that gets this far, without waiting for POLLOUT, so what was queued
    // above leaves at once if the socket takes it.
    if (!writeServer()) return lost();
    return std::nullopt;
  }

  // --- toward the server --------------------------------------------------------

  void queue(const std::vector<uint8_t>& bytes) { toServer_.insert(toServer_.end(), bytes.begin(), bytes.end()); }

  // True means sent or still waiting, false means the connection is gone. Accepted bytes leave the
  // front and new ones join at the end, so a retry after kWouldBlock starts with the same bytes,
  // as TLS requires.
  bool writeServer() {
    while (!toServer_.empty()) {
      long n = transport_->Write(toServer_.data(), toServer_.size());
      if (n == kWouldBlock) return true;
      if (n <= 0) return false;
      toServer_.erase(toServer_.begin(), toServer_.begin() + n);
    }
    return true;
  }

  // What the program set on the device goes to the remote port; `all` sends the
  // whole line, so the remote port starts as the device stands.
  void checkSettings(bool all) {
    settingsAnnounced_ = false;
    // Set before the read, so a device whose settings cannot be read is retried at the same pace.
    lastCheck_ = Clock::now();
    termios t{};
    uint32_t speed = 0;
    if (!device_.ReadSettings(t, speed)) return;
    // With EXTPROC set, packet mode reports termios changes as TIOCPKT_IOCTL. A program may clear
    // the flag, and round then falls back to timed checks.
    extproc_ = t.c_lflag & EXTPROC;
    LineSettings now = FromTermios(t, speed, o_.format, sent_.value_or(LineSettings{}));
    // A program may set the same values again; nothing is sent then.
    if (!all && sent_ && *sent_ == now) return;
    queue(CommandsFor(now, all ? std::nullopt : sent_));
    // Remembered when queued, not when answered, so the next difference builds on commands that
    // may still be in the buffer.
    sent_ = now;
  }

  // --- the local device ---------------------------------------------------------

  // Packet mode: each read is a status byte, then data when the status is 0.
  bool readLocal() {
    uint8_t buf[4096];
    // Sixteen reads at most, so a busy program cannot keep the server's side waiting. The limit is
    // tested between reads: one read brings up to 4095 data bytes, or 8190 once escaped if they
    // are all 255, so the buffer can end somewhat above it.
    for (int reads = 0; reads < 16 && toServer_.size() < kBufferLimit; ++reads) {
      ssize_t n = read(device_.Master(), buf, sizeof(buf));
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      if (n <= 0) return false;  // EIO: the last holder closed the device
      if (buf[0] == TIOCPKT_DATA) {
        AppendEscaped(toServer_, buf + 1, static_cast<size_t>(n - 1));
        continue;
      }
      // The status byte is a set of bits, so one read can announce several things. Purges are
      // queued behind data read earlier and keep their place in the stream.
      if (buf[0] & TIOCPKT_IOCTL) settingsAnnounced_ = true;
      if (buf[0] & TIOCPKT_FLUSHREAD) queue(ComPortCommand(comport::kPurgeData, kPurgeReceive));
      if (buf[0] & TIOCPKT_FLUSHWRITE) queue(ComPortCommand(comport::kPurgeData, kPurgeTransmit));
    }
    return true;
  }

  // False means the device can no longer be written; a full one gives true and keeps the rest for
  // a later POLLOUT.
  bool writeLocal() {
    while (!toLocal_.empty()) {
      ssize_t n = write(device_.Master(), toLocal_.data(), toLocal_.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      if (n <= 0) return false;
      toLocal_.erase(toLocal_.begin(), toLocal_.begin() + n);
    }
    return true;
  }

  // --- from the server ----------------------------------------------------------

  std::optional<SessionResult> readServer() {
    uint8_t buf[4096];
    // The first read happens even with a full buffer: a hang-up must be read to be
    // noticed, or poll would report it again at once, round after round.
    for (int reads = 0; reads < 16 && (reads == 0 || toLocal_.size() < kBufferLimit); ++reads) {
      long n = transport_->Read(buf, sizeof(buf));
      if (n == kWouldBlock) break;
      if (n == kFailed || n == 0) {
        // During the dialogue a closed connection counts as a refusal, so the server's last text
        // can serve as the reason. Later it is a drop.
        if (phase_ == Phase::kDialogue) return refused(n == 0 ? "" : transport_->Error());
        return lost();
      }
      Decoded d = telnet_.Feed(buf, static_cast<size_t>(n));
      queue(d.replies);
      size_t at = 0;
      // Text and messages are handled in stream order because a message can change the phase. With
      // 10 data bytes and a login notice at offset 6, bytes 0 to 5 join the dialogue and 6 to 9 go
      // to the device.
      for (const ComPortMessage& m : d.messages) {
        take(d.data, at, m.dataOffset);
        at = m.dataOffset;
        if (auto end = onMessage(m)) return end;
      }
      take(d.data, at, d.data.size());
      if (auto end = afterText()) return end;
    }
    // Placed after the loop so that several answers read together give one report.
    showRemoteLine();
    if (!writeLocal()) return farewell(SessionEnd::kClosedByProgram, "");
    return std::nullopt;
  }

  // Once the whole line has been answered, then at every change; answers come in
  // bursts, so only what a burst leaves behind is shown.
  void showRemoteLine() {
    // Stays silent until all six parts are known.
    if (!remote_.baud || !remote_.dataBits || !remote_.parity || !remote_.stopBits || !remote_.outFlow ||
        !remote_.inFlow) {
      return;
    }
    std::string line = Describe(remote_);
    if (line == shown_) return;
    shown_ = line;
    Report(Level::kInfo, "remote port: " + line);
  }

  void take(const std::vector<uint8_t>& data, size_t from, size_t to) {
    // A read without text returns here and leaves dialogueGrew_ alone, which afterText relies on.
    if (from >= to) return;
    if (phase_ == Phase::kRelay) {
      toLocal_.insert(toLocal_.end(), data.begin() + from, data.begin() + to);
      return;
    }
    dialogue_.append(reinterpret_cast<const char*>(data.data() + from), to - from);
    dialogueGrew_ = true;
    // Keeps the newest 4096 bytes; prompts and the refusal text are looked for at the end.
    if (dialogue_.size() > 4096) dialogue_.erase(0, dialogue_.size() - 4096);
  }

  std::optional<SessionResult> onMessage(const ComPortMessage& m) {
    // Messages that TakeAnswer claims update remote_ and go no further.
    if (TakeAnswer(remote_, m)) return std::nullopt;
    switch (m.code) {
      case comport::kPoolRequest:
        poolResult_ = m.value.empty() ? 0 : m.value[0];
        // Starts the quiet-relay timer in dialogueTimers.
        if (poolResult_ == kPoolResultPortOpen) portOpenAt_ = Clock::now();
        return std::nullopt;
      case comport::kServerNotice:
        return onNotice(LittleEndian32(m.value));
      case comport::kServerOffset + comport::kNotifyModemState:
        // The server reports the lines when the relay starts.
        if (phase_ == Phase::kDialogue && poolResult_ == kPoolResultPortOpen) startRelay();
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  std::optional<SessionResult> onNotice(uint32_t code) {
    if (code == kNoticeLoginAccepted) {
      Report(Level::kInfo, "login accepted");
      // The relay may already run, started by a modem-state report or the timer.
      if (phase_ == Phase::kDialogue) startRelay();
      return std::nullopt;
    }
    // These codes end the session during the dialogue only; while relaying they are just logged.
    const bool refusal = code == kNoticeNoPort || code == kNoticeInvalidCredentials ||
                         code == kNoticeDisallowedHour;
    if (phase_ == Phase::kDialogue && refusal) return refused("");
    Report(code == kNoticeAnswerRefused || code == kNoticeNumberNotAllowed ? Level::kWarning : Level::kNotice,
           "server notice " + std::to_string(code) + ": " + NoticeMeaning(code));
    return std::nullopt;
  }

  // Prompts of the login dialogue, answered once each: the same password twice
  // would only count twice against the address.
  std::optional<SessionResult> afterText() {
    // A read that brought only Telnet commands (the server's DO AUTHENTICATION after
    // the password) leaves the old prompt at the end: it was answered already.
    if (phase_ != Phase::kDialogue || !dialogueGrew_) return std::nullopt;
    dialogueGrew_ = false;
    if (endsWith(dialogue_, kLoginPrompt)) {
      // Stops the quiet-relay timer: from here on a notice or a modem-state report has to start
      // the relay.
      promptSeen_ = true;
      // A second login prompt means the first answer was not accepted.
      if (loginSent_) return refused("");
      if (o_.passwordFile.empty()) {
        return refused("the pool asks for a login; give --user and --password-file");
      }
      loginSent_ = true;
      std::string line = o_.user + "\r";
      queue(std::vector<uint8_t>(line.begin(), line.end()));
    } else if (endsWith(dialogue_, kPasswordPrompt)) {
      promptSeen_ = true;
      if (passwordSent_ || o_.passwordFile.empty()) return refused("");
      passwordSent_ = true;
      std::vector<uint8_t> line(password_.begin(), password_.end());
      line.push_back('\r');
      queue(line);
    }
    return std::nullopt;
  }

  std::optional<SessionResult> dialogueTimers() {
    if (phase_ != Phase::kDialogue) return std::nullopt;
    const auto now = Clock::now();
    // With the port opened at second 1 and no prompt, the relay starts once second 4 has passed.
    // If a prompt was seen, the overall limit applies instead.
    if (poolResult_ == kPoolResultPortOpen && !promptSeen_ && now - portOpenAt_ > kQuietRelayStart) {
      startRelay();
    } else if (now - started_ > kDialogueLimit) {
      return refused("no answer from the server in time");
    }
    return std::nullopt;
  }

  void startRelay() {
    phase_ = Phase::kRelay;
    Report(Level::kInfo, "session started on " +
                             (o_.portNumber ? "COM" + std::to_string(o_.portNumber) + " of " : std::string()) +
                             (o_.pool.empty() ? std::string("its pool") : "pool " + o_.pool));
  }

  // --- ends ---------------------------------------------------------------------

  SessionResult refused(std::string why) {
    // The server's own words win, then the caller's reason, then a text chosen from the pool
    // result.
    std::string text = lastLine(dialogue_);
    if (text.empty()) text = why;
    if (text.empty()) {
      text = poolResult_ == kPoolResultNoSuchPool ? "no pool of that name" : "the server closed the connection";
    }
    Report(Level::kError, "refused: " + text);
    return {SessionEnd::kRefused, text};
  }

  SessionResult lost() {
    std::string why = transport_->Error().empty() ? "the server closed the connection" : transport_->Error();
    Report(Level::kWarning, "connection lost (" + why + "); the device hangs up");
    return {SessionEnd::kDropped, why};
  }

  // The program is done (or we are): what it wrote still goes out, then DTR
  // drops on the remote port and the connection ends. Bounded: a stuck server
  // cannot hold us here.
  SessionResult farewell(SessionEnd end, std::string text) {
    // Picks up what the program wrote just before closing. The return value does not matter, as
    // the session is ending anyway.
    if (end == SessionEnd::kClosedByProgram) readLocal();
    // Queued last, so the drop of DTR follows the program's data.
    queue(ComPortCommand(comport::kSetControl, kDtrOff));
    const auto deadline = Clock::now() + kFarewellLimit;
    bool finished = false;
    while (Clock::now() < deadline) {
      if (!writeServer()) break;
      if (toServer_.empty() && !finished) {
        // Closes the sending side once the queue is empty; the loop then waits for the server to
        // close its own.
        transport_->Finish();
        finished = true;
      }
      pollfd p{transport_->Fd(), static_cast<short>(POLLIN | (toServer_.empty() ? 0 : POLLOUT)), 0};
      p.events |= transport_->ExtraEvents();
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) break;
      uint8_t sink[4096];
      // Input is read and thrown away. Closing a socket with unread input makes TCP reset the
      // connection, which could cost the server the last bytes.
      long n = transport_->Read(sink, sizeof(sink));
      if (finished && (n == 0 || n == kFailed)) break;
    }
    Report(Level::kInfo, end == SessionEnd::kStopped ? "session ended: stopping" : "session ended: device closed");
    return {end, text};
  }

  PtyDevice& device_;
  const Options& o_;
  const std::string& password_;
  int stopFd_;

  std::unique_ptr<Transport> transport_;
  TelnetClient telnet_;
  Phase phase_ = Phase::kDialogue;
  // toServer_ holds finished Telnet bytes, already escaped; toLocal_ holds decoded data.
  std::vector<uint8_t> toServer_, toLocal_;
  std::string dialogue_;
  // Empty until the device's settings have been read once.
  std::optional<LineSettings> sent_;
  RemoteLine remote_;
  std::string shown_;
  bool extproc_ = true;
  bool settingsAnnounced_ = false;
  // -1 until the server answers the pool request.
  int poolResult_ = -1;
  bool promptSeen_ = false, loginSent_ = false, passwordSent_ = false;
  bool dialogueGrew_ = false;
  // portOpenAt_ has a meaning only while poolResult_ is kPoolResultPortOpen.
  Clock::time_point started_, portOpenAt_, lastCheck_;
};

}  // namespace

std::string NoticeMeaning(uint32_t code) {
  switch (code) {
    case kNoticeNoPort: return "no COM port of the pool is available";
    case kNoticeAnswerRefused: return "an answer command was refused (incoming calls are blocked)";
    case kNoticeNumberNotAllowed: return "the dialed number is not allowed";
    case kNoticeInvalidCredentials: return "invalid credentials, or an unknown pool name";
    case kNoticeIdleTimeout: return "idle timeout";
    case kNoticePortReset: return "port reset by request";
    case kNoticeLoginAccepted: return "login accepted";
    case kNoticeDisallowedHour: return "connection at a disallowed hour";
    // The caller logs the number beside this text, so an unknown code can still be told apart.
    default: return "unknown notice";
  }
}

SessionResult RunSession(PtyDevice& device, const Options& o, const std::string& password, int stopFd) {
  // Blocks until the session ends; the temporary then closes the connection.
  return Session(device, o, password, stopFd).Run();
}

}  // namespace quorin::tty
