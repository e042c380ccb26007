/*
 * Turns board messages into listener calls and works out the server's status from how long ago the
 * last decoded one came. Poll() first counts the silence, then lets the reader pass new messages
 * to handle(), and last recomputes the status, so a message counts in the poll that brought it.
 * Two counters serve different ends: silence_ leads to the cannot-connect event and an emptied
 * table, sinceHeard_ to the status. Both count calls of Poll(), not time, so the limits in seconds
 * depend on the caller's pace.
 */
#include "monitor/board-client/board_client.h"

#include <cerrno>

namespace quorin::monitor {

std::unique_ptr<board::Reader> OpenServerBoard() { return std::make_unique<board::Reader>(); }

const char* ServerStatusText(ServerStatus s) {
  // No default label, so a compiler can warn when a new status has no text here.
  switch (s) {
    case ServerStatus::kRunning: return "running";
    case ServerStatus::kStopped: return "stopped";
    case ServerStatus::kNotReachable: return "not reachable";
    case ServerStatus::kUnknown: break;
  }
  return "...";
}

// Empties out before decoding, so a false return leaves it empty. Records beyond the limit are
// dropped from the end.
bool ParseConnections(const board::Message& msg, std::vector<Connection>& out) {
  out.clear();
  std::vector<board::ConnectionRecord> records;
  if (!board::DecodeConnections(msg, records)) return false;
  if (records.size() > static_cast<size_t>(kMaxConnections)) records.resize(kMaxConnections);
  out.reserve(records.size());
  for (const board::ConnectionRecord& r : records) {
    Connection c;
    c.user = board::GetText(r.user);
    c.system = board::GetText(r.hostName);
    c.ip = board::GetText(r.address);
    c.port = board::GetText(r.port);
    c.pool = board::GetText(r.pool);
    c.startTime = r.startTime;
    c.id = r.id;
    c.bytesToPort = r.bytesToPort;
    c.bytesToClient = r.bytesToClient;
    out.push_back(std::move(c));
  }
  return true;
}

BoardClient::BoardClient(std::unique_ptr<board::Reader> reader, BoardListener& listener)
    : reader_(std::move(reader)), listener_(listener) {
  // Read from now on: what the server posts before the first poll must not be skipped.
  if (reader_) reader_->Open();
}

// With sinceHeard_ at 0 and saidStop_ cleared, the updateStatus() that ends the same poll reports
// running.
void BoardClient::heard() {
  sinceHeard_ = 0;
  saidStop_ = false;
  if (quiet_) quiet_ = false;
  else silence_ = 0;
}

bool BoardClient::Poll() {
  // quiet_ is set below, so an unbroken silence is reported once: the 120th poll sends the event
  // and the empty table, the 121st does not.
  if (++silence_ >= kSilentPolls && !quiet_) {
    if (listener_.LogEnabled()) {
      EventFields e;
      e.f[7] = kCannotConnect;
      listener_.OnEvent(e);
    }
    quiet_ = true;
    connections_.clear();
    listener_.OnConnections(connections_);
  }
  if (!reader_) {
    // Without a reader the error 0 is not ENOENT, so the status becomes not reachable, not
    // stopped.
    updateStatus(false, 0);
    return false;
  }
  // Counted before reading: 0 afterwards means that this very poll handled a message.
  ++sinceHeard_;
  // Cleared so that an older error is not taken for the reason the board did not open.
  errno = 0;
  const bool got = reader_->Poll([this](const board::Message& m) { handle(m); }) > 0;
  const int openError = reader_->IsOpen() ? 0 : errno;
  updateStatus(reader_->IsOpen(), openError);
  return got;
}

void BoardClient::updateStatus(bool opened, int openError) {
  ServerStatus s = status_;
  if (!opened) {
    // No board: the server never ran here since boot (or was removed); any other
    // failure is one we cannot see past.
    s = openError == ENOENT ? ServerStatus::kStopped : ServerStatus::kNotReachable;
  } else if (saidStop_) {
    // Tested before the silence, so a server that announced its stop stays stopped and does not
    // turn into not reachable after 20 polls.
    s = ServerStatus::kStopped;
  } else if (sinceHeard_ == 0) {
    s = ServerStatus::kRunning;
  } else if (sinceHeard_ >= kStatePolls) {
    // A board left behind by a server that ended without a word, or one that hangs.
    s = ServerStatus::kNotReachable;
  }
  // From 1 to 19 polls without a message no branch applies and the old status stands, which
  // bridges the gaps between posts.
  if (s == status_) return;
  status_ = s;
  listener_.OnServerStatus(s);
}

void BoardClient::handle(const board::Message& msg) {
  switch (msg.Type()) {
    case board::kEventTrace: {
      EventTraceRecord r;
      // A message that cannot be decoded returns before heard() and so is no sign of life.
      if (!board::DecodeEvent(msg, r)) return;
      if (listener_.LogEnabled()) {
        EventFields e;
        e.f = {board::GetText(r.ip),    board::GetText(r.system), board::GetText(r.pool),
               board::GetText(r.port),  board::GetText(r.event),  board::GetText(r.users),
               board::GetText(r.phone), board::GetText(r.comment)};
        listener_.OnEvent(e);
      }
      // Outside the log check: the event shows that the server lives even when nobody logs it.
      heard();
      return;
    }
    case board::kConnectionList: {
      if (!ParseConnections(msg, connections_)) return;
      listener_.OnConnections(connections_);
      heard();
      return;
    }
    case board::kServerState: {
      int32_t value = 0;
      if (!board::DecodeState(msg, value)) return;
      if (!quiet_) silence_ = 0;
      sinceHeard_ = 0;
      saidStop_ = value == board::kStateStopping || value == board::kStateRemoved;
      switch (value) {
        // An announced stop sets quiet_, which keeps Poll() from reporting the silence that
        // follows as a lost connection.
        case board::kStateStopping: quiet_ = true; break;
        case board::kStateStarted: quiet_ = false; break;
        case board::kStateRemoved:
          quiet_ = true;
          listener_.OnExitRequested();
          break;
        default: break;  // alive
      }
      return;
    }
    case board::kDialedTrace: {
      DialedTraceRecord r;
      if (!board::DecodeDialed(msg, r)) return;
      // The viewer's order: timestamp first.
      listener_.OnDialed({board::GetText(r.timestamp), board::GetText(r.duration),
                          board::GetText(r.phone), board::GetText(r.users), board::GetText(r.system),
                          board::GetText(r.ip), board::GetText(r.port), board::GetText(r.pool),
                          board::GetText(r.bsent), board::GetText(r.brecive)});
      heard();
      return;
    }
    default: return;
  }
}

}  // namespace quorin::monitor
