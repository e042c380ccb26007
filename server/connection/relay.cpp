// The byte paths of a connection: client to port, port to client, each served by the
// relay's event loop (a TLS client's reads, and a driver without a loop form, by a
// thread of their own).
#include "server/connection/relay.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <sys/epoll.h>

#include "server/connection/client_link.h"
#include "server/connection/clock.h"
#include "server/connection/comport_carry_out.h"
#include "server/connection/connection_log.h"
#include "server/connection/port_lease.h"
#include "server/config/settings.h"
#include "server/logging/log.h"

namespace quorin {
namespace {
constexpr size_t kMaxLoginText = 49;
}  // namespace

void Traffic::ToPort(size_t n) {
  toPort_.fetch_add(static_cast<uint32_t>(n));
  pool_->toPort.fetch_add(n, std::memory_order_relaxed);
}

void Traffic::ToClient(size_t n) {
  toClient_.fetch_add(static_cast<uint32_t>(n));
  pool_->toClient.fetch_add(n, std::memory_order_relaxed);
}

void Traffic::Touch() { lastData_.store(clock_.Now()); }

void Traffic::Reset() {
  toPort_.store(0);
  toClient_.store(0);
  Touch();
}

void Relay::Reset() {
  traffic_.Reset();
  lastModemStatus_.store(0);
  pending_.clear();
  comPort_.Reset();
  input_.Telnet().Reset();
  relaying_.store(false);
}

bool Relay::GatherOff() const { return lease_.Pool().GatherDelay.Mode() == GatherMode::kOff; }

bool Relay::HourAllowed() const {
  std::tm now = services_.clock->LocalNow();
  return PoolAllowsHour(lease_.Pool(), now.tm_wday, now.tm_hour);
}

void Relay::ApplyPending() {
  ComPortRequests pending = TakePendingSettings(comPort_, lease_.Driver()->CurrentSettings());
  CarryOut(pending);
}

void Relay::ResumeClient() {
  if (suspended.load()) flow_.Resume(Sender());
}

ReadOutcome Relay::ReadOnce(bool timeoutCloses, int& result, bool ready) {
  result = 0;
  const ReadOutcome outcome = input_.Read(timeoutCloses, GatherOff(), ready);
  if (outcome != ReadOutcome::kData) return outcome;
  result = CarryOutInput();
  input_.FinishRead();
  return outcome;
}

int Relay::CarryOutInput() {
  // A COM-port subnegotiation may open a port: it is carried out before the
  // commands after it are parsed. The data goes on once, at the end.
  const TelnetEvents& events = input_.Events();
  bool more;
  do {
    more = input_.Parse();
    for (const TelnetEvents::Event& e : events.List()) {
      const std::span<const uint8_t> bytes = events.Bytes(e);
      if (e.kind == TelnetEvents::Kind::kReply) {
        SendToClient(bytes);
        continue;
      }
      SerialDrive* driver = lease_.Driver();
      PortView port{.open = driver != nullptr};
      if (driver) port.settings = driver->CurrentSettings();
      ComPortRequests requests = HandleComPortCommand(comPort_, bytes.data(), bytes.size(), port);
      CarryOut(requests);
    }
  } while (more);
  const std::span<const uint8_t> data = events.Data();
  return data.empty() ? 1 : OnClientData(data.data(), data.size());
}

void Relay::CarryOut(ComPortRequests& r) {
  CarryOutComPortRequests(lease_.Driver(), r, [this](const PoolAsk& ask) {
    return lease_.AnswerPoolRequest(ask, input_.ComPortAgreed());
  });
  if (!r.reply.empty()) SendToClient(r.reply);
}

int Relay::ReadSocket() {
  int result = 0;
  return ReadOnce(true, result) == ReadOutcome::kData ? result : 0;
}

bool Relay::ServeClientOnLoop(EventLoop& loop, std::function<void(bool error)> ended) {
  auto tls = link_.Tls();
  // A TLS record may arrive in pieces, and its reader would wait for the rest.
  if (!tls || tls->Type() != 0) return false;
  clientLoop_ = &loop;
  clientEnded_ = std::move(ended);
  input_.ReleaseIdleBuffer();
  if (loop.Add(link_.Socket(), EPOLLIN | EPOLLRDHUP, &clientWatch_)) return true;
  clientEnded_ = nullptr;
  return false;
}

void Relay::OnClientReady() {
  bool go = false, error = false;
  try {
    if (!link_.Closed()) {
      ResumeClient();
      int result = 0;
      go = ReadOnce(true, result, true) == ReadOutcome::kData && result != 0 && !link_.Closed();
    }
  } catch (...) {
    error = true;
    go = false;
  }
  if (go) {
    input_.ReleaseIdleBuffer();
    if (clientLoop_->Arm(link_.Socket(), EPOLLIN | EPOLLRDHUP, &clientWatch_)) return;
  }
  clientLoop_->Remove(link_.Socket());
  // Last: the end may let the connection go.
  std::function<void(bool)> ended = std::move(clientEnded_);
  clientEnded_ = nullptr;
  ended(error);
}

void Relay::SendTypedAhead() {
  if (pending_.empty()) return;
  std::string ahead = std::move(pending_);
  pending_.clear();
  traffic_.ToPort(ahead.size());
  WriteToPort(reinterpret_cast<const uint8_t*>(ahead.data()), ahead.size());
}

bool Relay::ReadLine(std::string& line, std::chrono::steady_clock::time_point deadline, int readMs) {
  for (;;) {
    try {
      size_t eol = pending_.find_first_of("\r\n");
      if (eol != std::string::npos) {
        std::string text = pending_.substr(0, eol);
        // Telnet clients end lines with CR NUL: the NUL left over from the last
        // line must not swallow this one.
        size_t zero = text.find_last_of('\0');
        if (zero != std::string::npos) text.erase(0, zero + 1);
        if (text.size() > kMaxLoginText) text.erase(0, text.size() - kMaxLoginText);
        size_t rest = pending_.find_first_not_of("\r\n", eol);
        pending_.erase(0, rest == std::string::npos ? pending_.size() : rest);
        line = std::move(text);
        link_.SetReadTimeout(0);
        return true;
      }
      ResumeClient();
      // Each read waits its own limit, the whole dialogue no longer than its own.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        link_.SetClosed(true);
        link_.SetReadTimeout(0);
        return false;
      }
      link_.SetReadTimeout(static_cast<int>(std::min<int64_t>(readMs, left.count())));
      if (ReadSocket() == 0) {
        link_.SetReadTimeout(0);
        return false;
      }
    } catch (...) {
      log_.Log("ERROR", "Crash during GetStrWait");
      if (link_.Closed()) {
        link_.SetReadTimeout(0);
        return false;
      }
    }
  }
}

void Relay::SendToClient(std::span<const uint8_t> bytes) { link_.Send(bytes); }

int Relay::OnClientData(const uint8_t* bytes, size_t len) {
  if (lease_.Driver() && relaying_.load()) {
    // A client found gone while the port stalled: the rest of its bytes go nowhere.
    if (link_.Closed()) return 1;
    traffic_.ToPort(len);
    return WriteToPort(bytes, len);
  }
  size_t room = kLoginLineBufferSize - std::min<size_t>(pending_.size(), kLoginLineBufferSize);
  size_t taken = std::min(len, room);
  pending_.append(reinterpret_cast<const char*>(bytes), taken);
  if (taken < len && !pending_.empty() && pending_.find_first_of("\r\n") == std::string::npos) {
    // The line overflowed the buffer: it is cut, but its line end still ends it.
    std::string_view rest(reinterpret_cast<const char*>(bytes) + taken, len - taken);
    size_t eol = rest.find_first_of("\r\n");
    if (eol != std::string_view::npos) pending_.back() = rest[eol];
  }
  return 1;
}

int Relay::WriteToPort(const uint8_t* bytes, size_t len) {
  traffic_.Touch();
  SerialDrive* driver = lease_.Driver();
  if (!driver || len == 0) return 1;
  // A refused write ends nothing here: the close path tells of the output error once,
  // with what the writer thread ran into later.
  if (lastModemStatus_.load() & kCarrierDetect) {
    (void)driver->Write(static_cast<uint32_t>(len), bytes);
    return 1;
  }
  dialWatch_.Write(bytes, len);
  return 1;
}

void Relay::FinishDial() {
  FinishDialRecord(lease_.DialId(), traffic_.BytesToPort(), traffic_.BytesToClient());
}

int Relay::OnReceive(uint32_t count, const uint8_t* bytes) {
  bool ok = link_.SendPortData(bytes, count);
  if (ok) traffic_.ToClient(count);
  traffic_.Touch();
  return ok ? 1 : 0;
}

int Relay::OnModemStatus(uint32_t changedEvents, uint32_t status) {
  const bool agreed = input_.ComPortAgreed();
  const ModemReport r = ReportModemStatus(comPort_, agreed, agreed && lease_.Pool().NoDialIn != 0, changedEvents, status);
  if (!r.act) return 1;
  lastModemStatus_.store(r.lastStatus);
  if (r.finishDial) FinishDial();
  if (r.notify != 0) SendToClient(ModemStateReply(r.notify));
  return 1;
}

int Relay::FlowControl(FlowEvent kind) {
  switch (kind) {
    case FlowEvent::kPause:
      flow_.Suspend(Sender());
      return 1;
    case FlowEvent::kResume:
      flow_.Resume(Sender());
      return 1;
    case FlowEvent::kLiveness: {
      // The thread that reads the client may be the one asking, stuck in a port write:
      // the client's end is looked at without reading it.
      if (link_.Closed() || link_.Gone()) {
        link_.SetClosed(true);
        return 0;
      }
      return 1;
    }
    default:
      return 1;
  }
}

bool Relay::AfterRound(int rc, PortEnd& end) {
  if (rc == 1) {
    // Neither the close path nor a failed client write: the device itself went.
    end.lost = !closing_.load() && !link_.SendFailed();
    return false;
  }
  if (!HourAllowed()) {
    end.reason = ConnectionEnd::kHour;
    return false;
  }
  int32_t idle = lease_.Pool().Idle;
  if (idle > 0 && services_.clock->Now() - traffic_.LastData() > static_cast<int64_t>(idle) * kFileTimeMinute) {
    end.reason = ConnectionEnd::kIdle;
    return false;
  }
  return true;
}

PortEnd Relay::PumpPort(SerialDrive& driver) {
  driver.SetWaitTimeout(static_cast<uint32_t>(services_.timings.eventWaitMs));
  // The pause between rounds lets a burst build up; a pool that turned gathering
  // off wants every byte sent on as soon as it is read.
  const bool gatherOff = GatherOff();
  PortEnd end;
  try {
    for (;;) {
      int rc = driver.WaitEvents();
      // A round whose gathering already waited out a quiet line needs no more
      // build-up: the next bytes are a new burst and go through the rule again.
      if (!gatherOff && !driver.RoundSettled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!AfterRound(rc, end)) return end;
    }
  } catch (...) {
    end.failed = true;
    return end;
  }
}

bool Relay::PumpPortOnLoop(EventLoop& loop, const SerialDrivePtr& driver, std::function<void(const PortEnd&)> ended) {
  driver->SetWaitTimeout(static_cast<uint32_t>(services_.timings.eventWaitMs));
  auto end = std::make_shared<PortEnd>();
  LoopRounds rounds{
      .round = [this, end](int rc) { return AfterRound(rc, *end); },
      .ended = [end, ended = std::move(ended)](bool failed) {
        if (failed) {
          *end = PortEnd{};
          end->failed = true;
        }
        ended(*end);
      },
      .settlePause = !GatherOff(),
  };
  return driver->ServeOnLoop(loop, std::move(rounds));
}

}  // namespace quorin
