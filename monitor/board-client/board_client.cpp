#include "monitor/board-client/board_client.h"

#include <cstring>

namespace quorin::monitor {
namespace {

constexpr size_t kEventSize = 808;
constexpr size_t kDialedSize = 1008;
constexpr size_t kRecordSize = 216;
constexpr size_t kTextField = 100;

int32_t i32(const std::vector<uint8_t>& m, size_t at) {
  int32_t v;
  std::memcpy(&v, m.data() + at, sizeof(v));
  return v;
}

// A zero-terminated text cut to its field; a text that fills it is taken whole.
std::string text(const uint8_t* p, size_t width) {
  const char* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, width));
}

}  // namespace

bool ParseConnections(const std::vector<uint8_t>& msg, std::vector<Connection>& out) {
  out.clear();
  if (msg.size() < 8 || i32(msg, 0) != 2) return false;
  int32_t count = i32(msg, 4);
  if (count < 0) count = 0;
  if (count > kMaxConnections) count = kMaxConnections;
  // Never past the message's end, whatever its count says.
  size_t fit = (msg.size() - 8) / kRecordSize;
  if (static_cast<size_t>(count) > fit) count = static_cast<int32_t>(fit);
  out.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* r = msg.data() + 8 + kRecordSize * static_cast<size_t>(i);
    Connection c;
    c.user = text(r, 64);
    c.system = text(r + 64, 64);
    c.ip = text(r + 128, 20);
    c.port = text(r + 148, 20);
    c.pool = text(r + 168, 24);
    std::memcpy(&c.startTime, r + 192, 8);
    std::memcpy(&c.id, r + 200, 4);
    std::memcpy(&c.bytesToPort, r + 204, 4);
    std::memcpy(&c.bytesToClient, r + 208, 4);
    out.push_back(std::move(c));
  }
  return true;
}

BoardClient::BoardClient(std::unique_ptr<BoardFeed> feed, BoardListener& listener)
    : feed_(std::move(feed)), listener_(listener) {}

void BoardClient::heard() {
  if (quiet_) quiet_ = false;
  else silence_ = 0;
}

bool BoardClient::Poll() {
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
  if (!feed_) return false;
  std::vector<std::vector<uint8_t>> messages;
  if (!feed_->Drain(messages)) return false;
  bool handled = false;
  for (const auto& m : messages) {
    if (m.size() < 8) continue;
    handle(m);
    handled = true;
  }
  return handled;
}

void BoardClient::handle(const std::vector<uint8_t>& msg) {
  switch (i32(msg, 0)) {
    case 1: {
      if (msg.size() < kEventSize) return;
      if (listener_.LogEnabled()) {
        EventFields e;
        for (size_t i = 0; i < 8; ++i) e.f[i] = text(msg.data() + 8 + kTextField * i, kTextField);
        listener_.OnEvent(e);
      }
      heard();
      return;
    }
    case 2: {
      ParseConnections(msg, connections_);
      listener_.OnConnections(connections_);
      heard();
      return;
    }
    case 3: {
      if (!quiet_) silence_ = 0;
      switch (i32(msg, 4)) {
        case 1: quiet_ = true; break;  // the server is stopping
        case 2: quiet_ = false; break;  // the server has started
        case 4:                          // the server is being removed
          quiet_ = true;
          listener_.OnExitRequested();
          break;
        default: break;  // 0: heartbeat
      }
      return;
    }
    case 4: {
      if (msg.size() < kDialedSize) return;
      // Board order: duration, phone, users, system, IP, port, pool, timestamp, sent, received.
      std::array<std::string, 10> b;
      for (size_t i = 0; i < 10; ++i) b[i] = text(msg.data() + 8 + kTextField * i, kTextField);
      listener_.OnDialed({b[7], b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[8], b[9]});
      heard();
      return;
    }
    default: return;
  }
}

void RequestClose(ControlChannel& ch, uint32_t id) {
  for (int i = 0; i < 400; ++i) {
    std::optional<uint32_t> v = ch.Read(ControlValue::kCloseConnectionQuery);
    if (!v || *v == 0) break;
    ch.SleepMs(10);
  }
  // A request still pending after the wait is overwritten.
  ch.Write(ControlValue::kCloseConnectionQuery, id);
}

bool RequestUpdate(ControlChannel& ch, uint32_t code) {
  for (int i = 0;; ++i) {
    std::optional<uint32_t> v = ch.Read(ControlValue::kUpdateSettingsQuery);
    if (!v || *v == kUpdateIdle) break;
    if (i == 200) return false;
    ch.SleepMs(1);
  }
  return ch.Write(ControlValue::kUpdateSettingsQuery, code);
}

}  // namespace quorin::monitor
