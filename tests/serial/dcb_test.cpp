/*
 * Pins down how a port record converts to a Dcb and back, what an open imposes on the previous
 * settings, and the times computed from them. Conversions run from record to Dcb to record, so
 * whatever the Dcb cannot hold shows as a difference; the timing tests fill a zeroed Dcb directly.
 * Stop bits are codes: 0 for one, 1 for one and a half, 2 for two.
 */
#include "server/serial/dcb.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

// The DTR and RTS controls hold one state each, so competing flags are settled: disable beats
// handshake, and with no flag, or RTS toggle alone, the line is enabled. Disable plus handshake
// thus comes back as disable only. kPfBinary comes back even from 0.
TEST(DcbTest, FlagsConvertBothWays) {
  struct Case {
    uint32_t flags;
    uint8_t dtr, rts;
    uint32_t back;  // flags after the round trip
  } cases[] = {
      {0, Dcb::kDtrEnable, Dcb::kRtsEnable, kPfBinary | kPfDtrEnable | kPfRtsEnable},
      {kPfRtsDisable | kPfRtsHandshake, Dcb::kDtrEnable, Dcb::kRtsDisable,
       kPfBinary | kPfDtrEnable | kPfRtsDisable},
      {kPfRtsHandshake, Dcb::kDtrEnable, Dcb::kRtsHandshake,
       kPfBinary | kPfDtrEnable | kPfRtsHandshake},
      {kPfRtsToggle, Dcb::kDtrEnable, Dcb::kRtsEnable, kPfBinary | kPfDtrEnable | kPfRtsEnable},
      {kPfDtrDisable | kPfDtrHandshake, Dcb::kDtrDisable, Dcb::kRtsEnable,
       kPfBinary | kPfDtrDisable | kPfRtsEnable},
      {kPfDtrHandshake, Dcb::kDtrHandshake, Dcb::kRtsEnable,
       kPfBinary | kPfDtrHandshake | kPfRtsEnable},
      {kPfParity | kPfOutxCts | kPfOutxDsr | kPfOutX | kPfInX | kPfErrorChar | kPfNull |
           kPfDsrSensitivity | kPfTxContinueOnXoff | kPfAbortOnError,
       Dcb::kDtrEnable, Dcb::kRtsEnable,
       kPfBinary | kPfParity | kPfOutxCts | kPfOutxDsr | kPfOutX | kPfInX | kPfErrorChar |
           kPfNull | kPfDsrSensitivity | kPfTxContinueOnXoff | kPfAbortOnError | kPfDtrEnable |
           kPfRtsEnable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    PortSettings s{};
    s.flags = c.flags;
    Dcb d = DcbFromPortSettings(s);
    EXPECT_TRUE(d.fBinary);
    EXPECT_EQ(d.fDtrControl, c.dtr);
    EXPECT_EQ(d.fRtsControl, c.rts);
    EXPECT_EQ(PortSettingsFromDcb(d).flags, c.back);
  }
}

TEST(DcbTest, RecordFieldsCopyAndXonXoffClash) {
  PortSettings s{};
  s.baud = 19200;
  // The Dcb keeps 16 bits of each limit: 0x12345 becomes 0x2345 and 0x10002 becomes 2.
  s.xonLimit = 0x12345;
  s.xoffLimit = 0x10002;
  s.byteSize = 7;
  s.parity = 3;
  s.stopBits = 1;
  s.xonChar = 17;
  s.xoffChar = 19;
  s.errorChar = '?';
  s.eofChar = 26;
  s.evtChar = '\n';
  Dcb d = DcbFromPortSettings(s);
  EXPECT_EQ(d.xonLim, 0x2345);
  EXPECT_EQ(d.xoffLim, 0x0002);
  PortSettings back = PortSettingsFromDcb(d);
  EXPECT_EQ(back.length, sizeof(PortSettings));
  EXPECT_EQ(back.baud, 19200u);
  EXPECT_EQ(back.xonLimit, 0x2345u);
  EXPECT_EQ(back.byteSize, 7);
  EXPECT_EQ(back.parity, 3);
  EXPECT_EQ(back.stopBits, 1);
  EXPECT_EQ(back.xonChar, 17);
  EXPECT_EQ(back.xoffChar, 19);
  EXPECT_EQ(back.errorChar, '?');
  EXPECT_EQ(back.eofChar, 26);
  EXPECT_EQ(back.evtChar, '\n');

  // Equal XON and XOFF characters could not be told apart, so both are cleared.
  s.xoffChar = 17;
  d = DcbFromPortSettings(s);
  EXPECT_EQ(d.xonChar, 0);
  EXPECT_EQ(d.xoffChar, 0);
}

TEST(DcbTest, OpeningSetKeepsOnlyParityCheckAndErrorChar) {
  // Flags and values unlike the opening ones, so whatever survives was kept by OpeningDcb.
  Dcb previous = DcbFromPortSettings(PortSettings{0, 115200, 0xFFFFFF, 1, 2, 7, 2, 2, 1, 2, 3, 4, 5});
  Dcb d = OpeningDcb(previous);
  PortSettings s = PortSettingsFromDcb(d);
  EXPECT_EQ(s.flags, kPfBinary | kPfParity | kPfErrorChar | kPfOutxCts | kPfDtrEnable |
                         kPfTxContinueOnXoff | kPfRtsEnable);
  EXPECT_EQ(s.baud, 9600u);
  EXPECT_EQ(s.byteSize, 8);
  EXPECT_EQ(s.parity, 0);
  EXPECT_EQ(s.stopBits, 0);
  EXPECT_EQ(s.xonChar, 17);
  EXPECT_EQ(s.xoffChar, 19);
  EXPECT_EQ(s.errorChar, 0);
  EXPECT_EQ(s.eofChar, 0);
  EXPECT_EQ(s.evtChar, 0);
  EXPECT_EQ(s.xonLimit, 1024u);
  EXPECT_EQ(s.xoffLimit, 1024u);
  // A zeroed Dcb yields neither flag, so the two are carried over and not forced on.
  EXPECT_EQ(PortSettingsFromDcb(OpeningDcb(Dcb{})).flags & (kPfParity | kPfErrorChar), 0u);
}

TEST(DcbTest, CharacterTime) {
  // The times match several characters, rounded down: 8N1 at 9600 gives nine of 10 bits, 90000 /
  // 9600 = 9.375, so 9; 5 data bits at 300 give fourteen of 7 bits, 98000 / 300, so 326. At 115200
  // the result rounds to 0. Settings out of range give 0 as well: 100 baud would otherwise come to
  // 900.
  struct Case {
    uint32_t baud;
    uint8_t bits, stop;
    uint32_t ms;
  } cases[] = {
      {9600, 8, 0, 9},    {9600, 8, 1, 9},     {9600, 8, 2, 10},  {9600, 7, 0, 9},
      {110, 8, 0, 818},   {300, 5, 0, 326},    {1200, 6, 2, 90},  {300, 4, 1, 390},
      {115200, 8, 0, 0},  {230400, 8, 0, 0},   {100, 8, 0, 0},    {230401, 8, 0, 0},
      {9600, 3, 0, 0},    {9600, 9, 0, 0},     {9600, 8, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.baud << " " << int(c.bits) << " " << int(c.stop));
    Dcb d{};
    d.baudRate = c.baud;
    d.byteSize = c.bits;
    d.stopBits = c.stop;
    EXPECT_EQ(CharacterTimeMs(d), c.ms);
  }
}

// 3.5 characters on the wire, never below the floor nor above the line's own pause;
// a line that never goes quiet waits as long as the longest frame takes, at least 100 ms.
TEST(DcbTest, FrameGapAndHold) {
  struct Case {
    uint32_t baud;
    uint8_t bits, parity, stop;
    int64_t gapUs, holdMs;
  } cases[] = {
      {1200, 8, 2, 0, 32084, 2379},  // 11 bits a character (Modbus RTU 8E1)
      {1200, 8, 0, 0, 29167, 2163},  // 8N1: 10 bits
      {9600, 8, 0, 2, 4011, 298},    // 8N2: 11 bits
      {9600, 7, 1, 1, 3829, 284},    // 7O1.5: 10.5 bits
      {19200, 8, 2, 0, 2006, 149},
      {38400, 8, 2, 0, 1750, 100},   // the floor; the least hold
      {115200, 8, 0, 0, 1750, 100},
      {50, 8, 0, 0, 4000, 51204},    // outside the rule's range: its 4 ms
      {0, 8, 0, 0, 4000, 100},
      {9600, 9, 0, 0, 4000, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.baud << " " << int(c.bits) << " " << int(c.parity)
                                      << " " << int(c.stop));
    Dcb d{};
    d.baudRate = c.baud;
    d.byteSize = c.bits;
    d.parity = c.parity;
    d.stopBits = c.stop;
    // Rounded up: at 1200 8E1, 3.5 characters of 11 bits are 38.5 bits, 32083.3 us, so 32084.
    EXPECT_EQ(FrameGap(d).count(), c.gapUs);
    // 256 characters plus the gap, rounded up: 2816 bits at 1200 take 2346.7 ms, and 32.1 more
    // give 2379.
    EXPECT_EQ(FrameHold(d).count(), c.holdMs);
  }
}

}  // namespace
}  // namespace quorin
