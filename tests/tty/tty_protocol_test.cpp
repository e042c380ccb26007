// QuorinTty's byte-level parts: the client side of Telnet and the COM-port option,
// the line settings a termios stands for, and its settings.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"
#include "tools/tty/line_settings.h"
#include "tools/tty/options.h"
#include "tools/tty/telnet_client.h"

namespace quorin {
namespace {

using Bytes = std::vector<uint8_t>;
using tty::ComPortMessage;
using tty::Decoded;
using tty::TelnetClient;

// Takes ints so that character literals and values above 127 can share one braced list without a
// narrowing error; each is then cut to its low eight bits.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(uint8_t(x));
  return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Six three-byte Telnet commands: DO (253) then WILL (251) for options 44, 0 and 3, each led by
// IAC (255).
const Bytes kOffer = B({255, 253, 44, 255, 251, 44, 255, 253, 0, 255, 251, 0, 255, 253, 3, 255, 251, 3});

// --- Telnet client --------------------------------------------------------------

struct FeedCase {
  // Doubles as the gtest name suffix, so it must be unique within the table and use only letters,
  // digits and underscores.
  const char* name;
  std::vector<Bytes> reads;  // fed one after the other, after the opening
  Bytes data;
  std::vector<std::pair<int, Bytes>> messages;
  // Replies to the reads alone; what Opening() returned is not part of it.
  Bytes replies;
};

class TelnetClientFeed : public ::testing::TestWithParam<FeedCase> {};

TEST_P(TelnetClientFeed, DecodesAsTheServerMeansIt) {
  const FeedCase& c = GetParam();
  TelnetClient client;
  // Opening() comes before the first Feed because the expected replies depend on what the client
  // has already offered. Its own bytes are dropped here and checked in OpeningAndRequests.
  client.Opening();
  Decoded all;
  // Results of all reads are joined before comparing, so a row states what the whole stream means
  // wherever it was cut. One client serves all reads, which lets a half-received command carry
  // over into the next Feed.
  for (const Bytes& r : c.reads) {
    Decoded d = client.Feed(r.data(), r.size());
    all.data.insert(all.data.end(), d.data.begin(), d.data.end());
    all.replies.insert(all.replies.end(), d.replies.begin(), d.replies.end());
    for (auto& m : d.messages) all.messages.push_back(m);
  }
  EXPECT_EQ(all.data, c.data);
  EXPECT_EQ(all.replies, c.replies);
  // Stops the test on a count mismatch, since the loop below indexes both lists by the expected
  // size.
  ASSERT_EQ(all.messages.size(), c.messages.size());
  for (size_t i = 0; i < c.messages.size(); ++i) {
    EXPECT_EQ(all.messages[i].code, c.messages[i].first) << i;
    EXPECT_EQ(all.messages[i].value, c.messages[i].second) << i;
  }
}

// Refusals pair up by direction: DO 24 gets WONT 24 (252) and WILL 24 gets DONT 24 (254). In the
// mask row, 255 255 yields one value byte of 255 and the following 255 240 ends the message, so
// pairs must be consumed left to right. DONT 0 withdraws the WILL 0 of the opening and gets one
// WONT 0; its repeat changes nothing and gets no reply, which keeps two peers from acknowledging
// each other forever.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelnetClientFeed,
    ::testing::Values(
        // Only the server's WILL 44 is new to us; the rest acknowledges our opening.
        FeedCase{"offer", {kOffer}, {}, {}, B({255, 253, 44})},
        FeedCase{"doubled_iac_is_data", {B({'a', 255, 255, 'b'})}, B({'a', 255, 'b'}), {}, {}},
        FeedCase{"command_split_across_reads", {B({'x', 255}), B({251}), B({44, 'y'})}, B({'x', 'y'}), {},
                 B({255, 253, 44})},
        FeedCase{"unknown_options_refused", {B({255, 253, 24, 255, 251, 24, 255, 253, 37})}, {}, {},
                 B({255, 252, 24, 255, 254, 24, 255, 252, 37})},
        FeedCase{"nop_disappears", {B({'a', 255, 241, 'b'})}, B({'a', 'b'}), {}, {}},
        FeedCase{"mask_answer_with_doubled_255", {B({255, 250, 44, 111, 255, 255, 255, 240})}, {},
                 {{111, B({255})}}, {}},
        FeedCase{"notice_split_across_reads",
                 {B({255, 250, 44, 247, 3, 0}), B({0, 0, 255}), B({240, 'z'})},
                 B({'z'}),
                 {{247, B({3, 0, 0, 0})}},
                 {}},
        FeedCase{"other_option_subnegotiation_ignored", {B({255, 250, 24, 1, 255, 240, 'k'})}, B({'k'}), {}, {}},
        FeedCase{"dont_binary_answered_once", {B({255, 254, 0, 255, 254, 0})}, {}, {}, B({255, 252, 0})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TelnetClient, OversizedSubnegotiationIsDroppedAndTheStreamGoesOn) {
  TelnetClient client;
  Bytes in = B({255, 250, 44, 100});
  // None of the filler bytes is 255, so the closing 255 240 is the first command inside the block.
  // The decoder has to keep looking for it while discarding the content, or "after" would be
  // swallowed too.
  in.insert(in.end(), 4000, 'x');
  in = Cat({in, B({255, 240}), Text("after")});
  Decoded d = client.Feed(in.data(), in.size());
  EXPECT_TRUE(d.messages.empty());
  EXPECT_EQ(d.data, Text("after"));
}

TEST(TelnetClient, MessagesKeepTheirPlaceInTheText) {
  TelnetClient client;
  Bytes in = Cat({Text("\r\nInvalid credentials\r\n"), B({255, 250, 44, 247, 3, 0, 0, 0, 255, 240}),
                  Text("\r\nlogin: ")});
  Decoded d = client.Feed(in.data(), in.size());
  ASSERT_EQ(d.messages.size(), 1u);
  // The offset counts decoded data bytes ahead of the message, not raw input bytes: here 2 + 19 +
  // 2 = 23. That lets a caller tell text that came before a notice from text that came after it,
  // although both arrive in one data buffer.
  EXPECT_EQ(d.messages[0].dataOffset, std::string("\r\nInvalid credentials\r\n").size());
  // This notice value has its low byte first, so 3 0 0 0 reads as 3. The speed in ComPortCommand32
  // goes the other way, high byte first.
  EXPECT_EQ(tty::LittleEndian32(d.messages[0].value), 3u);
}

TEST(TelnetClient, OpeningAndRequests) {
  TelnetClient client;
  // The opening offers WILL 44 but sends no DO 44, which is why a server's WILL 44 still needs a
  // reply in the feed cases, while its answers for options 0 and 3 do not.
  EXPECT_EQ(client.Opening(), B({255, 251, 44, 255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3}));
  Bytes pool = tty::PoolRequest(3, "Modems");
  Bytes expected = B({255, 250, 44, 248, 3, 'M', 'o', 'd', 'e', 'm', 's'});
  // The name field has a fixed width of 30 bytes: 6 for "Modems" and 24 zeros of padding. The
  // option parser's refusal of a 31-character pool name matches this width.
  expected.insert(expected.end(), 24, 0);
  expected.insert(expected.end(), {255, 240});
  EXPECT_EQ(pool, expected);
  // A speed with a 255 byte has it doubled on the wire.
  EXPECT_EQ(tty::ComPortCommand32(1, 0x0001C2FF), B({255, 250, 44, 1, 0, 1, 0xC2, 255, 255, 255, 240}));
  Bytes data;
  // The temporary vector lives until the end of the full expression, so its data pointer stays
  // valid during the call.
  tty::AppendEscaped(data, B({1, 255, 2}).data(), 3);
  EXPECT_EQ(data, B({1, 255, 255, 2}));
}

// --- line settings ------------------------------------------------------------

termios Termios(tcflag_t cflag, tcflag_t iflag = 0) {
  // Value-initialisation zeroes every field, so a case contains only the flags it names. The speed
  // is not stored here; it travels as a separate argument.
  termios t{};
  t.c_cflag = cflag;
  t.c_iflag = iflag;
  return t;
}

struct TermiosCase {
  const char* name;
  termios t;
  uint32_t speed;
  // Text such as "7E1", which overrides the data bits and parity found in the termios flags.
  const char* format;  // nullptr: none
  tty::LineSettings expected;
};

class FromTermiosCase : public ::testing::TestWithParam<TermiosCase> {};

TEST_P(FromTermiosCase, ReadsWhatThePtyKept) {
  const TermiosCase& c = GetParam();
  tty::LineSettings previous;
  // No row passes 19200 as its speed, so seeing it in a result proves that it was carried over
  // from the previous settings.
  previous.baud = 19200;
  // Text that fails to parse would also give an empty optional and look like a row without a
  // format, so rows must use valid formats.
  auto format = c.format ? tty::ParseDataFormat(c.format) : std::nullopt;
  EXPECT_EQ(tty::FromTermios(c.t, c.speed, format, previous), c.expected);
}

using P = tty::Parity;
using tty::InFlow;
using tty::OutFlow;
using tty::StopBits;
// IXON governs output and IXOFF input, so each can be set alone, whereas CRTSCTS sets both
// directions. Parity is read from PARODD and CMSPAR even without PARENB: PARODD alone is odd, both
// together are mark, CMSPAR alone is space. Even parity leaves no such trace once PARENB is gone,
// and plain CS8 reads as none; an explicit format can still state it. Speed 0 means hang up, so
// DTR drops while the baud rate stays at the previous 19200.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromTermiosCase,
    ::testing::Values(
        TermiosCase{"hardware_flow", Termios(CS8 | CRTSCTS), 2400, nullptr,
                    {2400, 8, P::kNone, StopBits::kOne, OutFlow::kHardware, InFlow::kHardware, true}},
        TermiosCase{"xon_out_only", Termios(CS8 | CSTOPB, IXON), 9600, nullptr,
                    {9600, 8, P::kNone, StopBits::kTwo, OutFlow::kXonXoff, InFlow::kNone, true}},
        TermiosCase{"xoff_in_only", Termios(CS8, IXOFF), 9600, nullptr,
                    {9600, 8, P::kNone, StopBits::kOne, OutFlow::kNone, InFlow::kXonXoff, true}},
        // What a pty leaves of odd, mark and space parity once it cleared PARENB.
        TermiosCase{"odd_left_by_pty", Termios(CS8 | PARODD), 9600, nullptr,
                    {9600, 8, P::kOdd, StopBits::kOne, OutFlow::kNone, InFlow::kNone, true}},
        TermiosCase{"mark_left_by_pty", Termios(CS8 | PARODD | CMSPAR), 9600, nullptr,
                    {9600, 8, P::kMark, StopBits::kOne, OutFlow::kNone, InFlow::kNone, true}},
        TermiosCase{"space_left_by_pty", Termios(CS8 | CMSPAR), 9600, nullptr,
                    {9600, 8, P::kSpace, StopBits::kOne, OutFlow::kNone, InFlow::kNone, true}},
        TermiosCase{"even_on_a_real_line", Termios(CS7 | PARENB), 9600, nullptr,
                    {9600, 7, P::kEven, StopBits::kOne, OutFlow::kNone, InFlow::kNone, true}},
        TermiosCase{"format_wins", Termios(CS8 | PARODD), 2400, "7E1",
                    {2400, 7, P::kEven, StopBits::kOne, OutFlow::kNone, InFlow::kNone, true}},
        TermiosCase{"speed_zero_drops_dtr_keeps_speed", Termios(CS8), 0, nullptr,
                    {19200, 8, P::kNone, StopBits::kOne, OutFlow::kNone, InFlow::kNone, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineSettings, CommandsCarryOnlyWhatChanged) {
  using tty::ComPortCommand;
  using tty::ComPortCommand32;
  tty::LineSettings a{2400, 8, P::kEven, StopBits::kOne, OutFlow::kHardware, InFlow::kHardware, true};
  // Without previous settings the full line format is sent in this order: speed, data bits,
  // parity, stop bits, outbound flow, inbound flow. DTR being up adds no command of its own.
  EXPECT_EQ(tty::CommandsFor(a, std::nullopt),
            Cat({ComPortCommand32(1, 2400), ComPortCommand(2, 8), ComPortCommand(3, 3), ComPortCommand(4, 1),
                 ComPortCommand(5, 3), ComPortCommand(5, 16)}));
  EXPECT_TRUE(tty::CommandsFor(a, a).empty());
  tty::LineSettings b = a;
  b.baud = 57600;
  EXPECT_EQ(tty::CommandsFor(b, a), ComPortCommand32(1, 57600));
  b = a;
  b.inFlow = InFlow::kXonXoff;
  // The two flow directions are sent as a pair, outbound first, even though only the inbound one
  // changed.
  EXPECT_EQ(tty::CommandsFor(b, a), Cat({ComPortCommand(5, 3), ComPortCommand(5, 15)}));
  b = a;
  b.dtr = false;
  EXPECT_EQ(tty::CommandsFor(b, a), ComPortCommand(5, 9));
  // The first argument is the wanted state and the second the last one sent, so swapping them
  // turns the drop of DTR (9) into a raise (8).
  EXPECT_EQ(tty::CommandsFor(a, b), ComPortCommand(5, 8));
}

TEST(LineSettings, RemoteAnswersDescribeTheLine) {
  tty::RemoteLine line;
  // Answer codes are the request codes plus 100. The speed arrives high byte first: 9 * 256 + 96 =
  // 2400. Code 105 comes twice because one code carries both flow directions, and the value tells
  // them apart.
  for (const ComPortMessage& m : std::vector<ComPortMessage>{{101, B({0, 0, 9, 96})},
                                                             {102, B({8})},
                                                             {103, B({3})},
                                                             {104, B({1})},
                                                             {105, B({3})},
                                                             {105, B({16})}}) {
    EXPECT_TRUE(tty::TakeAnswer(line, m)) << int(m.code);
  }
  EXPECT_FALSE(tty::TakeAnswer(line, {105, B({9})}));   // DTR answer: not the line format
  EXPECT_FALSE(tty::TakeAnswer(line, {247, B({0, 0, 0, 0})}));
  // Checked after the two refused messages, so it also shows that they left the description
  // unchanged.
  EXPECT_EQ(tty::Describe(line), "2400 baud, 8 data bits, even parity, 1 stop bit, RTS/CTS flow control");
}

TEST(LineSettings, DataFormats) {
  struct Case {
    const char* text;
    bool ok;
    int bits = 0;
    P parity = P::kNone;
  };
  // Parity letters are accepted in lower case, as "5s2" shows. The failing rows break one part
  // each: unknown parity, too many data bits, too many stop bits, and a missing stop bit count.
  for (const Case& c : {Case{"8N1", true, 8, P::kNone}, Case{"7E1", true, 7, P::kEven}, Case{"5s2", true, 5, P::kSpace},
                        Case{"8X1", false}, Case{"9N1", false}, Case{"8N3", false}, Case{"8N", false}}) {
    auto f = tty::ParseDataFormat(c.text);
    ASSERT_EQ(f.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(f->dataBits, c.bits) << c.text;
      EXPECT_EQ(f->parity, c.parity) << c.text;
    }
  }
}

// --- settings -------------------------------------------------------------------

TEST(TtyOptions, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // part of the error text, nullptr when it parses
  };
  const std::vector<std::string> base = {"--server", "srv:7000", "--link", "/dev/ttyQ0"};
  // Works on a copy of base, so rows cannot affect each other, and puts the extra arguments last.
  auto with = [&](std::vector<std::string> more) {
    auto a = base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // The base arguments lack a target, so a row must add a pool or a port to parse. The last row is
  // written out in full because base already contains a server.
  for (const Case& c : std::vector<Case>{
           {with({"--pool", "Modems"}), nullptr},
           {with({"--port", "COM3"}), nullptr},
           {with({"--pool", "Modems", "--tls", "--ca", "/x.pem"}), nullptr},
           {with({}), "no pool"},
           {with({"--pool", "Modems", "--password", "secret"}), "never taken"},
           {with({"--pool", "Modems", "--ca", "/x.pem"}), "need --tls"},
           {with({"--pool", "Modems", "--tls", "--ca", "/x.pem", "--insecure"}), "exclude"},
           {with({"--pool", "Modems", "--user", "u"}), "--password-file"},
           {with({"--port", "COM256"}), "bad value for port"},
           {with({"--pool", "Modems", "--format", "8Q1"}), "bad value for format"},
           {with({"--pool", std::string(31, 'p')}), "bad value for pool"},
           {{"--link", "/dev/ttyQ0", "--pool", "M"}, "no server"},
       }) {
    // Fresh options for each row, so a value parsed by one row cannot satisfy a check in the next.
    tty::Options o;
    std::string error;
    const bool ok = tty::ParseOptions(c.args, o, error);
    EXPECT_EQ(ok, c.error == nullptr) << c.args.back() << ": " << error;
    if (c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  tty::Options o;
  std::string error;
  ASSERT_TRUE(tty::ParseOptions(with({"--port", "com12", "--once"}), o, error)) << error;
  EXPECT_EQ(o.server.host, "srv");
  EXPECT_EQ(o.server.port, "7000");
  EXPECT_EQ(o.portNumber, 12);
  EXPECT_TRUE(o.once);
}

TEST(TtyOptions, ConfigFileMirrorsTheOptions) {
  testing::ScratchDir dir;
  const std::string conf = dir.path() + "/modem.conf";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before ParseOptions reads it. The text also covers a comment line and blanks around the equals
  // sign.
  std::ofstream(conf) << "# modem line\nserver = [::1]:6001\npool=Modems\nlink=/dev/ttyQ1\ntls=yes\n"
                         "ca=/etc/quorin/ca.pem\nuser=alice\npassword-file=/etc/quorin/tty/modem.pw\nformat=7E1\n";
  tty::Options o;
  std::string error;
  // The file is applied at the place where --config stands, so its pool=Modems is replaced by the
  // --pool that follows.
  ASSERT_TRUE(tty::ParseOptions({"--config", conf, "--pool", "Other"}, o, error)) << error;
  EXPECT_EQ(o.server.host, "::1");
  EXPECT_EQ(o.server.port, "6001");
  EXPECT_EQ(o.pool, "Other");  // later arguments win
  EXPECT_TRUE(o.tls.enabled);
  EXPECT_EQ(o.tls.caFile, "/etc/quorin/ca.pem");
  EXPECT_EQ(o.passwordFile, "/etc/quorin/tty/modem.pw");
  ASSERT_TRUE(o.format);
  EXPECT_EQ(o.format->dataBits, 7);

  // Opening the same path again truncates it, so nothing of the earlier text remains. The password
  // sits on the fourth line, which is where the ":4: " expected in the error comes from.
  std::ofstream(conf) << "server=h\npool=P\nlink=/dev/ttyQ1\npassword=secret\n";
  EXPECT_FALSE(tty::ParseOptions({"--config", conf}, o, error));
  EXPECT_NE(error.find(":4: "), std::string::npos) << error;
  EXPECT_EQ(error.find("secret"), std::string::npos) << "the password must not be echoed";
  std::ofstream(conf) << "server=h\nspeed=9600\n";
  EXPECT_FALSE(tty::ParseOptions({"--config", conf}, o, error));
  EXPECT_NE(error.find("unknown setting speed"), std::string::npos) << error;
}

TEST(TtyOptions, ServerAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host = "";
    const char* port = "";
  };
  // Port 6000 is filled in when none is given. Brackets separate an IPv6 address from its port; a
  // bare "::1" is taken whole as the host instead of being split at a colon. A colon with nothing
  // after it is an error, not a request for the default port.
  for (const Case& c : {Case{"modems.example.net", true, "modems.example.net", "6000"},
                        Case{"10.0.0.5:7001", true, "10.0.0.5", "7001"}, Case{"[fe80::1]:6002", true, "fe80::1", "6002"},
                        Case{"::1", true, "::1", "6000"}, Case{"host:", false}, Case{"", false},
                        Case{"[::1", false}}) {
    tty::ServerAddress a;
    // Ends the test on a mismatch, so host and port are compared only after a successful parse.
    ASSERT_EQ(tty::ParseServerAddress(c.text, a), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a.host, c.host);
      EXPECT_EQ(a.port, c.port);
    }
  }
}

}  // namespace
}  // namespace quorin
