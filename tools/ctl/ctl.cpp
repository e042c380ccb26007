// QuorinSvcCtl: the server's state, connections and activity for machines without a
// desktop, and the monitor's three requests (close, reload, stop) from a shell.
// It talks to the server only through the status board and the control values.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/board/status_board.h"
#include "common/control/control_values.h"
#include "common/platform/paths.h"
#include "ctl_help.h"  // generated from the manual page
#include "tools/ctl/json_out.h"

namespace quorin {
namespace {

using board::ConnectionRecord;
using board::Message;
using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the server did not do what was asked
constexpr int kExitUsage = 2;   // bad command line, or board / control folder out of reach

constexpr int kPollMs = 250;              // as often as the monitor reads the board
constexpr int kHeartbeatWaitMs = 2500;    // the server posts every second
constexpr int kCloseAckMs = 5000;
constexpr int kUpdateAckMs = 15000;       // a reload restarts the listener and reads files
constexpr int kStopSeenMs = 3000;

volatile sig_atomic_t g_interrupted = 0;
void onInterrupt(int) { g_interrupted = 1; }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Texts from the board are the server's, but some of them come from clients (phone
// numbers, host names): control characters never reach the terminal.
std::string printable(std::string text) {
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return text;
}

template <size_t N>
std::string field(const char (&f)[N]) {
  return printable(board::GetText(f));
}

std::string localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// File time (100 ns units since 1601, UTC) as local time.
std::string fileTimeText(int64_t ft) {
  constexpr int64_t kUnixEpoch = 116'444'736'000'000'000;
  if (ft <= kUnixEpoch) return "-";
  return localTime(static_cast<std::time_t>((ft - kUnixEpoch) / 10'000'000));
}

std::string stateText(int32_t state) {
  switch (state) {
    case board::kStateAlive: return "running";
    case board::kStateStopping: return "stopped";
    case board::kStateStarted: return "running (just started)";
    case board::kStateRemoved: return "removed (uninstalled)";
  }
  return "unknown state " + std::to_string(state);
}

void reportBoardMissing(const board::Reader& reader) {
  const int error = errno;
  std::fprintf(stderr, "QuorinSvcCtl: cannot open the status board %s: %s\n", reader.Name().c_str(),
               std::strerror(error));
  if (error == ENOENT) {
    std::fprintf(stderr, "QuorinSvcCtl: the server is not running (or runs with another QUORIN_BOARD_NAME)\n");
  } else if (error == EACCES) {
    std::fprintf(stderr, "QuorinSvcCtl: run as root or as a member of the group quorin\n");
  }
}

void reportControlFailure(const char* what) {
  const int error = errno;
  std::fprintf(stderr, "QuorinSvcCtl: cannot write %s in %s: %s\n", what,
               control::ControlFolder().c_str(), std::strerror(error));
  if (error == EACCES || error == EPERM) {
    std::fprintf(stderr, "QuorinSvcCtl: run as root or as a member of the group quorin\n");
  } else if (error == ENOENT) {
    std::fprintf(stderr, "QuorinSvcCtl: the control folder is made when the server starts\n");
  }
}

// What the board says now: the last state and the last connection list on it.
struct BoardView {
  std::optional<int32_t> state;
  std::optional<std::vector<ConnectionRecord>> connections;
  int messages = 0;

  void take(const Message& m) {
    ++messages;
    int32_t s = 0;
    std::vector<ConnectionRecord> list;
    if (board::DecodeState(m, s)) state = s;
    if (board::DecodeConnections(m, list)) connections = std::move(list);
  }
};

// Opens the board and reads everything still on it. False when it cannot be opened.
bool readBoard(board::Reader& reader, BoardView& view) {
  if (!reader.Open()) return false;
  reader.Rewind();
  reader.Poll([&](const Message& m) { view.take(m); });
  return true;
}

// Waits for the next message from the server (it posts every second while it runs).
bool waitForNews(board::Reader& reader, BoardView& view, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!g_interrupted) {
    if (reader.Poll([&](const Message& m) { view.take(m); }) > 0) return true;
    if (Clock::now() >= end) return false;
    sleepMs(kPollMs);
  }
  return false;
}

void printConnections(const std::vector<ConnectionRecord>& list) {
  if (list.empty()) {
    std::printf("No connections.\n");
    return;
  }
  std::printf("%-11s %-16s %-24s %-19s %-8s %-16s %-19s %10s %10s\n", "ID", "USER", "HOST",
              "ADDRESS", "PORT", "POOL", "SINCE", "TO PORT", "TO CLIENT");
  for (const ConnectionRecord& c : list) {
    std::printf("%-11d %-16s %-24s %-19s %-8s %-16s %-19s %10u %10u\n", c.id, field(c.user).c_str(),
                field(c.hostName).c_str(), field(c.address).c_str(), field(c.port).c_str(),
                field(c.pool).c_str(), fileTimeText(c.startTime).c_str(), c.bytesToPort,
                c.bytesToClient);
  }
}

int cmdStatus(bool json) {
  board::Reader reader;
  BoardView view;
  auto printJson = [&](std::string_view state) {
    std::printf("%s\n", ctljson::Status(state, view.connections.value_or(std::vector<ConnectionRecord>{})).c_str());
  };
  if (!readBoard(reader, view)) {
    const bool absent = errno == ENOENT;
    reportBoardMissing(reader);
    if (json) printJson(absent ? "not_running" : "unreachable");
    return kExitUsage;
  }
  auto ended = [&] {
    return view.state && (*view.state == board::kStateStopping || *view.state == board::kStateRemoved);
  };
  // A board with nothing new on it for a while belongs to a server that has gone.
  const bool alive = !ended() && waitForNews(reader, view, kHeartbeatWaitMs);
  if (ended()) {
    // What a server left on the board is not its connections any more.
    view.connections.reset();
    if (json) {
      printJson(ctljson::StateName(*view.state));
    } else {
      std::printf("Server: %s\n", stateText(*view.state).c_str());
    }
    return kExitFailed;
  }
  if (!alive) {
    view.connections.reset();
    if (json) {
      printJson("not_responding");
    } else {
      std::printf("Server: not responding (no news on the board for %d s)\n", kHeartbeatWaitMs / 1000);
    }
    return kExitFailed;
  }
  if (json) {
    printJson(ctljson::StateName(view.state.value_or(board::kStateAlive)));
    return kExitOk;
  }
  std::printf("Server: %s\n", stateText(view.state.value_or(board::kStateAlive)).c_str());
  printConnections(view.connections.value_or(std::vector<ConnectionRecord>{}));
  return kExitOk;
}

// Lines already on the board when tail started carry no time: the board does not keep it.
void printMessage(const Message& m, bool backlog, bool json) {
  if (json) {
    if (auto line = ctljson::TailLine(m, backlog ? std::nullopt : std::optional(std::time(nullptr)))) {
      std::printf("%s\n", line->c_str());
    }
    return;
  }
  const std::string now = backlog ? "-" : localTime(std::time(nullptr));
  EventTraceRecord e{};
  DialedTraceRecord d{};
  int32_t state = 0;
  if (board::DecodeEvent(m, e)) {
    // The layout of the event log files: time, system, IP, port, pool, event, users,
    // phone, comment. The record carries no time; it is the time it was read.
    std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", now.c_str(),
                field(e.system).c_str(), field(e.ip).c_str(), field(e.port).c_str(),
                field(e.pool).c_str(), field(e.event).c_str(), field(e.users).c_str(),
                field(e.phone).c_str(), field(e.comment).c_str());
  } else if (board::DecodeDialed(m, d)) {
    std::printf("DIALED\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", field(d.timestamp).c_str(),
                field(d.duration).c_str(), field(d.phone).c_str(), field(d.users).c_str(),
                field(d.system).c_str(), field(d.ip).c_str(), field(d.port).c_str(),
                field(d.pool).c_str(), field(d.bsent).c_str(), field(d.brecive).c_str());
  } else if (board::DecodeState(m, state) && state != board::kStateAlive) {
    std::printf("# %s\tserver %s\n", now.c_str(),
                state == board::kStateStarted ? "started" : stateText(state).c_str());
  }
}

int cmdTail(bool once, bool json) {
  board::Reader reader;
  bool backlog = false;
  if (!reader.Open()) {
    if (once) {
      reportBoardMissing(reader);
      return kExitUsage;
    }
    std::fprintf(stderr, "QuorinSvcCtl: waiting for the status board %s\n", reader.Name().c_str());
  } else {
    reader.Rewind();
    backlog = true;
  }
  while (!g_interrupted) {
    bool removed = false;
    reader.Poll([&](const Message& m) {
      printMessage(m, backlog, json);
      int32_t state = 0;
      removed = removed || (board::DecodeState(m, state) && state == board::kStateRemoved);
    });
    std::fflush(stdout);
    backlog = false;
    if (once || removed) break;
    sleepMs(kPollMs);
  }
  return kExitOk;
}

std::optional<int32_t> parseId(const char* text) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v == 0 || v < INT32_MIN || v > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

int cmdClose(const char* idText) {
  const auto id = parseId(idText);
  if (!id) {
    std::fprintf(stderr, "QuorinSvcCtl: %s is not a connection identifier (see QuorinSvcCtl status)\n", idText);
    return kExitUsage;
  }
  board::Reader reader;
  BoardView view;
  if (!readBoard(reader, view)) {
    reportBoardMissing(reader);
    return kExitUsage;
  }
  // The list on the board is at most a second old; wait for one when none is there yet.
  if (!view.connections) waitForNews(reader, view, kHeartbeatWaitMs);
  bool listed = false;
  for (const ConnectionRecord& c : view.connections.value_or(std::vector<ConnectionRecord>{})) {
    listed = listed || c.id == *id;
  }
  if (!listed) {
    std::fprintf(stderr, "QuorinSvcCtl: no connection %d on the board\n", *id);
    return kExitFailed;
  }
  if (control::RequestClose(static_cast<uint32_t>(*id)) != control::RequestResult::kSent) {
    reportControlFailure(control::kCloseConnectionQuery);
    return kExitUsage;
  }
  if (!control::WaitForIdle(control::kCloseConnectionQuery, control::kCloseIdle, kCloseAckMs)) {
    std::fprintf(stderr, "QuorinSvcCtl: the server did not take the request within %d s\n", kCloseAckMs / 1000);
    return kExitFailed;
  }
  std::printf("Connection %d ended.\n", *id);
  return kExitOk;
}

// A request to a server that is not there would wait for nothing and stay pending.
int checkServerThere() {
  board::Reader reader;
  BoardView view;
  if (!readBoard(reader, view)) {
    reportBoardMissing(reader);
    return kExitUsage;
  }
  if (view.state && (*view.state == board::kStateStopping || *view.state == board::kStateRemoved)) {
    std::fprintf(stderr, "QuorinSvcCtl: the server is not running (its board says %s)\n",
                 stateText(*view.state).c_str());
    return kExitFailed;
  }
  return kExitOk;
}

// Sends an update request and waits for the acknowledgement.
int sendUpdate(uint32_t code) {
  if (const int rc = checkServerThere(); rc != kExitOk) return rc;
  switch (control::RequestUpdate(code)) {
    case control::RequestResult::kSent:
      break;
    case control::RequestResult::kDropped:
      std::fprintf(stderr, "QuorinSvcCtl: an earlier request is still waiting for the server; "
                           "is the server running?\n");
      return kExitFailed;
    case control::RequestResult::kFailed:
      reportControlFailure(control::kUpdateSettingsQuery);
      return kExitUsage;
  }
  if (!control::WaitForIdle(control::kUpdateSettingsQuery, control::kUpdateIdle, kUpdateAckMs)) {
    std::fprintf(stderr, "QuorinSvcCtl: the server did not take the request within %d s; "
                         "is the server running?\n", kUpdateAckMs / 1000);
    return kExitFailed;
  }
  return kExitOk;
}

int cmdReload() {
  const int rc = sendUpdate(control::kUpdateReload);
  if (rc == kExitOk) std::printf("Settings reloaded.\n");
  return rc;
}

int cmdStop() {
  // Read the board first, so that the stop state is a new message afterwards.
  board::Reader reader;
  const bool haveBoard = reader.Open();
  const int rc = sendUpdate(control::kUpdateStop);
  if (rc != kExitOk) return rc;
  bool stopped = false;
  const auto end = Clock::now() + std::chrono::milliseconds(kStopSeenMs);
  while (haveBoard && !stopped && Clock::now() < end && !g_interrupted) {
    reader.Poll([&](const Message& m) {
      int32_t state = 0;
      stopped = stopped || (board::DecodeState(m, state) && state == board::kStateStopping);
    });
    if (!stopped) sleepMs(kPollMs);
  }
  if (stopped) {
    std::printf("Server stopped.\n");
    return kExitOk;
  }
  std::printf("The server took the request but goes on running: a service stops with "
              "\"systemctl stop QuorinSvc\".\n");
  return kExitFailed;
}

int usage() {
  std::fprintf(stderr, "Usage: QuorinSvcCtl status [--json] | tail [--once] [--json] | close ID | reload | stop | --help\n");
  return kExitUsage;
}

}  // namespace

int CtlMain(int argc, char** argv) {
  struct sigaction sa{};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_DFL);

  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::fputs(kHelpText, stdout);
    return kExitOk;
  }
  if (cmd == "status" || cmd == "tail") {
    bool once = false, json = false, bad = false;
    for (size_t i = 1; i < args.size(); ++i) {
      bool& flag = args[i] == "--json" ? json : once;
      bad = bad || (args[i] != "--json" && (args[i] != "--once" || cmd != "tail")) || flag;
      flag = true;
    }
    if (bad) return usage();
    return cmd == "status" ? cmdStatus(json) : cmdTail(once, json);
  }
  if (cmd == "close" && args.size() == 2) return cmdClose(args[1].c_str());
  if (cmd == "reload" && args.size() == 1) return cmdReload();
  if (cmd == "stop" && args.size() == 1) return cmdStop();
  return usage();
}

}  // namespace quorin

int main(int argc, char** argv) { return quorin::CtlMain(argc, argv); }
