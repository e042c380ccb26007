// Finding and opening a COM port of the connection's pool.
#include "server/connection/port_lease.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "server/config/settings.h"
#include "server/connection/connection_log.h"
#include "server/connection/timings.h"
#include "server/metrics/metrics.h"

namespace quorin {
namespace {
constexpr int kRemoteAccessTries = 249;
}

void LoadRemoteAccess() {}

int RemoteAccessPort(const std::string&, bool, bool) { return 0; }

namespace {

// The pool of a connection that has none yet: every field zero.
std::shared_ptr<const PoolRecord> NoPool() {
  // One zeroed record for all leases, made on the first call. It keeps pool_ from ever being null,
  // so Pool() can be dereferenced before AdoptPool has run.
  static const std::shared_ptr<const PoolRecord> none = [] {
    auto r = std::make_shared<PoolRecord>();
    std::memset(static_cast<void*>(r.get()), 0, sizeof(PoolRecord));
    return r;
  }();
  return none;
}

}  // namespace

PortLease::PortLease(ConnectionLog& log, SettingsStore& settings, const SerialPorts& ports)
    : log_(log), settings_(settings), ports_(ports), pool_(NoPool()) {}

// The pool is found by name if one was given, otherwise by the port, otherwise it is pool 1. With
// both name and port, the port must stand in the named pool, which OpenNamedPort checks.
uint8_t PortLease::AnswerPoolRequest(const PoolAsk& ask, bool comPortAgreed) {
  if (driver_) {
    refused_ = false;
    return kPoolResultPortOpen;
  }
  // Noted before the lookup, so that a refusal can be logged under the names the client asked for.
  if (!ask.name.empty() || ask.number) {
    log_.Record().Update([&](ConnectionFields& f) {
      if (!ask.name.empty()) f.requestedPool = ask.name;
      if (ask.number) f.requestedPort = ask.portName;
    });
  }
  int pool = 1;
  if (!ask.name.empty()) {
    pool = settings_.Pools().FindByName(ask.name);
  } else if (ask.number) {
    pool = settings_.Pools().FindByPort(ask.portName);
  }
  if (pool <= 0 || !AdoptPool(pool)) {
    refused_ = true;
    // Only an unknown name counts as an invalid pool; a port that no pool holds is answered as no
    // port.
    if (ask.name.empty()) return kPoolResultNoPort;
    invalidPool_ = true;
    return kPoolResultNoSuchPool;
  }
  bool opened;
  if (ask.number) {
    log_.Record().SetChosenPort(ask.portName.substr(0, 34));
    opened = OpenNamedPort(ask.portName, comPortAgreed);
  } else {
    // Has to come before ChoosePort, which starts its search at this cursor.
    UsePoolCursor(pool);
    const std::string chosen = ChoosePort(comPortAgreed);
    log_.Record().SetChosenPort(chosen.substr(0, 34));
    opened = !chosen.empty();
  }
  // A failed request is final for the connection: its later step of taking a port sees the refusal
  // and does not try another one.
  refused_ = !opened;
  return opened ? kPoolResultPortOpen : kPoolResultNoPort;
}

bool PortLease::AdoptPool(int n) {
  auto record = settings_.Pools().Share(n);
  if (!record) return false;
  // Replaced only after the lookup succeeded, so an unknown number leaves the former pool in
  // place.
  pool_ = std::move(record);
  poolNumber_ = n;
  log_.Record().Update([&](ConnectionFields& f) { f.poolName = std::string(FieldView(pool_->Name)); });
  return true;
}

void PortLease::UsePoolCursor(int n) {
  cursor_ = settings_.Pools().Cursor(n);
  if (cursor_ && cursor_->load() > kMaxPortSlots) cursor_->store(1);
}

// Searches in a circle, from the cursor to the first empty slot and then from slot 1 up to the
// start. With three ports and the cursor at 3, the order is 3, 1, 2. A cursor past the filled
// slots ends the first loop at once, and the second one covers them all.
std::string PortLease::ChoosePort(bool comPortAgreed) {
  auto slot = [&](int k) { return FieldView(pool_->Ports[k]); };
  int start = cursor_ ? cursor_->load() : 1;
  if (start < 1 || start > kMaxPortSlots) start = 1;
  int got = 0;
  for (int k = start; k <= kMaxPortSlots && !slot(k).empty(); ++k) {
    if (OpenNamedPort(std::string(slot(k)), comPortAgreed)) {
      got = k;
      break;
    }
  }
  if (!got) {
    // Up to where this search began: the shared cursor may have moved meanwhile, and
    // reading it again would skip free ports and refuse the client.
    for (int k = 1; k < start && !slot(k).empty(); ++k) {
      if (OpenNamedPort(std::string(slot(k)), comPortAgreed)) {
        got = k;
        break;
      }
    }
  }
  if (!got) return "";
  std::string name(slot(got));
  // The next search starts after the port just taken: of three ports, taking 2 stores 3, and
  // taking 3 stores 1 because slot 4 is empty. The limit is tested first so that no slot past the
  // last is read. Without round robin the cursor stays put.
  if (cursor_ && settings_.Pools().RoundRobin(poolNumber_) != 0)
    cursor_->store(got < kMaxPortSlots && !slot(got + 1).empty() ? got + 1 : 1);
  log_.Record().SetChosenPort(name.substr(0, 34));
  return name;
}

bool PortLease::OpenNamedPort(const std::string& name, bool comPortAgreed) {
  bool inPool = false;
  for (int k = 1; k <= kMaxPortSlots; ++k) {
    std::string_view s = FieldView(pool_->Ports[k]);
    // The first empty slot ends the list, here as in ChoosePort; a port behind a gap does not
    // belong to the pool.
    if (s.empty()) break;
    if (s == name) {
      inPool = true;
      break;
    }
  }
  if (!inPool) return false;
  bool opened = OpenPort(name, comPortAgreed);
  if (!opened && pool_->RRAS != 0 && RemoteAccessPort(name, false, true)) {
    borrowed_ = true;
    RemoteAccessPort(name, false, false);
    for (int i = 0; i < kRemoteAccessTries && !opened; ++i) {
      opened = OpenPort(name, comPortAgreed);
      if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  portFound_ = opened;
  return opened;
}

bool PortLease::OpenPort(const std::string& name, bool comPortAgreed) {
  // Set before the attempt, so during a search it shows the port being tried, cut to 7 characters.
  log_.Record().Update([&](ConnectionFields& f) { f.displayPort = name.substr(0, 7); });
  int openError = 0;
  SerialDrivePtr driver =
      ports_.Open(name, openSettings_, openModemStatus_, pool_->USETAPI, &openError);
  if (!driver) {
    // A port in use is the pool's daily business; anything else is worth a line.
    if (openError != EBUSY && openError != EWOULDBLOCK) LogPortError("Port " + name + " cannot be opened", openError);
    return false;
  }
  driver->SetGatherDelay(pool_->GatherDelay);
  driver_ = driver;
  // Not cleared when the driver is let go: the value serves as an identity and must not be
  // dereferenced.
  driverId_.store(driver.get());
  if (!comPortAgreed) {
    PortSettings s = driver->CurrentSettings();
    s.flags &= ~static_cast<uint32_t>(kPfDtrDisable);
    constexpr uint32_t kFlowBits = kPfOutxCts | kPfRtsHandshake | kPfOutX | kPfInX;
    // All flow bits are cleared first, so that only the scheme chosen below is on: XON/XOFF for 1,
    // none for 2, RTS/CTS for any other value. Other settings stay as the driver reported them,
    // apart from the DTR flag cleared above.
    s.flags &= ~kFlowBits;
    switch (pool_->DefFlow) {
      case 1:
        s.flags |= kPfOutX | kPfInX;
        break;
      case 2:
        break;
      default:
        s.flags |= kPfOutxCts | kPfRtsHandshake;
        break;
    }
    // As with a client's own settings: a device that refuses part of them is still
    // served with what it took.
    (void)driver->ApplySettings(s);
  }
  std::string comment = "Credentials: ";
  switch (pool_->Auth.Mode()) {
    case AuthMode::kNone:
      comment += "None";
      break;
    case AuthMode::kAccount:
      comment += "User Authentication";
      break;
    case AuthMode::kPoolPassword:
      comment += "Pool Password";
      break;
    case AuthMode::kNobody:
      break;
  }
  // Empty without TLS; otherwise the note brings its own separator, as in "Credentials: None -
  // Encryption: " and the version.
  comment += encryption_;
  const ConnectionFields f = log_.Fields();
  log_.LogAs("OPEN", f.user, comment, f.poolName, name);
  return true;
}

void PortLease::LogPortError(const std::string& what, int err) {
  // The test for 0 comes first, so a call without an error does not use up the one message. The
  // exchange lets a single caller through when two threads report at once.
  if (err == 0 || errorTold_.exchange(true)) return;
  metrics::CountPortError(log_.Fields().poolName);
  log_.Log("ERROR", what + ": " + DriveErrorText(err));
}

void PortLease::CloseDevice() {
  // The driver object stays: the port's thread may still be using it until DropDriver is called.
  if (driver_) driver_->Close();
}

void PortLease::ReturnBorrowed() {
  if (!borrowed_) return;
  RemoteAccessPort(log_.Fields().chosenPort, true, false);
  borrowed_ = false;
}

bool PortLease::Dispose() {
  if (!driver_) return true;
  try {
    driver_->Close();
    Pause(10);
    driver_.reset();
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace quorin
