// Telnet framing: bytes read from the client in, replies / data / subnegotiations out.
#include "server/telnet/telnet.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace quorin {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(uint8_t(x));
  return out;
}
Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What a connection does with the events: replies and subnegotiations as found,
// the data once at the end.
struct Connection {
  TelnetState state;
  TelnetEvents events;
  Bytes buffer = Bytes(kTelnetInputBufferSize);
  uint32_t count = 0;
  std::vector<Bytes> messages;  // every message sent, in order
  Bytes sent, data;
  std::vector<Bytes> subnegotiations;
  int dataCalls = 0;
  int steps = 0;  // parse calls of the last Feed

  void Send(std::span<const uint8_t> bytes) {
    messages.emplace_back(bytes.begin(), bytes.end());
    sent.insert(sent.end(), bytes.begin(), bytes.end());
  }
  // The connection's read step: append what was read, then parse.
  void Feed(const Bytes& read) {
    EXPECT_LE(count + read.size(), buffer.size());
    std::copy(read.begin(), read.end(), buffer.begin() + count);
    count += uint32_t(read.size());
    steps = 0;
    bool more;
    do {
      more = ParseNetworkInput(state, buffer.data(), count, events);
      ++steps;
      for (const auto& e : events.List()) {
        const auto bytes = events.Bytes(e);
        if (e.kind == TelnetEvents::Kind::kReply) {
          Send(bytes);
        } else {
          subnegotiations.emplace_back(bytes.begin(), bytes.end());
        }
      }
    } while (more && steps < 1000);
    EXPECT_FALSE(more);
    const auto d = events.Data();
    if (!d.empty()) {
      data.insert(data.end(), d.begin(), d.end());
      ++dataCalls;
    }
  }
  bool Dropped() const { return events.DroppedSubnegotiation(); }
  Bytes Rest() const { return Bytes(buffer.begin(), buffer.begin() + count); }
};

struct ParseCase {
  const char* name;
  std::vector<Bytes> reads;
  Bytes sent;        // everything sent to the client
  Bytes data;        // data bytes handed on
  std::vector<Bytes> subnegotiations;
  Bytes rest;        // left in the input buffer
  int comPortOption, negotiationFinished, telnetClient;
};

const Bytes kSbBaud = B({255, 250, 44, 1, 0, 0, 0x25, 0x80, 255, 240});

const ParseCase kParseCases[] = {
    {"PlainData", {S("AT\r")}, {}, S("AT\r"), {}, {}, 0, 0, 0},
    {"CrNulAndLfPassUnchanged", {B({'a', 13, 0, 10, 13, 10})}, {}, B({'a', 13, 0, 10, 13, 10}),
     {}, {}, 0, 0, 0},
    {"DoubledIacIsOneDataByte", {B({'x', 255, 255, 'y'})}, {}, B({'x', 255, 'y'}), {}, {}, 0, 0, 0},
    {"CommandSplitAcrossReads", {B({'a', 255, 251}), B({44, 'b'})}, {}, S("ab"), {}, {}, 1, 1, 1},
    {"CommandWaitsForItsOption", {B({255, 251})}, {}, {}, {}, B({255, 251}), 0, 0, 0},
    {"SubnegotiationSplitAcrossReads",
     {B({255, 250, 44, 1, 0, 0}), B({0x25, 0x80, 255}), B({240, 'z'})}, {}, S("z"), {kSbBaud},
     {}, 1, 1, 0},
    {"SubnegotiationKeepsDoubledIac",
     {B({255, 250, 44, 11, 255, 255, 255, 240})}, {}, {}, {B({255, 250, 44, 11, 255, 255, 255, 240})},
     {}, 1, 1, 0},
    // 255 255 240 inside the value is a data 255 followed by 240, not the end.
    {"DoubledIacBeforeSeIsNotTheEnd",
     {B({255, 250, 44, 1, 0, 0, 255, 255, 240}), B({255, 240, 'k'})}, {}, S("k"),
     {B({255, 250, 44, 1, 0, 0, 255, 255, 240, 255, 240})}, {}, 1, 1, 0},
    {"ComPortSubnegotiationBeforeAnswerIsAgreement", {kSbBaud}, {}, {}, {kSbBaud}, {}, 1, 1, 0},
    {"ComPortSubnegotiationAfterRefusal", {B({255, 252, 44}), kSbBaud}, {}, {}, {kSbBaud}, {}, 0, 1,
     1},
    {"OtherSubnegotiationIgnored", {B({255, 250, 24, 0, 'v', 't', 255, 240, 'q'})}, {}, S("q"), {},
     {}, 0, 0, 0},
    {"NopVanishes", {B({'a', 255, 241, 'b'})}, {}, S("ab"), {}, {}, 0, 0, 0},
    {"LoneSeAndAytIgnored", {B({255, 240, 'a', 255, 246})}, {}, S("a"), {}, {}, 0, 0, 0},
    {"FinalLoneIacWaits", {B({'a', 255})}, {}, S("a"), {}, B({255}), 0, 0, 0},
    {"FinalLoneIacCompletedLater", {B({'a', 255}), B({255, 'b'})}, {}, B({'a', 255, 'b'}), {}, {},
     0, 0, 0},
    {"DoEchoTwiceRefusedOnce", {B({255, 253, 1}), B({255, 253, 1})}, B({255, 252, 1}), {}, {}, {},
     0, 0, 1},
    // The WONT ends detection before it reaches the ECHO row.
    {"WillEchoRefusedOnce", {B({255, 251, 1, 255, 252, 1})}, B({255, 254, 1}), {}, {}, {}, 0, 1, 1},
    {"WillTerminalTypeGetsDont", {B({255, 251, 24})}, B({255, 254, 24}), {}, {}, {}, 0, 0, 1},
    {"DoTerminalTypeGetsWont", {B({255, 253, 24})}, B({255, 252, 24}), {}, {}, {}, 0, 0, 1},
    // Unasked, as C-Kermit opens: refused, or the client stalls waiting for the answer.
    {"WillAuthenticationUnaskedGetsDont", {B({255, 251, 37})}, B({255, 254, 37}), {}, {}, {}, 0, 0, 1},
    {"DoAuthenticationGetsWont", {B({255, 253, 37})}, B({255, 252, 37}), {}, {}, {}, 0, 0, 1},
    {"WontComPortFinishesDetection", {B({255, 252, 44})}, {}, {}, {}, {}, 0, 1, 1},
    {"AnyWontFinishesDetection", {B({255, 252, 24})}, {}, {}, {}, {}, 0, 1, 1},
    {"OfferAnswersAreNotAnswered",
     {B({255, 251, 44, 255, 253, 44, 255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3})}, {}, {},
     {}, {}, 1, 1, 1},
    {"WontComPortAfterAgreement", {B({255, 251, 44}), B({255, 252, 44})}, {}, {}, {}, {}, 0, 1, 1},
    {"DontComPortAfterDetectionIgnored", {B({255, 253, 44, 255, 254, 44})}, {}, {}, {}, {}, 1, 1, 1},
    {"DontComPortDuringDetection", {B({255, 254, 44})}, {}, {}, {}, {}, 0, 1, 1},
    {"WontBinaryAfterWillBinary", {B({255, 251, 44, 255, 251, 0, 255, 252, 0, 255, 252, 0})},
     B({255, 254, 0}), {}, {}, {}, 1, 1, 1},
    {"WontOtherAfterDetectionGetsDont", {B({255, 251, 44, 255, 252, 24})}, B({255, 254, 24}), {},
     {}, {}, 1, 1, 1},
    {"DontOtherGetsWont", {B({255, 254, 31})}, B({255, 252, 31}), {}, {}, {}, 0, 0, 1},
    {"CommandsBetweenData", {B({'a', 255, 251, 3, 'b', 255, 255, 255, 253, 200, 'c'})},
     B({255, 252, 200}), B({'a', 'b', 255, 'c'}), {}, {}, 0, 0, 1},
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, BytesInBytesOut) {
  const ParseCase& c = GetParam();
  Connection conn;
  for (const Bytes& read : c.reads) conn.Feed(read);
  EXPECT_EQ(conn.sent, c.sent);
  EXPECT_EQ(conn.data, c.data);
  EXPECT_EQ(conn.subnegotiations, c.subnegotiations);
  EXPECT_EQ(conn.Rest(), c.rest);
  EXPECT_EQ(conn.state.comPortOption, c.comPortOption);
  EXPECT_EQ(conn.state.negotiationFinished, uint32_t(c.negotiationFinished));
  EXPECT_EQ(conn.state.telnetClient, c.telnetClient);
  EXPECT_FALSE(conn.Dropped());
}

INSTANTIATE_TEST_SUITE_P(Telnet, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TelnetParse, DataGoesOnInOneRunAfterTheCommands) {
  Connection conn;
  conn.Feed(B({'a', 255, 241, 'b', 255, 251, 3, 'c'}));
  EXPECT_EQ(conn.dataCalls, 1);
  EXPECT_EQ(conn.data, S("abc"));
  // Only commands: no data.
  conn.Feed(B({255, 241}));
  EXPECT_EQ(conn.dataCalls, 1);
}

// A COM-port subnegotiation may open a port: the parse stops after it so that it
// is carried out before the commands that follow change the state; the data of
// all steps goes on once, at the end.
TEST(TelnetParse, ComPortSubnegotiationEndsAStep) {
  Connection conn;
  const Bytes sb = B({255, 250, 44, 248, 0, 255, 240});
  TelnetEvents& ev = conn.events;
  Bytes buffer = Cat({S("a"), sb, B({255, 252, 44, 'b', 255, 253, 24}), sb, S("c")});
  uint32_t count = uint32_t(buffer.size());
  ASSERT_TRUE(ParseNetworkInput(conn.state, buffer.data(), count, ev));
  ASSERT_EQ(ev.List().size(), 1u);
  EXPECT_EQ(ev.List()[0].kind, TelnetEvents::Kind::kComPort);
  EXPECT_EQ(conn.state.comPortOption, 1);  // not yet cleared by the WONT after it
  EXPECT_EQ(count, buffer.size());
  ASSERT_TRUE(ParseNetworkInput(conn.state, buffer.data(), count, ev));
  ASSERT_EQ(ev.List().size(), 2u);
  EXPECT_EQ(ev.List()[0].kind, TelnetEvents::Kind::kReply);
  EXPECT_EQ(Bytes(ev.Bytes(ev.List()[0]).begin(), ev.Bytes(ev.List()[0]).end()), B({255, 252, 24}));
  EXPECT_EQ(ev.List()[1].kind, TelnetEvents::Kind::kComPort);
  EXPECT_EQ(conn.state.comPortOption, 0);
  EXPECT_FALSE(ParseNetworkInput(conn.state, buffer.data(), count, ev));
  EXPECT_TRUE(ev.List().empty());
  EXPECT_EQ(Bytes(ev.Data().begin(), ev.Data().end()), S("abc"));
  EXPECT_EQ(count, 0u);
  // A subnegotiation that ends the input needs no further step.
  buffer = Cat({S("d"), sb});
  count = uint32_t(buffer.size());
  EXPECT_FALSE(ParseNetworkInput(conn.state, buffer.data(), count, ev));
  EXPECT_EQ(ev.List().size(), 1u);
  EXPECT_EQ(Bytes(ev.Data().begin(), ev.Data().end()), S("d"));
}

TEST(TelnetOffer, EighteenBytes) {
  const auto offer = TelnetOffer();
  EXPECT_EQ(Bytes(offer.begin(), offer.end()),
            B({255, 253, 44, 255, 251, 44, 255, 253, 0, 255, 251, 0, 255, 253, 3, 255, 251, 3}));
}

TEST(TelnetAuthentication, RequestMarksTheState) {
  TelnetState state;
  const auto request = AuthenticationRequest(state);
  EXPECT_EQ(Bytes(request.begin(), request.end()), B({255, 253, 37}));
  EXPECT_EQ(state.authRequested.load(), 1);
  state.Reset();
  EXPECT_EQ(state.authRequested.load(), 0);
}

TEST(TelnetOffer, RawClientGetsWipeBytesAfterAllReads) {
  Connection conn;
  int reads = 0;
  // Answers BINARY and SGA only: not enough to end the wait early.
  const bool raw = DetectTelnetClient(conn.state, [&] {
    if (++reads == 1) conn.Feed(B({255, 251, 0, 255, 251, 3}));
    return 1;
  });
  EXPECT_TRUE(raw);
  EXPECT_EQ(reads, kTelnetDetectReads);
  EXPECT_TRUE(conn.sent.empty());
  const auto wipe = WipeBytes();
  EXPECT_EQ(Bytes(wipe.begin(), wipe.end()), Cat({Bytes(16, 8), Bytes(16, ' '), Bytes(16, 8)}));
  EXPECT_EQ(conn.state.comPortOption, 0);
  EXPECT_EQ(conn.state.negotiationFinished, 1u);
  // A later data 255 starts a command: 255 'A' is a two-byte command.
  conn.Feed(B({255, 'A', 'B'}));
  EXPECT_EQ(conn.data, S("B"));
  // Detection is over: a second end does nothing.
  EXPECT_FALSE(FinishTelnetDetection(conn.state));
}

TEST(TelnetOffer, AnswerEndsDetectionWithoutWipe) {
  for (const Bytes& answer : {B({255, 252, 44}), B({255, 253, 44}), B({255, 251, 44})}) {
    Connection conn;
    int reads = 0;
    const bool raw = DetectTelnetClient(conn.state, [&] {
      conn.Feed(++reads == 2 ? answer : Bytes{});
      return 1;
    });
    EXPECT_FALSE(raw);
    EXPECT_EQ(reads, 2);
    EXPECT_TRUE(conn.sent.empty());
  }
}

TEST(TelnetOffer, ClientGoneEndsTheWait) {
  Connection conn;
  int reads = 0;
  EXPECT_TRUE(DetectTelnetClient(conn.state, [&] { return ++reads == 3 ? 0 : 1; }));
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(conn.state.negotiationFinished, 1u);
}

// After a login the server asks for AUTHENTICATION itself: the client's WILL is the
// answer and is not refused; a fresh connection refuses it again.
TEST(TelnetAuthentication, WillAnsweringOurDoIsNotRefused) {
  Connection conn;
  conn.Send(AuthenticationRequest(conn.state));
  EXPECT_EQ(conn.sent, B({255, 253, 37}));
  EXPECT_EQ(conn.state.authRequested, 1);
  conn.Feed(B({255, 251, 37}));
  EXPECT_EQ(conn.sent, B({255, 253, 37}));
  conn.state.Reset();
  EXPECT_EQ(conn.state.authRequested, 0);
  conn.Feed(B({255, 251, 37}));
  EXPECT_EQ(conn.sent, B({255, 253, 37, 255, 254, 37}));
}

TEST(TelnetEscape, IacDoubledOthersUntouched) {
  const Bytes in = B({0, 255, 'a', 255, 255, 254});
  const auto out = EscapeIac(in.data(), in.size());
  EXPECT_EQ(out, B({0, 255, 255, 'a', 255, 255, 255, 255, 254}));
  EXPECT_GE(out.capacity(), in.size() * 2);
  EXPECT_TRUE(EscapeIac(nullptr, 0).empty());
}

// A subnegotiation that never ends must not stall the connection: once its
// bytes reach the full mark it is dropped, its tail skipped up to IAC SE, and
// what follows is parsed again.
TEST(TelnetParse, UnterminatedSubnegotiationIsBounded) {
  Connection conn;
  conn.Feed(B({'a', 255, 250, 44, 0}));
  int drops = 0;
  int reads = 0;
  const Bytes filler(kTelnetMaxRead, 'x');
  // The read step stops reading at the full mark; the parser must keep it below.
  for (; reads < 200 && drops == 0; ++reads) {
    ASSERT_LT(conn.count, kTelnetInputFullMark);
    conn.Feed(filler);
    if (conn.Dropped()) ++drops;
  }
  EXPECT_EQ(drops, 1);
  EXPECT_EQ(conn.count, 0u);
  EXPECT_EQ(conn.data, S("a"));
  // The rest of it, with a doubled IAC SE-lookalike and a lone IAC at a read's end.
  conn.Feed(B({'x', 255, 255, 240, 'y', 255}));
  EXPECT_FALSE(conn.Dropped());
  EXPECT_EQ(conn.Rest(), B({255}));
  conn.Feed(B({240, 'o', 'k', 255, 251, 24}));
  EXPECT_EQ(conn.data, S("aok"));
  EXPECT_TRUE(conn.subnegotiations.empty());
  EXPECT_EQ(conn.sent, B({255, 254, 24}));
  EXPECT_EQ(conn.count, 0u);
}

// The read that reaches the full mark ends with an IAC whose partner comes in the
// next read: the skip must pair them as they arrived.
TEST(TelnetParse, DroppedSubnegotiationKeepsAnIacSplitAtTheDrop) {
  struct Case {
    const char* name;
    Bytes next;  // the read after the drop
  };
  const Case cases[] = {
      {"SeOfTheEnd", B({240, 'o', 'k'})},
      {"SecondHalfOfADoubledIac", B({255, 240, 'z', 255, 240, 'o', 'k'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn;
    conn.Feed(B({'a', 255, 250, 44, 0}));
    Bytes read(kTelnetMaxRead, 'x');
    for (int reads = 0; reads < 200 && !conn.Dropped(); ++reads) {
      read.back() = conn.count + read.size() >= kTelnetInputFullMark ? 255 : 'x';
      conn.Feed(read);
    }
    ASSERT_TRUE(conn.Dropped());
    EXPECT_EQ(conn.Rest(), B({255}));
    conn.Feed(c.next);
    EXPECT_EQ(conn.data, S("aok"));
    EXPECT_TRUE(conn.sent.empty());
    EXPECT_EQ(conn.count, 0u);
  }
}

TEST(TelnetParse, LongCompleteSubnegotiationIsDelivered) {
  Connection conn;
  Bytes sb = B({255, 250, 44, 0});
  sb.resize(60000, 'n');
  sb.push_back(255);
  sb.push_back(240);
  for (size_t at = 0; at < sb.size(); at += kTelnetMaxRead) {
    conn.Feed(Bytes(sb.begin() + at, sb.begin() + std::min(sb.size(), at + kTelnetMaxRead)));
  }
  ASSERT_EQ(conn.subnegotiations.size(), 1u);
  EXPECT_EQ(conn.subnegotiations[0], sb);
  EXPECT_EQ(conn.count, 0u);
}

}  // namespace
}  // namespace quorin
