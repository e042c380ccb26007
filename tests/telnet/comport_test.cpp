// COM-port control option: subnegotiations in, replies and driver calls out.
#include "server/telnet/comport.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/comport_carry_out.h"
#include "tests/support/recording_drive.h"

namespace quorin {
namespace {

using Bytes = std::vector<uint8_t>;
using Calls = std::vector<std::string>;
using testing::RecordingDrive;

// The cast keeps the low eight bits, so a number outside 0 to 255 would wrap silently and the row
// would test other bytes than it shows.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(uint8_t(x));
  return out;
}
// One subnegotiation as the client sends it: the body is given as on the wire.
Bytes Sb(const Bytes& body) {
  // The frame is IAC SB, option 44, the body, then IAC SE. Nothing is doubled here, so a body with
  // a data 255 must spell it 255, 255; a single one would pair with the byte after it as a Telnet
  // command.
  Bytes out = B({255, 250, 44});
  out.insert(out.end(), body.begin(), body.end());
  out.push_back(255);
  out.push_back(240);
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The caller gives the reply code itself. For the answered client commands up to 12 it is the
// command plus 100, so baud (1) is answered by 101, while a pool request keeps 248 in both
// directions. A 255 in the value must already be doubled.
Bytes Reply(int code, const Bytes& valueOnWire) { return Sb(Cat({B({code}), valueOnWire})); }

// These values differ from what is answered before a port opens (9600 baud, parity 1, stop size
// 3), so an answer shows whether it came from the port or from the waiting values. Parity 2
// appears as 3 on the wire, one more than the driver's number.
PortSettings PoolDefaults() {
  PortSettings s{};
  s.baud = 115200;
  s.byteSize = 8;
  s.parity = 2;
  s.stopBits = 0;
  s.flags = kPfBinary | kPfOutxCts | kPfRtsHandshake | kPfDtrDisable;
  return s;
}

// The connection's side: carries out the requests on a recording driver (when a
// port is open) and keeps what it sent.
struct FakeConnection {
  // One subnegotiation; the requests as returned.
  ComPortRequests Command(ComPortState& state, const Bytes& sb) {
    // A null drive gives the handler a closed port, so it has to answer from the waiting values in
    // the state.
    SerialDrive* drv = portOpen ? &drive : nullptr;
    ComPortRequests r = HandleComPortCommand(state, sb.data(), sb.size(), testing::ViewOf(drv));
    // Without a port nothing may reach the driver.
    ComPortRequests copy = r;
    // The drive is passed even when the port is closed: a request that should not have been made
    // then shows up in drive.calls instead of vanishing. Carrying out also completes answers that
    // wait for the driver or the pool, so copy.reply is read afterwards, while the caller gets the
    // requests as the handler returned them.
    testing::CarryOut(&drive, copy, [&](const PoolAsk& ask) {
      calls.push_back("ask=" + std::to_string(ask.number) + "/" + ask.portName + "/" + ask.name);
      return poolAnswer;
    });
    sent.insert(sent.end(), copy.reply.begin(), copy.reply.end());
    return r;
  }
  void Modem(const ComPortState& state, uint32_t events, uint32_t status) {
    const ModemReport m = ReportModemStatus(state, agreed, agreed && noDialIn, events, status);
    // Leaving here keeps lastModemStatus at -1, which is how a test tells a report that was not
    // acted on from one with status 0.
    if (!m.act) return;
    lastModemStatus = m.lastStatus;
    if (m.finishDial) calls.push_back("finishdial");
    // Independent of the dial: carrier loss finishes it even when the mask leaves nothing to
    // notify, and a value of 0 sends no message.
    if (m.notify) Send(ModemStateReply(m.notify));
  }
  void Send(const Bytes& bytes) { sent.insert(sent.end(), bytes.begin(), bytes.end()); }

  RecordingDrive drive;
  bool portOpen = false;
  bool agreed = true;
  bool noDialIn = false;
  int lastModemStatus = -1;
  uint8_t poolAnswer = kPoolResultPortOpen;
  Bytes sent;
  Calls calls;
};

struct CommandCase {
  const char* name;
  bool withPort;
  // The bodies run in order on one state, so a later query sees what an earlier one set on the
  // port or left waiting.
  std::vector<Bytes> bodies;  // code + value bytes as on the wire
  Bytes replies;
  Calls driverCalls;
  // Pool requests as "ask=number/port name/pool name". A name that merely repeats the COM port
  // comes out empty: number 3 with "COM3" gives "ask=3/COM3/".
  Calls hostCalls;
};

// Must agree with PoolDefaults, and must stay above the tables: objects in one source file are
// constructed in the order of their definition, and the rows use this string while they are built.
const std::string kDefaults = " size=8 parity=2 stop=0";

// Baud travels as four bytes, high byte first: 0, 0, 0x4B, 0 is 0x4B00, or 19200. Flags print in
// hexadecimal: hardware flow on an open port turns 4089 into 4009 because the change drops the 80
// of kPfDtrDisable, and XON/XOFF gives 301, which is binary plus 100 for output and 200 for input.
// Signals reach the driver under its own escape numbers, so control value 12 (RTS off) becomes
// escape 4. The literal "a\xFF" "b" is split because b would otherwise be read as another hex
// digit.
const CommandCase kCommandCases[] = {
    {"Signature", false, {B({0, 'x', 'y'})},
     Cat({B({255, 250, 44, 100}), Bytes{'Q', 'u', 'o', 'r', 'i', 'n', ' ', 'S', 'e', 'r', 'v', 'e', 'r',
                                        ' ', 'v', '4', '.', '4', '6', ' ', 'b', 'u', 'i', 'l', 'd', ' ',
                                        '4', '1', '9'},
          B({255, 240})}),
     {}, {}},
    {"BaudQueryBeforePortIs9600", false, {B({1, 0, 0, 0, 0})}, Reply(101, B({0, 0, 0x25, 0x80})), {},
     {}},
    {"BaudPendingAnswered", false, {B({1, 0, 0, 0xE1, 0}), B({1, 0, 0, 0, 0})},
     Cat({Reply(101, B({0, 0, 0xE1, 0})), Reply(101, B({0, 0, 0xE1, 0}))}), {}, {}},
    {"BaudWithPort", true, {B({1, 0, 0, 0x4B, 0})}, Reply(101, B({0, 0, 0x4B, 0})),
     {"apply baud=19200" + kDefaults + " flags=4089"}, {}},
    {"BaudWithDoubledIac", true, {B({1, 0, 0, 255, 255, 0})}, Reply(101, B({0, 0, 255, 255, 0})),
     {"apply baud=65280" + kDefaults + " flags=4089"}, {}},
    {"BaudShortValueReadsZeros", false, {B({1})}, Reply(101, B({0, 0, 0x25, 0x80})), {}, {}},
    {"DataSize7Then0Is8", false, {B({2, 7}), B({2, 0})}, Cat({Reply(102, B({7})), Reply(102, B({8}))}),
     {}, {}},
    {"DataSizeQueryWithPort", true, {B({2, 9})}, Reply(102, B({8})), {}, {}},
    {"DataSizeWithPort", true, {B({2, 7})}, Reply(102, B({7})),
     {"apply baud=115200 size=7 parity=2 stop=0 flags=4089"}, {}},
    {"Parity5QueryBeforePort", false, {B({3, 5})}, Reply(103, B({1})), {}, {}},
    {"Parity5QueryWithPort", true, {B({3, 5})}, Reply(103, B({3})), {}, {}},
    {"ParityPendingThenQuery", false, {B({3, 2}), B({3, 0})},
     Cat({Reply(103, B({2})), Reply(103, B({2}))}), {}, {}},
    {"ParityMarkWithPort", true, {B({3, 4})}, Reply(103, B({4})),
     {"apply baud=115200 size=8 parity=3 stop=0 flags=4089"}, {}},
    {"StopSizeQueryFirstIs3", false, {B({4, 0})}, Reply(104, B({3})), {}, {}},
    {"StopSizeTwoThenQuery", false, {B({4, 2}), B({4, 0})},
     Cat({Reply(104, B({2})), Reply(104, B({2}))}), {}, {}},
    {"StopSizeOneAndHalfWithPort", true, {B({4, 3}), B({4, 9})},
     Cat({Reply(104, B({3})), Reply(104, B({3}))}),
     {"apply baud=115200 size=8 parity=2 stop=1 flags=4089"}, {}},
    {"RtsOffThenQueryWithPort", true, {B({5, 12}), B({5, 10})},
     Cat({Reply(105, B({12})), Reply(105, B({12}))}), {"escape 4"}, {}},
    {"SignalsWithPort", true, {B({5, 5}), B({5, 4}), B({5, 8}), B({5, 7}), B({5, 11}), B({5, 10})},
     Cat({Reply(105, B({5})), Reply(105, B({5})), Reply(105, B({8})), Reply(105, B({8})),
          Reply(105, B({11})), Reply(105, B({11}))}),
     {"escape 8", "escape 5", "escape 3"}, {}},
    {"SignalQueriesStartOff", false, {B({5, 4}), B({5, 7}), B({5, 10})},
     Cat({Reply(105, B({6})), Reply(105, B({9})), Reply(105, B({12}))}), {}, {}},
    {"DcdFlowIsNoFlowWithPort", true, {B({5, 17})}, Reply(105, B({1})),
     {"apply baud=115200" + kDefaults + " flags=1"}, {}},
    {"XonXoffWithPort", true, {B({5, 2})}, Reply(105, B({2})),
     {"apply baud=115200" + kDefaults + " flags=301"}, {}},
    {"HardwareWithPort", true, {B({5, 3}), B({5, 0}), B({5, 13})},
     Cat({Reply(105, B({3})), Reply(105, B({3})), Reply(105, B({16}))}),
     {"apply baud=115200" + kDefaults + " flags=4009"}, {}},
    // Asking for inbound hardware flow answers 16 (RTS handshake), whatever outbound is.
    {"InboundWithPortAnswersWhatWasSet", true, {B({5, 1}), B({5, 16}), B({5, 15}), B({5, 14})},
     Cat({Reply(105, B({1})), Reply(105, B({16})), Reply(105, B({15})), Reply(105, B({14}))}),
     {"apply baud=115200" + kDefaults + " flags=1", "apply baud=115200" + kDefaults + " flags=4001",
      "apply baud=115200" + kDefaults + " flags=201", "apply baud=115200" + kDefaults + " flags=1"},
     {}},
    {"FlowWithoutPortAnswersValueAndQueriesPending", false,
     {B({5, 2}), B({5, 0}), B({5, 13}), B({5, 16}), B({5, 13}), B({5, 19}), B({5, 0})},
     Cat({Reply(105, B({2})), Reply(105, B({2})), Reply(105, B({15})), Reply(105, B({16})),
          Reply(105, B({16})), Reply(105, B({1})), Reply(105, B({1}))}),
     {}, {}},
    {"XonXoffEscapesOnlyWithPort", true, {B({5, 21}), B({5, 22})},
     Cat({Reply(105, B({21})), Reply(105, B({22}))}), {"escape 2", "escape 1"}, {}},
    {"XonXoffIgnoredWithoutPort", false, {B({5, 21}), B({5, 22})}, {}, {}, {}},
    {"UnknownControlValuesIgnored", true, {B({5, 20}), B({5, 23}), B({5, 255, 255})}, {}, {}, {}},
    {"ModemStateMask255Doubled", false, {B({11, 255, 255})}, B({255, 250, 44, 111, 255, 255, 255, 240}),
     {}, {}},
    {"LineStateMaskEchoed", false, {B({10, 0x7F})}, Reply(110, B({0x7F})), {}, {}},
    {"PurgeBothWithPort", true, {B({12, 3}), B({12, 1}), B({12, 2})},
     Cat({Reply(112, B({3})), Reply(112, B({1})), Reply(112, B({2}))}),
     {"purge 8", "purge 4", "purge 8", "purge 4"}, {}},
    {"PurgeWithoutPortStillAnswered", false, {B({12, 3})}, Reply(112, B({3})), {}, {}},
    {"NotifyAndFlowFromClientIgnored", true, {B({6, 0}), B({7, 0}), B({8}), B({9}), B({13, 1}), B({200})},
     {}, {}, {}},
    {"EmptySubnegotiationIgnored", true, {B({})}, {}, {}, {}},
    // Pool requests: COM number, then a 30-byte name, decoded for the connection to answer.
    {"PoolRequestCom3NameIsIgnored", false, {B({248, 3, 'C', 'O', 'M', '3', 0})},
     Reply(248, B({1, 0, 0, 0})), {}, {"ask=3/COM3/"}},
    {"PoolRequestShortReadsZeros", false, {B({248, 3})}, Reply(248, B({1, 0, 0, 0})), {},
     {"ask=3/COM3/"}},
    {"PoolRequestByName", false, {B({248, 0, 'M', 'o', 'd', 'e', 'm', 's', 0})},
     Reply(248, B({1, 0, 0, 0})), {}, {"ask=0//Modems"}},
    {"PoolRequestEmpty", false, {B({248, 0})}, Reply(248, B({1, 0, 0, 0})), {}, {"ask=0//"}},
    {"PoolRequestNameAndPort", false, {B({248, 4, 'M', 'o', 'd', 'e', 'm', 's'})},
     Reply(248, B({1, 0, 0, 0})), {}, {"ask=4/COM4/Modems"}},
    {"PoolRequestDoubled255InName", true, {B({248, 0, 'a', 255, 255, 'b', 0})},
     Reply(248, B({1, 0, 0, 0})), {}, {"ask=0//a\xFF" "b"}},
    // A 30-character name has no zero; bytes after the 30 are not part of it.
    {"PoolRequestThirtyCharacterName", false,
     {Cat({B({248, 0}), Bytes(30, 'p'), B({'q', 'r'})})}, Reply(248, B({1, 0, 0, 0})), {},
     {"ask=0//" + std::string(30, 'p')}},
};

class CommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandTest, BytesInBytesOut) {
  const CommandCase& c = GetParam();
  ComPortState state;
  FakeConnection conn;
  // Filled in for closed-port rows too, so an answer of 9600 there shows that the drive's 115200
  // was not consulted.
  conn.drive.record = PoolDefaults();
  conn.portOpen = c.withPort;
  for (const Bytes& body : c.bodies) {
    conn.Command(state, Sb(body));
  }
  // The whole stream is compared, so a row with empty replies also proves that the command was met
  // with silence.
  EXPECT_EQ(conn.sent, c.replies);
  // Order counts: purge value 3 is expected as two calls, receive (8) before transmit (4),
  // although the handler returns them as one mask.
  EXPECT_EQ(conn.drive.calls, c.driverCalls);
  EXPECT_EQ(conn.calls, c.hostCalls);
}

// The case name becomes part of the test name, so it must be unique within the table and keep to
// letters, digits and underscores, or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(ComPort, CommandTest, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The requests themselves: what reaches the port, and which answer waits for what.
TEST(ComPort, RequestsAreReturnedNotCarriedOut) {
  ComPortState state;
  PortSettings record = PoolDefaults();
  // The view is built by hand and no driver is involved, so the checks below see the bare requests
  // before anything is carried out.
  const PortView port{.open = true, .settings = record};
  auto run = [&](const Bytes& body, const PortView& view) {
    const Bytes sb = Sb(body);
    return HandleComPortCommand(state, sb.data(), sb.size(), view);
  };
  ComPortRequests r = run(B({1, 0, 0, 0x4B, 0}), port);
  ASSERT_TRUE(r.apply);
  EXPECT_EQ(r.apply->baud, 19200u);
  EXPECT_EQ(r.answer, ComPortRequests::Answer::kReady);
  EXPECT_EQ(r.reply, Reply(101, B({0, 0, 0x4B, 0})));
  // A flow change with a port: applied, then answered from the port read back.
  r = run(B({5, 16}), port);
  ASSERT_TRUE(r.apply);
  EXPECT_EQ(r.answer, ComPortRequests::Answer::kInboundFlow);
  // The reply must stay empty until the port has been read back; filling it now would tell the
  // client what it asked for, not what the port took.
  EXPECT_TRUE(r.reply.empty());
  // The read-back disagrees with the request on purpose: inbound hardware flow (16) was asked for,
  // the port shows kPfInX, and the answer has to be 15.
  record.flags = kPfInX;
  FinishFlowAnswer(r, &record);
  EXPECT_EQ(r.reply, Reply(105, B({15})));
  r = run(B({5, 0}), port);
  EXPECT_FALSE(r.apply);
  EXPECT_EQ(r.answer, ComPortRequests::Answer::kOutboundFlow);
  // Null stands for settings that could not be read. The client still gets an answer, with value
  // 0, so it is not left waiting.
  FinishFlowAnswer(r, nullptr);
  EXPECT_EQ(r.reply, Reply(105, B({0})));
  r = run(B({12, 3}), port);
  EXPECT_EQ(r.purge, uint32_t(kPurgeRxClear | kPurgeTxClear));
  r = run(B({5, 9}), port);
  EXPECT_EQ(r.escapes, std::vector<EscapeCode>{EscapeCode::kClrDtr});
  // Without a port nothing is asked of one; the values wait.
  r = run(B({5, 9}), PortView{});
  EXPECT_TRUE(r.escapes.empty());
  EXPECT_FALSE(r.apply);
  // The value is echoed at once although no escape was asked for. DTR off stays in the state, and
  // whether it reaches a port later depends on a line setting waiting as well, as the pending
  // cases show.
  EXPECT_EQ(r.reply, Reply(105, B({9})));
  r = run(B({248, 2, 'P', 0}), PortView{});
  EXPECT_EQ(r.answer, ComPortRequests::Answer::kPool);
  EXPECT_EQ(r.pool.number, 2);
  EXPECT_EQ(r.pool.portName, "COM2");
  EXPECT_EQ(r.pool.name, "P");
  // Looking up the pool is the connection's work, so the handler leaves the reply empty and
  // FinishPoolAnswer writes it once the result is known.
  EXPECT_TRUE(r.reply.empty());
  FinishPoolAnswer(r, kPoolResultNoSuchPool);
  EXPECT_EQ(r.reply, Reply(248, B({2, 0, 0, 0})));
}

TEST(ComPort, PoolRequestAnswerIsTheConnectionsResult) {
  for (uint8_t answer : {kPoolResultNoPort, kPoolResultPortOpen, kPoolResultNoSuchPool}) {
    ComPortState state;
    FakeConnection conn;
    conn.poolAnswer = answer;
    conn.Command(state, Sb(B({248, 0, 'x', 0})));
    // The result is the first of four value bytes and the other three are zero. Running several
    // results shows that the byte is passed through, not fixed.
    EXPECT_EQ(conn.sent, Reply(248, B({answer, 0, 0, 0})));
  }
}

TEST(ComPort, QueryWithFailedGetCommStateAnswersZero) {
  ComPortState state;
  FakeConnection conn;
  conn.portOpen = true;
  conn.drive.failGetCommState = true;
  // 0 asks for outbound and 13 for inbound flow. Both answers need the port's settings, so both
  // fall back to 0 when the read fails.
  for (int v : {0, 13}) conn.Command(state, Sb(B({5, v})));
  EXPECT_EQ(conn.sent, Cat({Reply(105, B({0})), Reply(105, B({0}))}));
}

// What the client asked for before the port opened reaches the port once, at open.
struct PendingCase {
  const char* name;
  std::vector<Bytes> bodies;
  Calls driverCalls;
};

// Queries before the port opens are not neutral. Data size 0 puts 8 in place of a waiting 7, and
// with nothing waiting, the baud, parity and stop size queries store the defaults they answer, so
// the port opens with 9600, 0 and 1 instead of 115200, 2 and 0. Outbound "none" with inbound
// XON/XOFF takes 8 (CTS) and 4000 (RTS handshake) from 4089 and leaves 81; kPfDtrDisable survives
// here, unlike in a flow change on an open port.
const PendingCase kPendingCases[] = {
    {"Baud57600", {B({1, 0, 0, 0xE1, 0})}, {"apply baud=57600" + kDefaults + " flags=4089"}},
    {"DataSize7Then0OpensWith8", {B({2, 7}), B({2, 0})},
     {"apply baud=115200 size=8 parity=2 stop=0 flags=4089"}},
    {"QueriesMakeDefaultsPending", {B({1, 0, 0, 0, 0}), B({3, 0}), B({4, 0})},
     {"apply baud=9600 size=8 parity=0 stop=1 flags=4089"}},
    // Only the hardware flags carry over; XON/XOFF choices do not.
    {"OutboundNoneInboundXonXoff", {B({2, 8}), B({5, 1}), B({5, 15}), B({5, 9}), B({5, 5})},
     {"apply baud=115200" + kDefaults + " flags=81", "escape 6", "escape 8"}},
    {"SignalsInOrderDtrRtsBreak", {B({5, 6}), B({5, 12}), B({5, 8}), B({4, 1})},
     {"apply baud=115200" + kDefaults + " flags=4089", "escape 5", "escape 4", "escape 9"}},
    // Flow choices and signals alone do not make the settings pending.
    {"SignalsAloneNotApplied", {B({5, 9}), B({5, 1})}, {}},
};

class PendingTest : public ::testing::TestWithParam<PendingCase> {};

TEST_P(PendingTest, AppliedWhenThePortOpens) {
  const PendingCase& c = GetParam();
  ComPortState state;
  FakeConnection conn;
  conn.drive.record = PoolDefaults();
  for (const Bytes& body : c.bodies) {
    conn.Command(state, Sb(body));
  }
  // Checked before opening, since a call made too early would otherwise be mixed with those of the
  // open.
  EXPECT_TRUE(conn.drive.calls.empty());
  auto openPort = [&] {
    // The drive's present settings are the base, and the waiting values are laid over them: with
    // just 57600 waiting, size 8, parity 2 and flags 4089 come from the pool.
    ComPortRequests r = TakePendingSettings(state, conn.drive.CurrentSettings());
    // The client had its answers when it sent the commands, so opening the port must not produce
    // another reply.
    EXPECT_EQ(r.answer, ComPortRequests::Answer::kNone);
    testing::CarryOut(&conn.drive, r, [](const PoolAsk&) { return kPoolResultNoPort; });
    EXPECT_TRUE(r.reply.empty());
  };
  openPort();
  EXPECT_EQ(conn.drive.calls, c.driverCalls);
  conn.drive.calls.clear();
  // Taking the settings also clears them; otherwise a port opened later on the same connection
  // would be changed again.
  openPort();  // applied once only
  EXPECT_TRUE(conn.drive.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(ComPort, PendingTest, ::testing::ValuesIn(kPendingCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ModemCase {
  const char* name;
  bool agreed, noDialIn;
  uint8_t mask;
  uint32_t events, status;
  Bytes replies;
  // -1 means the report was not acted on, so no status was stored.
  int lastStatus;
  Calls hostCalls;
};

// The high half of the value holds line levels, the low half what changed: CTS coming on is 0x10
// plus 0x01. A CTS that is on without an event of its own is left out, so DSR going off gives
// 0x02, not 0x12. Ring has a level but no change bit, hence 0xF0 plus 0x0B, or 0xFB, for all four
// lines. The mask comes last: 0x11 under 0x0F leaves 0x01. The stored status is neither masked nor
// stripped of a suppressed ring.
const ModemCase kModemCases[] = {
    {"OptionClearNothing", false, false, 255, kEvRlsd, 0, {}, -1, {}},
    {"CtsOn", true, false, 255, kEvCts, kMsCtsOn, Reply(107, B({0x11})), 0x10, {}},
    {"StartingState", true, false, 255, kEvCts | kEvDsr | kEvRlsd, 0xB0, Reply(107, B({0xBB})), 0xB0,
     {}},
    {"DsrOff", true, false, 255, kEvDsr, kMsCtsOn, Reply(107, B({0x02})), 0x10, {}},
    {"CarrierLossFinishesDial", true, false, 255, kEvRlsd, kMsCtsOn, Reply(107, B({0x08})), 0x10,
     {"finishdial"}},
    {"Ring", true, false, 255, kEvRing, kMsRingOn, Reply(107, B({0x40})), 0x40, {}},
    {"RingSuppressedWithNoDialIn", true, true, 255, kEvRing, kMsRingOn, {}, 0x40, {}},
    {"RingStateSuppressedWithNoDialIn", true, true, 255, kEvCts, kMsCtsOn | kMsRingOn,
     Reply(107, B({0x11})), 0x50, {}},
    {"Masked", true, false, 0x0F, kEvCts, kMsCtsOn, Reply(107, B({0x01})), 0x10, {}},
    {"MaskedToZeroStillFinishesDial", true, false, 0, kEvRlsd, 0, {}, 0, {"finishdial"}},
    {"AllLines", true, false, 255, kEvCts | kEvDsr | kEvRlsd | kEvRing, 0xF0,
     Reply(107, B({0xFB})), 0xF0, {}},
};

class ModemTest : public ::testing::TestWithParam<ModemCase> {};

TEST_P(ModemTest, Notification) {
  const ModemCase& c = GetParam();
  ComPortState state;
  state.modemStateMask = c.mask;
  FakeConnection conn;
  conn.agreed = c.agreed;
  conn.noDialIn = c.noDialIn;
  conn.Modem(state, c.events, c.status);
  EXPECT_EQ(conn.sent, c.replies);
  EXPECT_EQ(conn.lastModemStatus, c.lastStatus);
  EXPECT_EQ(conn.calls, c.hostCalls);
}

INSTANTIATE_TEST_SUITE_P(ComPort, ModemTest, ::testing::ValuesIn(kModemCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ComPort, ModemStateMaskSetByClientApplies) {
  ComPortState state;
  FakeConnection conn;
  conn.Command(state, Sb(B({11, 0x08})));
  // Drops the acknowledgement of the mask (code 111), so that the comparison sees the notification
  // alone.
  conn.sent.clear();
  conn.Modem(state, kEvCts | kEvRlsd, kMsCtsOn | kMsRlsdOn);
  // CTS and carrier both came on, which unmasked is 0x99; the client's mask 0x08 leaves the
  // carrier change bit.
  EXPECT_EQ(conn.sent, Reply(107, B({0x08})));
}

TEST(ComPort, ServerNoticeIsLittleEndian) {
  // 0x01FF0203 goes out low byte first as 3, 2, 255, 1, and the 255 is doubled on the wire, so the
  // value takes five bytes.
  EXPECT_EQ(Cat({ServerNoticeReply(kNoticeDisallowedHour), ServerNoticeReply(0x01FF0203)}), Cat({Reply(247, B({11, 0, 0, 0})), Reply(247, B({3, 2, 255, 255, 1}))}));
}

TEST(FlowGate, SuspendAndResumeOnlyOnChange) {
  std::atomic<int32_t> suspended{0};
  // The gate works on the caller's counter, which therefore has to outlive it and can be read from
  // outside.
  FlowGate gate(suspended);
  Bytes sent;
  auto send = [&](std::span<const uint8_t> m) { sent.insert(sent.end(), m.begin(), m.end()); };
  EXPECT_TRUE(gate.Suspend(send));
  // A repeated call returns false and sends nothing, so the client sees one 108 for one change,
  // however often the writer asks.
  EXPECT_FALSE(gate.Suspend(send));
  EXPECT_EQ(suspended.load(), 1);
  EXPECT_TRUE(gate.Resume(send));
  EXPECT_FALSE(gate.Resume(send));
  EXPECT_EQ(suspended.load(), 0);
  EXPECT_EQ(sent, Cat({Reply(108, B({0})), Reply(109, B({0}))}));
}

// The writer thread suspends while the network thread resumes: the messages must
// alternate and match the final state.
TEST(FlowGate, ConcurrentSuspendResumeAlternate) {
  struct Sink {
    void operator()(std::span<const uint8_t> m) {
      std::lock_guard<std::mutex> lock(mu);
      // Byte 3 follows IAC, SB and the option number, so it is the code: 108 for suspend, 109 for
      // resume.
      codes.push_back(m.size() > 3 ? m[3] : 0);
    }
    std::mutex mu;
    std::vector<uint8_t> codes;
  } sink;
  std::atomic<int32_t> suspended{0};
  FlowGate gate(suspended);
  std::thread writer([&] {
    // The sink holds a mutex and cannot be copied; std::ref lets both threads record into the same
    // list.
    for (int i = 0; i < 2000; ++i) gate.Suspend(std::ref(sink));
  });
  for (int i = 0; i < 2000; ++i) gate.Resume(std::ref(sink));
  // Joined before codes is read below without the lock.
  writer.join();
  ASSERT_FALSE(sink.codes.empty());
  // The gate starts open, so the first message must be a suspend and even positions hold 108. This
  // holds only if changing the state and sending the message are one step; with a gap between
  // them, the other thread's message could overtake.
  for (size_t k = 0; k < sink.codes.size(); ++k) EXPECT_EQ(sink.codes[k], k % 2 ? 109 : 108);
  // An odd number of messages ends on a suspend: after three (108, 109, 108) the flag must be 1.
  EXPECT_EQ(suspended.load(), sink.codes.size() % 2 ? 1 : 0);
}

}  // namespace
}  // namespace quorin
