// The byte paths of a connection: client to port on the connection thread,
// port to client on the port thread.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <poll.h>

#include "server/connection/clock.h"
#include "server/connection/psproto1.h"
#include "server/logging/log.h"

namespace quorin {
namespace {
constexpr uint32_t kFastClientRead = 16384;
}  // namespace

// The full input buffer is worth one WARNING per connection, not one per read.
void PSProto1::WarnInputFull() {
  if (fullWarned_) return;
  fullWarned_ = true;
  const ConnectionFields f = record_.Snapshot();
  LogEvent(LogRecord{.ip = f.address, .host = f.hostName, .event = "WARNING",
                     .comment = "Incoming TCP buffer is almost full"});
}

PSProto1::ReadOutcome PSProto1::ReadOnce(bool timeoutCloses, int& result) {
  result = 0;
  if (inputCount_ >= kTelnetInputFullMark) {
    // The parser drops an oversized subnegotiation, so the buffer cannot stay
    // this full; should it anyway, end the connection instead of waiting forever.
    WarnInputFull();
    socketClosed_.store(true);
    return ReadOutcome::kClosed;
  }
  auto tls = Tls();
  if (!tls) {
    socketClosed_.store(true);
    return ReadOutcome::kClosed;
  }
  // A pool that turned gathering off wants speed: its client is read in larger
  // pieces, which also reach the device in larger writes.
  const bool fast = pool_->GatherDelay.Mode() == GatherMode::kOff;
  const uint32_t room = kTelnetInputBufferSize - inputCount_;
  const uint32_t want = fast ? std::min(room, kFastClientRead) : kTelnetMaxRead;
  uint8_t* at = input_.get() + inputCount_;
  int n = tls->Read(at, static_cast<int>(want));
  if (n <= 0) {
    bool timedOut = n < 0 && tls->LastReadTimedOut();
    if (!timedOut || timeoutCloses) socketClosed_.store(true);
    return timedOut ? ReadOutcome::kTimedOut : ReadOutcome::kClosed;
  }
  lastSocket_.store(NowFileTime());
  // The parser works in place: what is echoed is copied first.
  std::string echoed;
  if (echo_.load() && at[0] != telnet::kIac) echoed.assign(reinterpret_cast<const char*>(at), static_cast<size_t>(n));
  inputCount_ += static_cast<uint32_t>(n);
  result = ParseInput();
  if (telnetEvents_.DroppedSubnegotiation()) WarnInputFull();
  if (!echoed.empty()) SendText(echoed.data(), echoed.size());
  return ReadOutcome::kData;
}

int PSProto1::ReadSocket() {
  int result = 0;
  return ReadOnce(true, result) == ReadOutcome::kData ? result : 0;
}

int PSProto1::OnClientData(const uint8_t* bytes, size_t len) {
  if (driver_ && !loginPhase_.load()) {
    // A client found gone while the port stalled: the rest of its bytes go nowhere.
    if (socketClosed_.load()) return 1;
    bytesToPort_.fetch_add(static_cast<uint32_t>(len));
    poolBytes_->toPort.fetch_add(len, std::memory_order_relaxed);
    return WriteToPort(bytes, len);
  }
  size_t room = kLoginLineBufferSize - std::min<size_t>(loginLine_.size(), kLoginLineBufferSize);
  size_t taken = std::min(len, room);
  loginLine_.append(reinterpret_cast<const char*>(bytes), taken);
  if (taken < len && !loginLine_.empty() && loginLine_.find_first_of("\r\n") == std::string::npos) {
    // The line overflowed the buffer: it is cut, but its line end still ends it.
    std::string_view rest(reinterpret_cast<const char*>(bytes) + taken, len - taken);
    size_t eol = rest.find_first_of("\r\n");
    if (eol != std::string_view::npos) loginLine_.back() = rest[eol];
  }
  return 1;
}

int PSProto1::WriteToPort(const uint8_t* bytes, size_t len) {
  lastData_.store(NowFileTime());
  if (!driver_ || len == 0) return 1;
  // A refused write ends nothing here: the close path tells of the output error once,
  // with what the writer thread ran into later.
  if (lastModemStatus_.load() & kCarrierDetect) {
    (void)driver_->Write(static_cast<uint32_t>(len), bytes);
    return 1;
  }
  WriteWatched(bytes, len);
  return 1;
}

int PSProto1::OnReceive(uint32_t count, const uint8_t* bytes) {
  bool ok;
  {
    std::lock_guard<std::mutex> lk(sendMu_);
    // One buffer of twice the size at most, so one locked write sends it all.
    sendBuf_.clear();
    sendBuf_.reserve(static_cast<size_t>(count) * 2);
    AppendEscapedIac(sendBuf_, bytes, count);
    ok = WriteWhole(sendBuf_.data(), sendBuf_.size());
  }
  int64_t now = NowFileTime();
  if (!ok) clientSendFailed_.store(true);
  if (ok) {
    lastSocket_.store(now);
    bytesToClient_.fetch_add(count);
    poolBytes_->toClient.fetch_add(count, std::memory_order_relaxed);
  }
  lastData_.store(now);
  return ok ? 1 : 0;
}

int PSProto1::OnModemStatus(uint32_t changedEvents, uint32_t status) {
  const bool agreed = ComPortOptionAgreed();
  const ModemReport r = ReportModemStatus(comPort_, agreed, agreed && pool_->NoDialIn != 0, changedEvents, status);
  if (!r.act) return 1;
  lastModemStatus_.store(r.lastStatus);
  if (r.finishDial) FinishDial();
  if (r.notify != 0) SendBytes(ModemStateReply(r.notify));
  return 1;
}

int PSProto1::FlowControl(FlowEvent kind) {
  switch (kind) {
    case FlowEvent::kPause:
      flow_.Suspend(Sender());
      return 1;
    case FlowEvent::kResume:
      flow_.Resume(Sender());
      return 1;
    case FlowEvent::kLiveness: {
      auto tls = Tls();
      if (socketClosed_.load() || !tls || tls->Socket() < 0 || ClientGone()) {
        socketClosed_.store(true);
        return 0;
      }
      return 1;
    }
    default:
      return 1;
  }
}

// A client that closed its end or was reset, seen without reading its socket (the
// thread that reads it may be the one asking, stuck in a port write).
bool PSProto1::ClientGone() {
  auto tls = Tls();
  if (!tls || tls->Socket() < 0) return true;
  pollfd p{tls->Socket(), POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void PSProto1::FinishDial() { FinishDialRecord(driverId_.load(), bytesToPort_.load(), bytesToClient_.load()); }

void PSProto1::PortThread(const SerialDrivePtr& driver) {
  driver->SetWaitTimeout(static_cast<uint32_t>(timings_.eventWaitMs));
  // The pause between rounds lets a burst build up; a pool that turned gathering
  // off wants every byte sent on as soon as it is read.
  const bool gatherOff = pool_->GatherDelay.Mode() == GatherMode::kOff;
  std::optional<ConnectionEnd> reason;
  bool lost = false;
  try {
    for (;;) {
      int rc = driver->WaitEvents();
      // A round whose gathering already waited out a quiet line needs no more
      // build-up: the next bytes are a new burst and go through the rule again.
      if (!gatherOff && !driver->RoundSettled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (rc == 1) {
        // Neither the close path nor a failed client write: the device itself went.
        lost = !closing_.load() && !clientSendFailed_.load();
        break;
      }
      if (!HourAllowed()) {
        reason = ConnectionEnd::kHour;
        break;
      }
      int32_t idle = pool_->Idle;
      if (idle > 0 && NowFileTime() - lastData_.load() > static_cast<int64_t>(idle) * kFileTimeMinute) {
        reason = ConnectionEnd::kIdle;
        break;
      }
    }
  } catch (...) {
    driver->Close();
    return;
  }
  if (lost) EndForLostPort(driver);
  if (reason) EndWithReason(*reason);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void PSProto1::LogPortError(const std::string& what, int err) {
  if (err == 0 || portErrorLogged_.exchange(true)) return;
  metrics::CountPortError(record_.Snapshot().poolName);
  Log("ERROR", what + ": " + DriveErrorText(err));
}

// The port's device went away (unplugged): the session ends as at the end of the
// port, and the port is free once the close path has run.
void PSProto1::EndForLostPort(const SerialDrivePtr& driver) {
  std::string device = driver->DeviceName();
  if (device.empty()) device = record_.Snapshot().chosenPort;
  std::string comment = "Port device lost: " + device + ": " + DriveErrorText(driver->LastError());
  portErrorLogged_.store(true);
  NoteEnd(metrics::EndReason::kPortLost);
  metrics::CountDeviceLost(record_.Snapshot().poolName);
  Log("ERROR", comment);
  EndTransport(kNoticePortReset);
}

}  // namespace quorin
