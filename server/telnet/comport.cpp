#include "server/telnet/comport.h"

#include <array>
#include <cstdio>
#include <vector>

namespace quorin {

using namespace comport;

namespace {

constexpr uint32_t kFlowOutbound = 1, kFlowInbound = 2;
constexpr uint32_t kDefaultBaud = 9600;

// The value bytes of one subnegotiation: the code at [0], then the values, with
// doubled 255 collapsed. Reads past the end answer 0, so a short command can never
// reach beyond its message.
class SbValues {
 public:
  SbValues(const uint8_t* sb, size_t len) {
    // IAC SB 44 ... IAC SE; the body runs from the code to before IAC SE.
    if (len < 4) return;
    const bool closed = sb[len - 2] == telnet::kIac && sb[len - 1] == telnet::kSe;
    const size_t end = closed ? len - 2 : len;
    if (end <= 3) return;
    bytes_.reserve(end - 3);
    for (size_t k = 3; k < end; ++k) {
      bytes_.push_back(sb[k]);
      if (sb[k] == telnet::kIac && k + 1 < end && sb[k + 1] == telnet::kIac) ++k;
    }
  }
  bool HasCode() const { return !bytes_.empty(); }
  uint8_t Code() const { return At(0); }
  uint8_t Value(size_t n) const { return At(n + 1); }
  uint32_t ValueBe32() const {
    return uint32_t(Value(0)) << 24 | uint32_t(Value(1)) << 16 | uint32_t(Value(2)) << 8 |
           Value(3);
  }

 private:
  uint8_t At(size_t n) const { return n < bytes_.size() ? bytes_[n] : 0; }
  std::vector<uint8_t> bytes_;
};

void Reply1(ClientSender& out, uint8_t code, uint8_t value) {
  SendComPortReply(out, code, &value, 1);
}

void Reply32Be(ClientSender& out, uint8_t code, uint32_t v) {
  const uint8_t bytes[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  SendComPortReply(out, code, bytes, sizeof bytes);
}

// RFC 2217 stop size 1, 2, 3 <-> StopBits 0 (one), 2 (two), 1 (one and a half).
uint8_t StopBitsFromWire(uint8_t v) { return v == 1 ? 0 : v == 2 ? 2 : 1; }
uint8_t StopBitsToWire(uint8_t stopBits) { return stopBits == 1 ? 3 : stopBits == 2 ? 2 : 1; }

void ApplyTo(SerialDrive& driver, const PortSettings& s) {
  // A refused setting is not reported to the client: the answers come from the
  // driver's record of what was asked for.
  (void)driver.ApplySettings(s);
}

// A line setting the client asks for goes to the port, or waits in the pending
// record (marked by its flag) until a port opens.
template <typename Set>
void applyOrKeep(ComPortState& st, SerialDrive* drv, int32_t& pendingFlag, Set set) {
  if (drv) {
    PortSettings s = drv->CurrentSettings();
    set(s);
    ApplyTo(*drv, s);
  } else {
    set(st.pending);
    pendingFlag = 1;
    st.pendingAny = 1;
  }
}

void HandleBaudRate(ComPortState& st, ComPortHost& host, SerialDrive* drv, uint32_t v) {
  if (v != 0) {
    applyOrKeep(st, drv, st.pendingBaud, [v](PortSettings& s) { s.baud = v; });
  } else if (!drv && !st.pendingBaud) {
    applyOrKeep(st, drv, st.pendingBaud, [](PortSettings& s) { s.baud = kDefaultBaud; });
  }
  Reply32Be(host, kSetBaudRate + kServerOffset, drv ? drv->CurrentSettings().baud : st.pending.baud);
}

void HandleDataSize(ComPortState& st, ComPortHost& host, SerialDrive* drv, uint8_t v) {
  uint8_t answer = v;
  if (v >= 5 && v <= 8) {
    applyOrKeep(st, drv, st.pendingDataSize, [v](PortSettings& s) { s.byteSize = v; });
  } else if (drv) {
    answer = drv->CurrentSettings().byteSize;
  } else {
    applyOrKeep(st, drv, st.pendingDataSize, [](PortSettings& s) { s.byteSize = 8; });
    answer = 8;
  }
  Reply1(host, kSetDataSize + kServerOffset, answer);
}

void HandleParity(ComPortState& st, ComPortHost& host, SerialDrive* drv, uint8_t v) {
  uint8_t answer = v;
  if (v >= 1 && v <= 4) {
    applyOrKeep(st, drv, st.pendingParity, [v](PortSettings& s) { s.parity = uint8_t(v - 1); });
  } else if (drv) {
    answer = uint8_t(drv->CurrentSettings().parity + 1);
  } else {
    if (!st.pendingParity) applyOrKeep(st, drv, st.pendingParity, [](PortSettings& s) { s.parity = 0; });
    answer = uint8_t(st.pending.parity + 1);
  }
  Reply1(host, kSetParity + kServerOffset, answer);
}

void HandleStopSize(ComPortState& st, ComPortHost& host, SerialDrive* drv, uint8_t v) {
  uint8_t answer = v;
  if (v >= 1 && v <= 3) {
    applyOrKeep(st, drv, st.pendingStopSize, [v](PortSettings& s) { s.stopBits = StopBitsFromWire(v); });
  } else if (drv) {
    answer = StopBitsToWire(drv->CurrentSettings().stopBits);
  } else {
    // One and a half, answered as 3.
    if (!st.pendingStopSize) applyOrKeep(st, drv, st.pendingStopSize, [](PortSettings& s) { s.stopBits = 1; });
    answer = StopBitsToWire(st.pending.stopBits);
  }
  Reply1(host, kSetStopSize + kServerOffset, answer);
}

uint8_t OutboundFromFlags(uint32_t flags) {
  return (flags & kPfOutxCts) ? 3 : (flags & kPfOutX) ? 2 : 1;
}
// Inbound flow is XON/XOFF (fInX) or the RTS handshake, read the same way with and
// without a port.
uint8_t InboundFromFlags(uint32_t flags) {
  return (flags & kPfInX) ? 15 : (flags & kPfRtsHandshake) ? 16 : 14;
}

void HandleControl(ComPortState& st, ComPortHost& host, SerialDrive* drv, uint8_t v) {
  constexpr uint8_t kAnswer = kSetControl + kServerOffset;
  // With a port, every flow value starts from the driver's record with DTR
  // control enabled again.
  PortSettings s{};
  if (drv && !(v >= 4 && v <= 12)) {
    s = drv->CurrentSettings();
    s.flags &= ~uint32_t(kPfDtrDisable);
  }
  auto outboundQuery = [&]() -> uint8_t {
    if (!drv) return OutboundFromFlags(st.pending.flags);
    PortSettings now{};
    return drv->GetCommState(now) ? OutboundFromFlags(now.flags) : 0;
  };
  auto inboundQuery = [&]() -> uint8_t {
    if (!drv) return InboundFromFlags(st.pending.flags);
    PortSettings now{};
    return drv->GetCommState(now) ? InboundFromFlags(now.flags) : 0;
  };
  // Changes the flow flags on the port (and applies) or on the pending settings.
  auto changeFlow = [&](uint32_t clear, uint32_t set, uint32_t mark) {
    if (drv) {
      s.flags = (s.flags & ~clear) | set;
      ApplyTo(*drv, s);
    } else {
      st.pending.flags = (st.pending.flags & ~clear) | set;
      st.pendingFlow |= int32_t(mark);
    }
  };
  auto signal = [&](int32_t& state, std::optional<EscapeCode>& pendingAction, bool on,
                    EscapeCode onCode, EscapeCode offCode) {
    state = on ? 1 : 0;
    // Answered as set even when refused (a pty has no lines): the client hears its value.
    if (drv) {
      (void)drv->Escape(on ? onCode : offCode);
    } else {
      pendingAction = on ? onCode : offCode;
    }
    Reply1(host, kAnswer, v);
  };

  constexpr uint32_t kAllOut = kPfOutxCts | kPfOutX | kPfInX | kPfRtsHandshake;
  switch (v) {
    case 0:
      Reply1(host, kAnswer, outboundQuery());
      break;
    case 1:
    case 2:
    case 3: {
      if (v == 1) changeFlow(kAllOut, 0, kFlowOutbound);
      if (v == 2) changeFlow(kPfOutxCts | kPfRtsHandshake, kPfOutX | kPfInX, kFlowOutbound);
      if (v == 3) changeFlow(kPfOutX | kPfInX, kPfOutxCts | kPfRtsHandshake, kFlowOutbound);
      Reply1(host, kAnswer, drv ? outboundQuery() : v);
      break;
    }
    case 4:
      Reply1(host, kAnswer, st.breakState ? 5 : 6);
      break;
    case 5:
    case 6:
      signal(st.breakState, st.pendingBreakAction, v == 5, EscapeCode::kSetBreak,
             EscapeCode::kClrBreak);
      break;
    case 7:
      Reply1(host, kAnswer, st.dtrState ? 8 : 9);
      break;
    case 8:
    case 9:
      signal(st.dtrState, st.pendingDtrAction, v == 8, EscapeCode::kSetDtr, EscapeCode::kClrDtr);
      break;
    case 10:
      Reply1(host, kAnswer, st.rtsState ? 11 : 12);
      break;
    case 11:
    case 12:
      signal(st.rtsState, st.pendingRtsAction, v == 11, EscapeCode::kSetRts, EscapeCode::kClrRts);
      break;
    case 13:
      Reply1(host, kAnswer, inboundQuery());
      break;
    case 14:
    case 15:
    case 16: {
      if (v == 14) changeFlow(kPfInX | kPfRtsHandshake, 0, kFlowInbound);
      if (v == 15) changeFlow(kPfRtsHandshake, kPfInX, kFlowInbound);
      if (v == 16) changeFlow(kPfInX, kPfRtsHandshake, kFlowInbound);
      Reply1(host, kAnswer, drv ? inboundQuery() : v);
      break;
    }
    case 17:
    case 18:
    case 19:
      // DCD, DTR and DSR flow control are not offered: no flow control instead.
      changeFlow(kAllOut, 0, kFlowOutbound);
      Reply1(host, kAnswer, 1);
      break;
    case 21:
    case 22:
      if (drv) {
        (void)drv->Escape(v == 21 ? EscapeCode::kSetXon : EscapeCode::kSetXoff);
        Reply1(host, kAnswer, v);
      }
      break;
    default:
      break;
  }
}

void HandlePurge(ComPortHost& host, SerialDrive* drv, uint8_t v) {
  if (drv) {
    if (v == 1 || v == 3) (void)drv->Purge(kPurgeRxClear);
    if (v == 2 || v == 3) (void)drv->Purge(kPurgeTxClear);
  }
  Reply1(host, kPurgeData + kServerOffset, v);
}

std::string ComName(uint8_t number) {
  char text[16];
  std::snprintf(text, sizeof text, "COM%d", int(number));
  return text;
}

PoolAsk decodePoolRequest(const SbValues& values) {
  PoolAsk ask;
  ask.number = values.Value(0);
  // The name ends at its first zero byte; a name of 30 characters has none.
  for (size_t k = 0; k < kPoolNameSize; ++k) {
    const uint8_t ch = values.Value(1 + k);
    if (ch == 0) break;
    ask.name.push_back(char(ch));
  }
  if (ask.number) ask.portName = ComName(ask.number);
  // A client that names the port in the pool field asks for the port alone.
  if (ask.number && ask.name == ask.portName) ask.name.clear();
  return ask;
}

}  // namespace

std::string ServerSignature() {
  char text[64];
  std::snprintf(text, sizeof text, "Quorin Server v%s build %d", kServerVersionText, kServerBuild);
  return text;
}

void ComPortState::Reset() {
  breakState = dtrState = rtsState = 0;
  modemStateMask = 255;
  pending = PortSettings{};
  pendingAny = pendingBaud = pendingDataSize = pendingParity = pendingStopSize = pendingFlow = 0;
  pendingDtrAction = pendingRtsAction = pendingBreakAction = std::nullopt;
}

void SendComPortReply(ClientSender& out, uint8_t code, const uint8_t* value, size_t len) {
  std::vector<uint8_t> msg;
  msg.reserve(6 + 2 * len);
  msg.insert(msg.end(), {telnet::kIac, telnet::kSb, telnet::kOptComPort, code});
  AppendEscapedIac(msg, value, len);
  msg.push_back(telnet::kIac);
  msg.push_back(telnet::kSe);
  out.SendToClient(msg.data(), msg.size());
}

void SendServerNotice(ClientSender& out, uint32_t code) {
  const uint8_t bytes[4] = {uint8_t(code), uint8_t(code >> 8), uint8_t(code >> 16),
                            uint8_t(code >> 24)};
  SendComPortReply(out, kServerNotice, bytes, sizeof bytes);
}

void HandleComPortCommand(ComPortState& state, const uint8_t* sb, size_t len, ComPortHost& host) {
  const SbValues values(sb, len);
  if (!values.HasCode()) return;
  SerialDrive* drv = host.Driver();
  switch (values.Code()) {
    case kSignature: {
      const std::string text = ServerSignature();
      SendComPortReply(host, kSignature + kServerOffset,
                       reinterpret_cast<const uint8_t*>(text.data()), text.size());
      break;
    }
    case kSetBaudRate:
      HandleBaudRate(state, host, drv, values.ValueBe32());
      break;
    case kSetDataSize:
      HandleDataSize(state, host, drv, values.Value(0));
      break;
    case kSetParity:
      HandleParity(state, host, drv, values.Value(0));
      break;
    case kSetStopSize:
      HandleStopSize(state, host, drv, values.Value(0));
      break;
    case kSetControl:
      HandleControl(state, host, drv, values.Value(0));
      break;
    case kSetLineStateMask:
      Reply1(host, kSetLineStateMask + kServerOffset, values.Value(0));
      break;
    case kSetModemStateMask:
      state.modemStateMask = values.Value(0);
      Reply1(host, kSetModemStateMask + kServerOffset, values.Value(0));
      break;
    case kPurgeData:
      HandlePurge(host, drv, values.Value(0));
      break;
    case kPoolRequest: {
      const uint8_t result[4] = {host.AnswerPoolRequest(decodePoolRequest(values)), 0, 0, 0};
      SendComPortReply(host, kPoolRequest, result, sizeof result);
      break;
    }
    default:
      break;  // NOTIFY-*, FLOWCONTROL-* from the client and unknown codes
  }
}

void ApplyPendingSettings(ComPortState& state, SerialDrive& driver) {
  if (!state.pendingAny) return;
  PortSettings s = driver.CurrentSettings();
  if (state.pendingBaud) s.baud = state.pending.baud;
  if (state.pendingDataSize) s.byteSize = state.pending.byteSize;
  if (state.pendingParity) s.parity = state.pending.parity;
  if (state.pendingStopSize) s.stopBits = state.pending.stopBits;
  // Only the hardware flow choices carry over; pending XON/XOFF flags do not.
  if (state.pendingFlow & kFlowOutbound)
    s.flags = (s.flags & ~uint32_t(kPfOutxCts)) | (state.pending.flags & kPfOutxCts);
  if (state.pendingFlow & kFlowInbound)
    s.flags = (s.flags & ~uint32_t(kPfRtsHandshake)) | (state.pending.flags & kPfRtsHandshake);
  ApplyTo(driver, s);
  for (std::optional<EscapeCode>* action :
       {&state.pendingDtrAction, &state.pendingRtsAction, &state.pendingBreakAction}) {
    if (*action) (void)driver.Escape(**action);
    action->reset();
  }
  state.pendingAny = state.pendingBaud = state.pendingDataSize = state.pendingParity =
      state.pendingStopSize = state.pendingFlow = 0;
}

uint8_t ModemStateValue(uint32_t changedEvents, uint32_t status, bool noDialIn) {
  uint32_t value = 0;
  if (changedEvents & kEvCts) value |= (status & kMsCtsOn) | 0x01;
  if (changedEvents & kEvDsr) value |= (status & kMsDsrOn) | 0x02;
  if (changedEvents & kEvRlsd) value |= (status & kMsRlsdOn) | 0x08;
  // The ring indicator state is sent whatever the events, unless dial-in is blocked.
  if (!noDialIn) value |= status & kMsRingOn;
  return uint8_t(value);
}

void ReportModemStatus(ComPortState& state, ComPortHost& host, uint32_t changedEvents,
                       uint32_t status) {
  if (!host.ComPortOptionAgreed()) return;
  host.SetLastModemStatus(uint8_t(status & 0xFF));
  const bool noDialIn = host.NoDialIn();
  if (noDialIn) changedEvents &= ~kEvRing;
  if ((changedEvents & kEvRlsd) && !(status & kMsRlsdOn)) host.FinishDial();
  const uint8_t value = ModemStateValue(changedEvents, status, noDialIn) & state.modemStateMask;
  if (value != 0) Reply1(host, kNotifyModemState + kServerOffset, value);
}

bool FlowGate::Suspend(ClientSender& out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (suspended_.load() != 0) return false;
  Reply1(out, kFlowControlSuspend + kServerOffset, 0);
  suspended_.store(1);
  return true;
}

bool FlowGate::Resume(ClientSender& out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (suspended_.load() == 0) return false;
  Reply1(out, kFlowControlResume + kServerOffset, 0);
  suspended_.store(0);
  return true;
}

}  // namespace quorin
