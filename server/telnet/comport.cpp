#include "server/telnet/comport.h"

#include <cstdio>
#include <span>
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

void Reply(ComPortRequests& r, uint8_t code, const uint8_t* value, size_t len) {
  r.reply = ComPortReply(code, value, len);
  r.answer = ComPortRequests::Answer::kReady;
}

void Reply1(ComPortRequests& r, uint8_t code, uint8_t value) { Reply(r, code, &value, 1); }

void Reply32Be(ComPortRequests& r, uint8_t code, uint32_t v) {
  const uint8_t bytes[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  Reply(r, code, bytes, sizeof bytes);
}

// RFC 2217 stop size 1, 2, 3 <-> StopBits 0 (one), 2 (two), 1 (one and a half).
uint8_t StopBitsFromWire(uint8_t v) { return v == 1 ? 0 : v == 2 ? 2 : 1; }
uint8_t StopBitsToWire(uint8_t stopBits) { return stopBits == 1 ? 3 : stopBits == 2 ? 2 : 1; }

// One subnegotiation's work: the state, the port and the requests being built.
struct Command {
  ComPortState& st;
  const PortView& port;
  ComPortRequests& out;

  // A line setting the client asks for goes to the port, or waits in the pending
  // record (marked by its flag) until a port opens. A refused setting is not
  // reported to the client: the answers come from the driver's record of what was
  // asked for, which the applied settings become.
  template <typename Set>
  void ApplyOrKeep(int32_t& pendingFlag, Set set) {
    if (port.open) {
      PortSettings s = port.settings;
      set(s);
      out.apply = s;
    } else {
      set(st.pending);
      pendingFlag = 1;
      st.pendingAny = 1;
    }
  }
  // The driver's record once the requests are carried out.
  const PortSettings& Record() const { return out.apply ? *out.apply : port.settings; }
};

void HandleBaudRate(Command& c, uint32_t v) {
  if (v != 0) {
    c.ApplyOrKeep(c.st.pendingBaud, [v](PortSettings& s) { s.baud = v; });
  } else if (!c.port.open && !c.st.pendingBaud) {
    c.ApplyOrKeep(c.st.pendingBaud, [](PortSettings& s) { s.baud = kDefaultBaud; });
  }
  Reply32Be(c.out, kSetBaudRate + kServerOffset, c.port.open ? c.Record().baud : c.st.pending.baud);
}

void HandleDataSize(Command& c, uint8_t v) {
  uint8_t answer = v;
  if (v >= 5 && v <= 8) {
    c.ApplyOrKeep(c.st.pendingDataSize, [v](PortSettings& s) { s.byteSize = v; });
  } else if (c.port.open) {
    answer = c.port.settings.byteSize;
  } else {
    c.ApplyOrKeep(c.st.pendingDataSize, [](PortSettings& s) { s.byteSize = 8; });
    answer = 8;
  }
  Reply1(c.out, kSetDataSize + kServerOffset, answer);
}

void HandleParity(Command& c, uint8_t v) {
  uint8_t answer = v;
  if (v >= 1 && v <= 4) {
    c.ApplyOrKeep(c.st.pendingParity, [v](PortSettings& s) { s.parity = uint8_t(v - 1); });
  } else if (c.port.open) {
    answer = uint8_t(c.port.settings.parity + 1);
  } else {
    if (!c.st.pendingParity) c.ApplyOrKeep(c.st.pendingParity, [](PortSettings& s) { s.parity = 0; });
    answer = uint8_t(c.st.pending.parity + 1);
  }
  Reply1(c.out, kSetParity + kServerOffset, answer);
}

void HandleStopSize(Command& c, uint8_t v) {
  uint8_t answer = v;
  if (v >= 1 && v <= 3) {
    c.ApplyOrKeep(c.st.pendingStopSize, [v](PortSettings& s) { s.stopBits = StopBitsFromWire(v); });
  } else if (c.port.open) {
    answer = StopBitsToWire(c.port.settings.stopBits);
  } else {
    // One and a half, answered as 3.
    if (!c.st.pendingStopSize) c.ApplyOrKeep(c.st.pendingStopSize, [](PortSettings& s) { s.stopBits = 1; });
    answer = StopBitsToWire(c.st.pending.stopBits);
  }
  Reply1(c.out, kSetStopSize + kServerOffset, answer);
}

uint8_t OutboundFromFlags(uint32_t flags) {
  return (flags & kPfOutxCts) ? 3 : (flags & kPfOutX) ? 2 : 1;
}
// Inbound flow is XON/XOFF (fInX) or the RTS handshake, read the same way with and
// without a port.
uint8_t InboundFromFlags(uint32_t flags) {
  return (flags & kPfInX) ? 15 : (flags & kPfRtsHandshake) ? 16 : 14;
}

void HandleControl(Command& c, uint8_t v) {
  constexpr uint8_t kAnswer = kSetControl + kServerOffset;
  ComPortState& st = c.st;
  const bool open = c.port.open;
  // With a port, every flow value starts from the driver's record with DTR
  // control enabled again.
  PortSettings s{};
  if (open && !(v >= 4 && v <= 12)) {
    s = c.port.settings;
    s.flags &= ~uint32_t(kPfDtrDisable);
  }
  // With a port the flow queries read the port back once the requests are done.
  auto outboundQuery = [&] {
    if (open) {
      c.out.answer = ComPortRequests::Answer::kOutboundFlow;
    } else {
      Reply1(c.out, kAnswer, OutboundFromFlags(st.pending.flags));
    }
  };
  auto inboundQuery = [&] {
    if (open) {
      c.out.answer = ComPortRequests::Answer::kInboundFlow;
    } else {
      Reply1(c.out, kAnswer, InboundFromFlags(st.pending.flags));
    }
  };
  // Changes the flow flags on the port (and applies) or on the pending settings.
  auto changeFlow = [&](uint32_t clear, uint32_t set, uint32_t mark) {
    if (open) {
      s.flags = (s.flags & ~clear) | set;
      c.out.apply = s;
    } else {
      st.pending.flags = (st.pending.flags & ~clear) | set;
      st.pendingFlow |= int32_t(mark);
    }
  };
  auto signal = [&](int32_t& state, std::optional<EscapeCode>& pendingAction, bool on,
                    EscapeCode onCode, EscapeCode offCode) {
    state = on ? 1 : 0;
    // Answered as set even when refused (a pty has no lines): the client hears its value.
    if (open) {
      c.out.escapes.push_back(on ? onCode : offCode);
    } else {
      pendingAction = on ? onCode : offCode;
    }
    Reply1(c.out, kAnswer, v);
  };

  constexpr uint32_t kAllOut = kPfOutxCts | kPfOutX | kPfInX | kPfRtsHandshake;
  switch (v) {
    case 0:
      outboundQuery();
      break;
    case 1:
    case 2:
    case 3: {
      if (v == 1) changeFlow(kAllOut, 0, kFlowOutbound);
      if (v == 2) changeFlow(kPfOutxCts | kPfRtsHandshake, kPfOutX | kPfInX, kFlowOutbound);
      if (v == 3) changeFlow(kPfOutX | kPfInX, kPfOutxCts | kPfRtsHandshake, kFlowOutbound);
      if (open) {
        outboundQuery();
      } else {
        Reply1(c.out, kAnswer, v);
      }
      break;
    }
    case 4:
      Reply1(c.out, kAnswer, st.breakState ? 5 : 6);
      break;
    case 5:
    case 6:
      signal(st.breakState, st.pendingBreakAction, v == 5, EscapeCode::kSetBreak,
             EscapeCode::kClrBreak);
      break;
    case 7:
      Reply1(c.out, kAnswer, st.dtrState ? 8 : 9);
      break;
    case 8:
    case 9:
      signal(st.dtrState, st.pendingDtrAction, v == 8, EscapeCode::kSetDtr, EscapeCode::kClrDtr);
      break;
    case 10:
      Reply1(c.out, kAnswer, st.rtsState ? 11 : 12);
      break;
    case 11:
    case 12:
      signal(st.rtsState, st.pendingRtsAction, v == 11, EscapeCode::kSetRts, EscapeCode::kClrRts);
      break;
    case 13:
      inboundQuery();
      break;
    case 14:
    case 15:
    case 16: {
      if (v == 14) changeFlow(kPfInX | kPfRtsHandshake, 0, kFlowInbound);
      if (v == 15) changeFlow(kPfRtsHandshake, kPfInX, kFlowInbound);
      if (v == 16) changeFlow(kPfInX, kPfRtsHandshake, kFlowInbound);
      if (open) {
        inboundQuery();
      } else {
        Reply1(c.out, kAnswer, v);
      }
      break;
    }
    case 17:
    case 18:
    case 19:
      // DCD, DTR and DSR flow control are not offered: no flow control instead.
      changeFlow(kAllOut, 0, kFlowOutbound);
      Reply1(c.out, kAnswer, 1);
      break;
    case 21:
    case 22:
      if (open) {
        c.out.escapes.push_back(v == 21 ? EscapeCode::kSetXon : EscapeCode::kSetXoff);
        Reply1(c.out, kAnswer, v);
      }
      break;
    default:
      break;
  }
}

void HandlePurge(Command& c, uint8_t v) {
  if (c.port.open) {
    if (v == 1 || v == 3) c.out.purge |= kPurgeRxClear;
    if (v == 2 || v == 3) c.out.purge |= kPurgeTxClear;
  }
  Reply1(c.out, kPurgeData + kServerOffset, v);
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

std::vector<uint8_t> ComPortReply(uint8_t code, const uint8_t* value, size_t len) {
  std::vector<uint8_t> msg;
  msg.reserve(6 + 2 * len);
  for (uint8_t b : {telnet::kIac, telnet::kSb, telnet::kOptComPort, code}) msg.push_back(b);
  AppendEscapedIac(msg, value, len);
  msg.push_back(telnet::kIac);
  msg.push_back(telnet::kSe);
  return msg;
}

std::vector<uint8_t> ServerNoticeReply(uint32_t code) {
  const uint8_t bytes[4] = {uint8_t(code), uint8_t(code >> 8), uint8_t(code >> 16),
                            uint8_t(code >> 24)};
  return ComPortReply(kServerNotice, bytes, sizeof bytes);
}

ComPortRequests HandleComPortCommand(ComPortState& state, const uint8_t* sb, size_t len,
                                     const PortView& port) {
  ComPortRequests out;
  const SbValues values(sb, len);
  if (!values.HasCode()) return out;
  Command c{state, port, out};
  switch (values.Code()) {
    case kSignature: {
      const std::string text = ServerSignature();
      Reply(out, kSignature + kServerOffset, reinterpret_cast<const uint8_t*>(text.data()), text.size());
      break;
    }
    case kSetBaudRate:
      HandleBaudRate(c, values.ValueBe32());
      break;
    case kSetDataSize:
      HandleDataSize(c, values.Value(0));
      break;
    case kSetParity:
      HandleParity(c, values.Value(0));
      break;
    case kSetStopSize:
      HandleStopSize(c, values.Value(0));
      break;
    case kSetControl:
      HandleControl(c, values.Value(0));
      break;
    case kSetLineStateMask:
      Reply1(out, kSetLineStateMask + kServerOffset, values.Value(0));
      break;
    case kSetModemStateMask:
      state.modemStateMask = values.Value(0);
      Reply1(out, kSetModemStateMask + kServerOffset, values.Value(0));
      break;
    case kPurgeData:
      HandlePurge(c, values.Value(0));
      break;
    case kPoolRequest:
      out.pool = decodePoolRequest(values);
      out.answer = ComPortRequests::Answer::kPool;
      break;
    default:
      break;  // NOTIFY-*, FLOWCONTROL-* from the client and unknown codes
  }
  return out;
}

void FinishFlowAnswer(ComPortRequests& r, const PortSettings* readBack) {
  uint8_t value = 0;
  if (readBack) {
    value = r.answer == ComPortRequests::Answer::kInboundFlow ? InboundFromFlags(readBack->flags)
                                                              : OutboundFromFlags(readBack->flags);
  }
  Reply1(r, kSetControl + kServerOffset, value);
}

void FinishPoolAnswer(ComPortRequests& r, uint8_t result) {
  const uint8_t bytes[4] = {result, 0, 0, 0};
  Reply(r, kPoolRequest, bytes, sizeof bytes);
}

ComPortRequests TakePendingSettings(ComPortState& state, const PortSettings& current) {
  ComPortRequests out;
  if (!state.pendingAny) return out;
  PortSettings s = current;
  if (state.pendingBaud) s.baud = state.pending.baud;
  if (state.pendingDataSize) s.byteSize = state.pending.byteSize;
  if (state.pendingParity) s.parity = state.pending.parity;
  if (state.pendingStopSize) s.stopBits = state.pending.stopBits;
  // Only the hardware flow choices carry over; pending XON/XOFF flags do not.
  if (state.pendingFlow & kFlowOutbound)
    s.flags = (s.flags & ~uint32_t(kPfOutxCts)) | (state.pending.flags & kPfOutxCts);
  if (state.pendingFlow & kFlowInbound)
    s.flags = (s.flags & ~uint32_t(kPfRtsHandshake)) | (state.pending.flags & kPfRtsHandshake);
  out.apply = s;
  for (std::optional<EscapeCode>* action :
       {&state.pendingDtrAction, &state.pendingRtsAction, &state.pendingBreakAction}) {
    if (*action) out.escapes.push_back(**action);
    action->reset();
  }
  state.pendingAny = state.pendingBaud = state.pendingDataSize = state.pendingParity =
      state.pendingStopSize = state.pendingFlow = 0;
  return out;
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

ModemReport ReportModemStatus(const ComPortState& state, bool optionAgreed, bool noDialIn,
                              uint32_t changedEvents, uint32_t status) {
  ModemReport r;
  if (!optionAgreed) return r;
  r.act = true;
  r.lastStatus = uint8_t(status & 0xFF);
  if (noDialIn) changedEvents &= ~kEvRing;
  r.finishDial = (changedEvents & kEvRlsd) && !(status & kMsRlsdOn);
  r.notify = ModemStateValue(changedEvents, status, noDialIn) & state.modemStateMask;
  return r;
}

std::vector<uint8_t> ModemStateReply(uint8_t value) {
  return ComPortReply(kNotifyModemState + kServerOffset, &value, 1);
}

std::span<const uint8_t> FlowGate::SuspendMessage() {
  static constexpr uint8_t kMessage[] = {telnet::kIac, telnet::kSb, telnet::kOptComPort,
                                         kFlowControlSuspend + kServerOffset, 0, telnet::kIac,
                                         telnet::kSe};
  return kMessage;
}

std::span<const uint8_t> FlowGate::ResumeMessage() {
  static constexpr uint8_t kMessage[] = {telnet::kIac, telnet::kSb, telnet::kOptComPort,
                                         kFlowControlResume + kServerOffset, 0, telnet::kIac,
                                         telnet::kSe};
  return kMessage;
}

}  // namespace quorin
