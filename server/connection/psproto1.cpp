// PSProto1: the life of one client connection, from accept to close.
#include "server/connection/psproto1.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "server/auth/auth.h"
#include "server/board/board.h"
#include "server/connection/clock.h"
#include "server/logging/log.h"

namespace quorin {
namespace {

std::mutex g_timingsMu;
ConnectionTimings g_timings;

constexpr std::string_view kInvalidCertificateText =
    "\r\nQuorin Server has an invalid SSL certificate/password...\r\n";
constexpr char kDisallowedHourText[] = "Quorin Server refused connection: Disallowed hour\r\n";
constexpr std::string_view kRequiresTlsText = "\r\nServer Requires SSL\\TLS Encryption\r\n";
constexpr int kResolverWaitMs = 15;
constexpr int kResolverCloseWaitMs = 1000;
constexpr int kPortThreadCloseWaitMs = 10000;
constexpr int kDrainReadMs = 300;

}  // namespace

ConnectionTimings GetConnectionTimings() {
  std::lock_guard<std::mutex> lk(g_timingsMu);
  return g_timings;
}

void SetConnectionTimingsForTest(const ConnectionTimings& t) {
  std::lock_guard<std::mutex> lk(g_timingsMu);
  g_timings = t;
}

std::shared_ptr<TcpProtocol> CreatePSProto1(int socket) { return std::make_shared<PSProto1>(socket); }

PSProto1::PSProto1(int socket) : socket_(socket) {
  std::memset(pool_.get(), 0, sizeof(PoolRecord));
  sendBuf_.reserve(2 * 4096);
}

PSProto1::~PSProto1() {
  if (driver_) {
    try {
      driver_->Close();
      Pause(10);
      driver_.reset();
    } catch (...) {
      Record("ERROR", "PSProto1 close failed");
    }
  }
  std::shared_ptr<CSSL_Server> tls;
  {
    std::lock_guard<std::mutex> send(sendMu_);
    std::lock_guard<std::mutex> lk(tlsMu_);
    tls = std::move(tls_);
  }
  if (tls) {
    try {
      tls->Close();
      Pause(100);
      tls.reset();
    } catch (...) {
      Record("ERROR", "Disconnect Failed");
    }
  }
  if (ownsSocket_ && socket_ >= 0) close(socket_);
}

std::shared_ptr<PSProto1> PSProto1::Self() {
  return std::static_pointer_cast<PSProto1>(shared_from_this());
}

void PSProto1::Begin(int32_t id, int64_t startTime) {
  record_.Update([&](ConnectionFields& f) {
    f.user.clear();
    f.hostName.clear();
    f.address.clear();
    f.displayPort.clear();
    f.displayPool.clear();
    f.id = id;
    f.startTime = startTime;
  });
}

PublishedConnection PSProto1::Published() const {
  ConnectionFields f = record_.Snapshot();
  PublishedConnection p;
  p.id = f.id;
  p.user = std::move(f.user);
  p.hostName = std::move(f.hostName);
  p.address = std::move(f.address);
  p.port = std::move(f.displayPort);
  p.pool = std::move(f.displayPool);
  p.startTime = f.startTime;
  p.bytesToPort = bytesToPort_.load();
  p.bytesToClient = bytesToClient_.load();
  p.closing = closing_.load();
  return p;
}

void PSProto1::Pause(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::shared_ptr<CSSL_Server> PSProto1::Tls() const {
  std::lock_guard<std::mutex> lk(tlsMu_);
  return tls_;
}

void PSProto1::SetReadTimeout(int ms) { if (auto t = Tls()) t->SetReadTimeout(ms); }

void PSProto1::LogAs(std::string_view event, std::string_view users, std::string_view comment,
                     std::string_view pool, std::string_view port) {
  UpdateHostName();
  Record(event, users, comment, pool, port);
}

void PSProto1::Record(std::string_view event, std::string_view users, std::string_view comment,
                      std::string_view pool, std::string_view port) {
  const ConnectionFields f = record_.Snapshot();
  LogEvent(LogRecord{.ip = f.address, .host = f.hostName, .pool = pool, .port = port,
                     .event = event, .user = users, .comment = comment});
}

void PSProto1::Log(std::string_view event, std::string_view comment) {
  UpdateHostName();
  Record(event, comment);
}

void PSProto1::Record(std::string_view event, std::string_view comment) {
  const ConnectionFields f = record_.Snapshot();
  LogEvent(LogRecord{.ip = f.address, .host = f.hostName, .pool = f.poolName,
                     .port = f.chosenPort, .event = event, .user = f.user, .comment = comment});
}

bool PSProto1::WriteWhole(const uint8_t* bytes, size_t len) {
  auto tls = Tls();
  if (!tls) return false;
  // Write sends everything or fails; a positive answer means all bytes went out.
  while (len > 0) {
    int chunk = static_cast<int>(std::min<size_t>(len, 1u << 30));
    if (tls->Write(bytes, chunk) <= 0) return false;
    bytes += chunk;
    len -= static_cast<size_t>(chunk);
  }
  return true;
}

bool PSProto1::SendText(const void* bytes, size_t len) {
  if (len == 0) return true;
  std::lock_guard<std::mutex> lk(sendMu_);
  if (!WriteWhole(static_cast<const uint8_t*>(bytes), len)) return false;
  lastSocket_.store(NowFileTime());
  return true;
}

void PSProto1::SendNotice(uint32_t code) { SendBytes(ServerNoticeReply(code)); }

void PSProto1::SendNoticeOrClose(uint32_t code) {
  struct Sent {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto sent = std::make_shared<Sent>();
  std::thread watch;
  try {
    watch = std::thread([sent, tls = Tls(), ms = timings_.endNoticeMs] {
      std::unique_lock<std::mutex> lk(sent->mu);
      if (!sent->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return sent->done; }) && tls) tls->Close();
    });
  } catch (...) {
    // Without the watch the notice still goes; only a stuck client is not cut off.
    Log("ERROR", "Notice watch failed");
  }
  SendNotice(code);
  {
    std::lock_guard<std::mutex> lk(sent->mu);
    sent->done = true;
  }
  sent->cv.notify_all();
  if (watch.joinable()) watch.join();
}

void PSProto1::AwaitQuickName() {
  if (nameAwaited_ || std::this_thread::get_id() != runThread_) return;
  nameAwaited_ = true;
  // What is left of the short wait the lookup gets, counted from its start.
  auto spent = std::chrono::steady_clock::now() - lookupStart_;
  auto left = std::chrono::milliseconds(kResolverWaitMs) - std::chrono::duration_cast<std::chrono::milliseconds>(spent);
  resolver_.WaitQuick(static_cast<int>(std::max<int64_t>(0, left.count())));
}

void PSProto1::UpdateHostName() {
  // The first record of the connection carries the name when the lookup was quick;
  // nothing before it (the Telnet offer above all) waits for the lookup.
  AwaitQuickName();
  std::string name;
  if (!resolver_.Take(name)) return;
  record_.SetHostName(std::move(name));
  board::PublishConnections();
}

bool PSProto1::HourAllowed() const {
  std::tm now = LocalNow();
  return PoolAllowsHour(*pool_, now.tm_wday, now.tm_hour);
}

void PSProto1::Refuse(const Refusal& r) {
  if (r.clearText) {
    if (auto tls = Tls()) {
      std::lock_guard<std::mutex> lk(sendMu_);
      tls->RawSend(r.text.data(), static_cast<int>(r.text.size()));
    }
  }
  if (r.requestedNames) {
    const ConnectionFields f = record_.Snapshot();
    LogAs("FAIL", f.user, r.comment, f.requestedPool, f.requestedPort);
  } else {
    Log("FAIL", r.comment);
  }
  if (!r.clearText) SendText(r.text);
  if (r.notice) SendNotice(*r.notice);
  Pause(r.pauseMs);
}

void PSProto1::CountRefusal(metrics::Refusal why) {
  metrics::CountRefusal(why, why == metrics::Refusal::kUnknownPool ? "" : record_.Snapshot().poolName);
}

void PSProto1::NoteEnd(metrics::EndReason why) {
  int none = -1;
  endReason_.compare_exchange_strong(none, static_cast<int>(why));
}

void PSProto1::CountEnd() {
  if (endCounted_.exchange(true)) return;
  const int why = endReason_.load();
  if (why >= 0) {
    metrics::CountEnd(static_cast<metrics::EndReason>(why));
  } else {
    metrics::CountEnd(relayStarted_.load() ? metrics::EndReason::kClient : metrics::EndReason::kRefused);
  }
}

void PSProto1::DrainInput() {
  auto tls = Tls();
  if (!tls || tls->Type() == 0) return;
  // Bounded: a client that sends nothing more must not hold the refusal open.
  SetReadTimeout(kDrainReadMs);
  for (int i = 0; i < 3; ++i) {
    if (i > 0) Pause(timings_.noticePauseMs);
    if (suspended.load()) flow_.Resume(Sender());
    int result = 0;
    if (ReadOnce(false, result) == ReadOutcome::kClosed) break;
  }
  SetReadTimeout(0);
}

bool PSProto1::SetupTls() {
  tlsSettings_ = GetTlsSettings();
  const TlsSettings& s = *tlsSettings_;
  bool methodOk = s.method >= 1 && s.method <= 5;
  int type = s.useSsl && methodOk ? s.method : 0;
  {
    std::lock_guard<std::mutex> lk(tlsMu_);
    tls_ = std::make_shared<CSSL_Server>(socket_, type);
  }
  ownsSocket_ = false;
  if (!s.useSsl) return true;
  auto tls = Tls();
  bool ok = methodOk;
  if (ok) {
    if (tls->LastError() == 0) tls->SetPassword(s.certificateFile.empty() ? "" : s.certificatePassword.c_str());
    if (tls->LastError() == 0) tls->SetCertificateFile(s.certificateFile.c_str());
    if (tls->LastError() == 0) tls->SetPrivateKeyFile(s.certificateFile.c_str());
    if (tls->LastError() == 0) {
      std::string ciphers = BuildCipherList(s.minStrength, s.maxStrength, s.rc4, s.des3, s.cam, s.cha, s.aes);
      tls->SetContextCipherList(ciphers.c_str());
    }
    ok = tls->LastError() == 0;
  }
  if (ok) return true;
  CountRefusal(metrics::Refusal::kTlsSetup);
  Refuse({.comment = "Invalid SSL Certificate/password", .text = kInvalidCertificateText, .clearText = true});
  return false;
}


int PSProto1::Run(PortAuth* auth) {
  try {
    RunSteps(auth);
  } catch (...) {
    // Something unexpected (a directory failure in a credential check, for one):
    // end the connection quietly, but never leave the port or its thread behind.
    NoteEnd(metrics::EndReason::kError);
    ClosePath(false);
    if (auto t = Tls()) t->Close();
  }
  return 0;
}

void PSProto1::RunSteps(PortAuth* auth) {
  // 1-2. Client address, host name and the reverse lookup.
  std::string address = resolver_.ReadPeer(socket_);
  record_.Update([&](ConnectionFields& f) {
    f.address = address;
    f.hostName = "Unknown";
  });
  runThread_ = std::this_thread::get_id();
  nameAwaited_ = false;
  lookupStart_ = std::chrono::steady_clock::now();
  resolver_.Start(address);

  // 3. Start state.
  bytesToPort_.store(0);
  bytesToClient_.store(0);
  lastModemStatus_.store(0);
  socketClosed_.store(true);
  refused_ = portFound_ = invalidPool_ = false;
  loginLine_.clear();
  comPort_.Reset();
  telnet_.Reset();
  closing_.store(false);
  loginPhase_.store(true);
  lastData_.store(NowFileTime());
  lastSocket_.store(NowFileTime());

  // 4. Pool 1 serves a client that asks for no pool.
  AdoptPool(1);
  UsePoolCursor(1);

  // 5-6. TLS wrapper (plain when TLS is off) and its certificate.
  if (!SetupTls()) {
    ClosePath(true);
    return;
  }
  auto tls = Tls();

  // 7. Handshake.
  socketClosed_.store(false);
  int handshake = tls->Handshake(timings_.handshakeMs);

  // 9. TLS required and not negotiated: tell the client in clear text.
  if (tlsSettings_->useSsl && !handshake) {
    tls->SwitchToPlain();
    CountRefusal(metrics::Refusal::kTlsRequired);
    Refuse({.comment = "Client refused encryption",
            .text = kRequiresTlsText,
            .clearText = true,
            .pauseMs = timings_.tlsRefusalPauseMs});
    ClosePath(true);
    return;
  }

  // An address blocked after failed logins goes before any negotiation can take a port.
  if (RefuseIfThrottled()) {
    CountRefusal(metrics::Refusal::kThrottled);
    DrainInput();
    ClosePath(true);
    return;
  }

  // 10-11. Telnet offer and detection of raw clients.
  SendBytes(TelnetOffer());
  // The answers get as long as the reads of the detection would take when each waited
  // out its timeout; one wait up to that end replaces a wake-up every millisecond.
  const auto detectEnd = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<int64_t>(timings_.detectReads) * timings_.detectReadMs);
  bool raw = DetectTelnetClient(
      telnet_,
      [this, detectEnd] {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(detectEnd - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        SetReadTimeout(static_cast<int>(left.count()));
        if (suspended.load()) flow_.Resume(Sender());
        int result = 0;
        return ReadOnce(false, result) == ReadOutcome::kData ? 1 : 0;
      },
      timings_.detectReads);
  if (raw) SendBytes(WipeBytes());
  SetReadTimeout(0);
  // The host name if the lookup was quick, for the board and the records from here on.
  UpdateHostName();
  if (raw) {
    Log("TELNET", "non-Telnet client");
  }

  // 12. A port of the pool.
  if (!driver_) {
    if (!refused_ && !HourAllowed()) {
      // The text goes with its terminating zero.
      CountRefusal(metrics::Refusal::kHour);
      Refuse({.comment = "Disallowed hour!",
              .text = std::string_view(kDisallowedHourText, sizeof kDisallowedHourText),
              .notice = kNoticeDisallowedHour,
              .pauseMs = timings_.noticePauseMs});
      DrainInput();
      refused_ = true;
      ClosePath(true);
      return;
    }
    if (!portFound_) {
      bool opened = false;
      if (!refused_) {
        const std::string chosen = record_.Snapshot().chosenPort;
        opened = chosen.empty() ? !ChoosePort().empty() : OpenNamedPort(chosen);
      }
      if (!opened) {
        DrainInput();
        std::string_view message = invalidPool_ ? "Invalid pool name" : "COM Port not available";
        CountRefusal(invalidPool_ ? metrics::Refusal::kUnknownPool : metrics::Refusal::kNoPort);
        std::string text = "Quorin Server reports ";
        text.append(message);
        text.append("\r\n");
        Refuse({.comment = message,
                .text = text,
                .notice = invalidPool_ ? kNoticeInvalidCredentials : kNoticeNoPort,
                .pauseMs = timings_.noticePauseMs,
                .requestedNames = true});
        invalidPool_ = false;
        ClosePath(true);
        return;
      }
    }
  }

  // 13. The port is taken.
  std::string portName, poolName;
  record_.Update([&](ConnectionFields& f) {
    portName = f.chosenPort;
    f.displayPort = portName.substr(0, 7);
    poolName = f.poolName;
  });
  if (auth && auth->GrantPort(portName) < 0) {
    ClosePath(true);
    return;
  }
  if (!driver_ && !OpenPort(portName)) {
    ClosePath(true);
    return;
  }
  ComPortRequests pending = TakePendingSettings(comPort_, driver_->CurrentSettings());
  CarryOut(pending);
  record_.Update([&](ConnectionFields& f) {
    f.displayPool = poolName;
    f.startTime = NowFileTime();
  });
  lastData_.store(NowFileTime());
  board::PublishConnections();
  poolBytes_ = metrics::BytesOf(poolName);
  driver_->SetUpStream(this);
  {
    auto self = Self();
    SerialDrivePtr driver = driver_;
    portThread_.Start([self, driver] { self->PortThread(driver); });
  }

  // 14. Login dialogue.
  bool hasAuth = pool_->Auth.Mode() != AuthMode::kNone;
  if (hasAuth && !RunLogin(poolName)) {
    ClosePath(true);
    return;
  }

  // 15. Relay.
  if (!hasAuth) record_.SetUser(" ");
  if (hasAuth) SendNotice(kNoticeLoginAccepted);
  loginPhase_.store(false);
  relayStarted_.store(true);
  OnModemStatus(kEvCts | kEvDsr | kEvRlsd, driver_->GetModemStatus());
  board::PublishConnections();
  socketClosed_.store(false);
  if (!loginLine_.empty()) {
    std::string ahead = std::move(loginLine_);
    loginLine_.clear();
    bytesToPort_.fetch_add(static_cast<uint32_t>(ahead.size()));
    poolBytes_->toPort.fetch_add(ahead.size(), std::memory_order_relaxed);
    WriteToPort(reinterpret_cast<const uint8_t*>(ahead.data()), ahead.size());
  }
  try {
    while (!socketClosed_.load()) {
      if (suspended.load()) flow_.Resume(Sender());
      if (ReadSocket() == 0) break;
    }
  } catch (...) {
    NoteEnd(metrics::EndReason::kError);
    Log("ERROR", "Read socket failed");
  }

  // 16.
  ClosePath(true);
}

void PSProto1::ClosePath(bool logClose) {
  CountEnd();
  closing_.store(true);
  socketClosed_.store(true);
  loginPhase_.store(true);
  if (driver_) {
    // CLOSE goes in before the port is handed back, so the next client's OPEN follows it.
    if (logClose) {
      const int64_t start = record_.Snapshot().startTime;
      int64_t ms = std::max<int64_t>(0, (NowFileTime() - start) / kFileTimeMs);
      char text[32];
      std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", static_cast<int>((ms / 3600000) % 24),
                    static_cast<int>((ms / 60000) % 60), static_cast<int>((ms / 1000) % 60),
                    static_cast<int>(ms % 1000));
      FinishDialRecord(driverId_.load(), bytesToPort_.load(), bytesToClient_.load());
      std::string device = driver_->DeviceName();
      LogPortError("Port output failed: " + (device.empty() ? record_.Snapshot().chosenPort : device),
                   driver_->OutputError());
      Log("CLOSE", text);
    }
    driver_->Close();
  }
  resolver_.Release(kResolverCloseWaitMs);
  bool portThreadEnded = portThread_.Release(kPortThreadCloseWaitMs);
  driver_.reset();
  if (!portThreadEnded) {
    // The port thread keeps the connection alive; the client need not wait for it.
    if (auto t = Tls()) t->Close();
  }
  Pause(100);
  if (portBorrowed_) {
    RemoteAccessPort(record_.Snapshot().chosenPort, true, false);
    portBorrowed_ = false;
  }
}

void PSProto1::EndWithReason(ConnectionEnd reason) {
  std::string_view comment;
  uint32_t code = 0;
  switch (reason) {
    case ConnectionEnd::kIdle:
      NoteEnd(metrics::EndReason::kIdle);
      comment = "Idle timeout";
      code = kNoticeIdleTimeout;
      break;
    case ConnectionEnd::kReset:
      if (socketClosed_.load()) return;
      NoteEnd(metrics::EndReason::kReset);
      comment = "Port reset by request";
      code = kNoticePortReset;
      break;
    case ConnectionEnd::kHour:
      NoteEnd(metrics::EndReason::kHour);
      comment = "Disallowed hour";
      code = kNoticeDisallowedHour;
      break;
    case ConnectionEnd::kCredentials:
      NoteEnd(metrics::EndReason::kCredentials);
      comment = "Invalid Credentials";
      code = kNoticeInvalidCredentials;
      break;
    case ConnectionEnd::kServerStop:
      // No notice: waiting for a client that stopped reading would hold up the stop.
      // The shutdown wakes every thread of the connection, which then takes its close path.
      NoteEnd(metrics::EndReason::kServerStop);
      socketClosed_.store(true);
      if (auto t = Tls()) {
        t->Close();
      } else if (socket_ >= 0) {
        shutdown(socket_, SHUT_RDWR);
      }
      return;
    default:
      return;
  }
  Log("REFUSED", comment);
  EndTransport(code);
}

void PSProto1::EndTransport(uint32_t noticeCode) {
  // Called on the main thread for a monitor request: a client that stopped reading
  // (its port thread stuck writing under the send lock) must not hold it for ever.
  SendNoticeOrClose(noticeCode);
  Pause(timings_.noticePauseMs);
  socketClosed_.store(true);
  if (auto t = Tls()) {
    t->Close();
  } else if (socket_ >= 0) {
    shutdown(socket_, SHUT_RDWR);
  }
}

}  // namespace quorin
