// PSProto1: the life of one client connection, from accept to close.
#include "server/connection/psproto1.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "server/auth/auth.h"
#include "server/board/board.h"
#include "server/config/settings.h"
#include "server/connection/clock.h"
#include "server/connection/login_dialogue.h"
#include "server/connection/thread_pool.h"
#include "server/logging/log.h"
#include "server/loop/event_loop.h"

namespace quorin {
namespace {


constexpr std::string_view kInvalidCertificateText =
    "\r\nQuorin Server has an invalid SSL certificate/password...\r\n";
constexpr char kDisallowedHourText[] = "Quorin Server refused connection: Disallowed hour\r\n";
constexpr std::string_view kRequiresTlsText = "\r\nServer Requires SSL\\TLS Encryption\r\n";
constexpr int kResolverCloseWaitMs = 1000;
constexpr int kPortSideCloseWaitMs = 10000;
constexpr int kDrainReadMs = 300;

}  // namespace

void Pause(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::shared_ptr<TcpProtocol> CreatePSProto1(int socket, ConnectionServices services) {
  return std::make_shared<PSProto1>(socket, std::move(services));
}

PSProto1::PSProto1(int socket, ConnectionServices services) : services_(std::move(services)), link_(socket) {}

PSProto1::~PSProto1() {
  if (!lease_.Dispose()) log_.Write("ERROR", "PSProto1 close failed");
  if (!link_.Dispose()) log_.Write("ERROR", "Disconnect Failed");
}

void PSProto1::Publish() {
  if (services_.board) services_.board->PublishConnections();
}

std::shared_ptr<PSProto1> PSProto1::Self() {
  return std::static_pointer_cast<PSProto1>(shared_from_this());
}

void PSProto1::Begin(int32_t id, int64_t startTime) {
  log_.Record().Update([&](ConnectionFields& f) {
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
  ConnectionFields f = log_.Fields();
  PublishedConnection p;
  p.id = f.id;
  p.user = std::move(f.user);
  p.hostName = std::move(f.hostName);
  p.address = std::move(f.address);
  p.port = std::move(f.displayPort);
  p.pool = std::move(f.displayPool);
  p.startTime = f.startTime;
  p.bytesToPort = relay_.Counters().BytesToPort();
  p.bytesToClient = relay_.Counters().BytesToClient();
  p.closing = closing_.load();
  return p;
}

void PSProto1::Refuse(const Refusal& r) {
  if (r.clearText) link_.SendRaw(r.text);
  if (r.requestedNames) {
    const ConnectionFields f = log_.Fields();
    log_.LogAs("FAIL", f.user, r.comment, f.requestedPool, f.requestedPort);
  } else {
    log_.Log("FAIL", r.comment);
  }
  if (!r.clearText) link_.Send(r.text);
  if (r.notice) link_.Send(ServerNoticeReply(*r.notice));
  Pause(r.pauseMs);
}

void PSProto1::CountRefusal(metrics::Refusal why) {
  metrics::CountRefusal(why, why == metrics::Refusal::kUnknownPool ? "" : log_.Fields().poolName);
}

void PSProto1::NoteEnd(metrics::EndReason why) {
  int none = -1;
  end_.reason.compare_exchange_strong(none, static_cast<int>(why));
}

void PSProto1::CountEnd() {
  if (end_.counted.exchange(true)) return;
  const int why = end_.reason.load();
  if (why >= 0) {
    metrics::CountEnd(static_cast<metrics::EndReason>(why));
  } else {
    metrics::CountEnd(end_.relayStarted.load() ? metrics::EndReason::kClient : metrics::EndReason::kRefused);
  }
}

void PSProto1::DrainInput() {
  auto tls = link_.Tls();
  if (!tls || tls->Type() == 0) return;
  // Bounded: a client that sends nothing more must not hold the refusal open.
  link_.SetReadTimeout(kDrainReadMs);
  for (int i = 0; i < 3; ++i) {
    if (i > 0) Pause(timings_.noticePauseMs);
    relay_.ResumeClient();
    int result = 0;
    if (relay_.ReadOnce(false, result) == ReadOutcome::kClosed) break;
  }
  link_.SetReadTimeout(0);
}

bool PSProto1::SetupTls(const TlsSettings& s) {
  bool methodOk = s.method >= 1 && s.method <= 5;
  auto tls = link_.Wrap(s.useSsl && methodOk ? s.method : 0);
  if (!s.useSsl) return true;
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
    if (RunSteps(auth)) return kContinues;
  } catch (...) {
    // Something unexpected (a directory failure in a credential check, for one):
    // end the connection quietly, but never leave the port or its thread behind.
    NoteEnd(metrics::EndReason::kError);
    ClosePath(false);
    if (auto t = link_.Tls()) t->Close();
  }
  return 0;
}

bool PSProto1::DetectClient() {
  link_.Send(TelnetOffer());
  // The answers get as long as the reads of the detection would take when each waited
  // out its timeout; one wait up to that end replaces a wake-up every millisecond.
  const auto detectEnd = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<int64_t>(timings_.detectReads) * timings_.detectReadMs);
  bool raw = DetectTelnetClient(
      relay_.Input().Telnet(),
      [this, detectEnd] {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(detectEnd - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        link_.SetReadTimeout(static_cast<int>(left.count()));
        relay_.ResumeClient();
        int result = 0;
        return relay_.ReadOnce(false, result) == ReadOutcome::kData ? 1 : 0;
      },
      timings_.detectReads);
  if (raw) link_.Send(WipeBytes());
  link_.SetReadTimeout(0);
  return raw;
}

bool PSProto1::RunSteps(PortAuth* auth) {
  // 1-2. Client address, host name and the reverse lookup.
  log_.StartLookup(link_.Socket());

  // 3. Start state.
  relay_.Reset();
  link_.SetClosed(true);
  closing_.store(false);

  // 4. Pool 1 serves a client that asks for no pool.
  lease_.AdoptPool(1);
  lease_.UsePoolCursor(1);

  // 5-6. TLS wrapper (plain when TLS is off) and its certificate.
  const std::shared_ptr<const TlsSettings> tlsSettings = services_.settings->Tls();
  if (!SetupTls(*tlsSettings)) {
    ClosePath(true);
    return false;
  }
  auto tls = link_.Tls();

  // 7. Handshake.
  link_.SetClosed(false);
  int handshake = tls->Handshake(timings_.handshakeMs);

  // 9. TLS required and not negotiated: tell the client in clear text.
  if (tlsSettings->useSsl && !handshake) {
    tls->SwitchToPlain();
    CountRefusal(metrics::Refusal::kTlsRequired);
    Refuse({.comment = "Client refused encryption",
            .text = kRequiresTlsText,
            .clearText = true,
            .pauseMs = timings_.tlsRefusalPauseMs});
    ClosePath(true);
    return false;
  }
  if (tlsSettings->useSsl) lease_.SetEncryption(" - Encryption: " + tls->Version());

  // An address blocked after failed logins goes before any negotiation can take a port.
  LoginDialogue login(link_, relay_, log_, lease_, relay_.Input().Telnet(), *services_.throttle, *services_.settings,
                      timings_);
  if (login.RefuseIfThrottled()) {
    CountRefusal(metrics::Refusal::kThrottled);
    DrainInput();
    ClosePath(true);
    return false;
  }

  // 10-11. Telnet offer and detection of raw clients.
  bool raw = DetectClient();
  // The host name if the lookup was quick, for the board and the records from here on.
  log_.UpdateHostName();
  if (raw) log_.Log("TELNET", "non-Telnet client");

  // 12. A port of the pool.
  if (!TakePort()) return false;

  // 13. The port is taken.
  std::string portName, poolName;
  log_.Record().Update([&](ConnectionFields& f) {
    portName = f.chosenPort;
    f.displayPort = portName.substr(0, 7);
    poolName = f.poolName;
  });
  if (auth && auth->GrantPort(portName) < 0) {
    ClosePath(true);
    return false;
  }
  if (!lease_.Driver() && !lease_.OpenPort(portName, relay_.Input().ComPortAgreed())) {
    ClosePath(true);
    return false;
  }
  relay_.ApplyPending();
  log_.Record().Update([&](ConnectionFields& f) {
    f.displayPool = poolName;
    f.startTime = services_.clock->Now();
  });
  relay_.Counters().Touch();
  Publish();
  relay_.Counters().SetPool(metrics::BytesOf(poolName));
  lease_.Driver()->SetUpStream(&relay_);
  StartPortSide();

  // 14. Login dialogue.
  bool hasAuth = lease_.Pool().Auth.Mode() != AuthMode::kNone;
  if (hasAuth && !login.Run(poolName)) {
    ClosePath(true);
    return false;
  }

  // 15-16. Relay, then the close path.
  if (RunRelay(hasAuth)) return true;
  ClosePath(true);
  return false;
}

bool PSProto1::TakePort() {
  if (lease_.Driver()) return true;
  if (!lease_.Refused()) {
    if (!relay_.HourAllowed()) {
      // The text goes with its terminating zero.
      CountRefusal(metrics::Refusal::kHour);
      Refuse({.comment = "Disallowed hour!",
              .text = std::string_view(kDisallowedHourText, sizeof kDisallowedHourText),
              .notice = kNoticeDisallowedHour,
              .pauseMs = timings_.noticePauseMs});
      DrainInput();
      lease_.SetRefused();
      ClosePath(true);
      return false;
    }
  }
  if (lease_.PortFound()) return true;
  bool opened = false;
  if (!lease_.Refused()) {
    const std::string chosen = log_.Fields().chosenPort;
    const bool agreed = relay_.Input().ComPortAgreed();
    opened = chosen.empty() ? !lease_.ChoosePort(agreed).empty() : lease_.OpenNamedPort(chosen, agreed);
  }
  if (opened) return true;
  DrainInput();
  const bool invalidPool = lease_.TakeInvalidPool();
  std::string_view message = invalidPool ? "Invalid pool name" : "COM Port not available";
  CountRefusal(invalidPool ? metrics::Refusal::kUnknownPool : metrics::Refusal::kNoPort);
  std::string text = "Quorin Server reports ";
  text.append(message);
  text.append("\r\n");
  Refuse({.comment = message,
          .text = text,
          .notice = invalidPool ? kNoticeInvalidCredentials : kNoticeNoPort,
          .pauseMs = timings_.noticePauseMs,
          .requestedNames = true});
  ClosePath(true);
  return false;
}

void PSProto1::StartPortSide() {
  auto self = Self();
  SerialDrivePtr driver = lease_.DriverPtr();
  // The port's events are served by the relay's loop; the end, which pauses and may
  // wait for the client, goes to a port thread.
  std::function<void()> finish = portSide_.Track();
  auto ended = [self, driver, finish](const PortEnd& end) {
    auto task = [self, driver, finish, end] {
      self->EndFromPort(end, driver);
      finish();
    };
    if (!PortThreads().Run(task)) task();
  };
  if (relay_.PumpPortOnLoop(RelayLoop(), driver, std::move(ended))) return;
  finish();
  portSide_.Start(PortThreads(), [self, driver] {
    const PortEnd end = self->relay_.PumpPort(*driver);
    self->EndFromPort(end, driver);
  });
}

bool PSProto1::RunRelay(bool hasAuth) {
  if (!hasAuth) log_.Record().SetUser(" ");
  if (hasAuth) link_.Send(ServerNoticeReply(kNoticeLoginAccepted));
  relay_.StartRelaying();
  end_.relayStarted.store(true);
  relay_.OnModemStatus(kEvCts | kEvDsr | kEvRlsd, lease_.Driver()->GetModemStatus());
  Publish();
  link_.SetClosed(false);
  relay_.SendTypedAhead();
  // The set-up's deep calls are over: the relay loop needs a few pages of stack.
  ReleaseUnusedStack();
  if (link_.Closed()) return false;
  // A plain client is read by the relay's loop: this thread goes back to its pool, and
  // the close path runs on one of the pool's threads once the client's side ends.
  auto ended = [self = Self()](bool error) {
    auto task = [self, error]() mutable {
      std::shared_ptr<PSProto1> me = std::move(self);
      me->AfterRelay(error);
      if (auto finish = me->finish) finish(std::move(me));
    };
    if (!ConnectionThreads().Run(task)) task();
  };
  if (relay_.ServeClientOnLoop(RelayLoop(), std::move(ended))) return true;
  try {
    while (!link_.Closed()) {
      relay_.ResumeClient();
      if (relay_.ReadSocket() == 0) break;
    }
  } catch (...) {
    ReadFailed();
  }
  return false;
}

void PSProto1::ReadFailed() {
  NoteEnd(metrics::EndReason::kError);
  log_.Log("ERROR", "Read socket failed");
}

void PSProto1::AfterRelay(bool readFailed) {
  try {
    if (readFailed) ReadFailed();
    ClosePath(true);
  } catch (...) {
    NoteEnd(metrics::EndReason::kError);
    ClosePath(false);
    if (auto t = link_.Tls()) t->Close();
  }
}

void PSProto1::EndFromPort(const PortEnd& end, const SerialDrivePtr& driver) {
  if (end.failed) {
    driver->Close();
    return;
  }
  if (end.lost) {
    // The port's device went away (unplugged): the session ends as at the end of the
    // port, and the port is free once the close path has run.
    std::string device = driver->DeviceName();
    if (device.empty()) device = log_.Fields().chosenPort;
    std::string comment = "Port device lost: " + device + ": " + DriveErrorText(driver->LastError());
    lease_.SetErrorTold();
    NoteEnd(metrics::EndReason::kPortLost);
    metrics::CountDeviceLost(log_.Fields().poolName);
    log_.Log("ERROR", comment);
    EndTransport(kNoticePortReset);
  }
  if (end.reason) EndWithReason(*end.reason);
  Pause(100);
}

void PSProto1::SendNoticeOrClose(uint32_t code) {
  struct Sent {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto sent = std::make_shared<Sent>();
  std::thread watch;
  try {
    watch = std::thread([sent, tls = link_.Tls(), ms = timings_.endNoticeMs] {
      std::unique_lock<std::mutex> lk(sent->mu);
      if (!sent->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return sent->done; }) && tls) tls->Close();
    });
  } catch (...) {
    // Without the watch the notice still goes; only a stuck client is not cut off.
    log_.Log("ERROR", "Notice watch failed");
  }
  link_.Send(ServerNoticeReply(code));
  {
    std::lock_guard<std::mutex> lk(sent->mu);
    sent->done = true;
  }
  sent->cv.notify_all();
  if (watch.joinable()) watch.join();
}

void PSProto1::ClosePath(bool logClose) {
  CountEnd();
  closing_.store(true);
  link_.SetClosed(true);
  relay_.StopRelaying();
  if (SerialDrive* driver = lease_.Driver()) {
    // CLOSE goes in before the port is handed back, so the next client's OPEN follows it.
    if (logClose) {
      const int64_t start = log_.Fields().startTime;
      int64_t ms = std::max<int64_t>(0, (services_.clock->Now() - start) / kFileTimeMs);
      char text[32];
      std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", static_cast<int>((ms / 3600000) % 24),
                    static_cast<int>((ms / 60000) % 60), static_cast<int>((ms / 1000) % 60),
                    static_cast<int>(ms % 1000));
      FinishDialRecord(lease_.DialId(), relay_.Counters().BytesToPort(), relay_.Counters().BytesToClient());
      std::string device = driver->DeviceName();
      lease_.LogPortError("Port output failed: " + (device.empty() ? log_.Fields().chosenPort : device),
                          driver->OutputError());
      log_.Log("CLOSE", text);
    }
    lease_.CloseDevice();
  }
  log_.ReleaseLookup(kResolverCloseWaitMs);
  bool portSideEnded = portSide_.Release(kPortSideCloseWaitMs);
  lease_.DropDriver();
  if (!portSideEnded) {
    // The port side keeps the connection alive; the client need not wait for it.
    if (auto t = link_.Tls()) t->Close();
  }
  Pause(100);
  lease_.ReturnBorrowed();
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
      if (link_.Closed()) return;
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
      link_.SetClosed(true);
      link_.Shut();
      return;
    default:
      return;
  }
  log_.Log("REFUSED", comment);
  EndTransport(code);
}

void PSProto1::EndTransport(uint32_t noticeCode) {
  // Called on the main thread for a monitor request: a client that stopped reading
  // (its port side stuck writing under the send lock) must not hold it for ever.
  SendNoticeOrClose(noticeCode);
  Pause(timings_.noticePauseMs);
  link_.SetClosed(true);
  link_.Shut();
}

}  // namespace quorin
