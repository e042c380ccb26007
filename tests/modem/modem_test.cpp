#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/modem/modem.h"

// The case tables name only the pool switches that matter for each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorin {
namespace {

struct Options {
  bool noDialIn = false;
  bool blockDialOut = false;
  bool disabled = false;
  std::string rules = "*\n";
  std::vector<PhoneBookEntry> book;
  bool hasBook = false;
};

// Records what the watch asks of its connection.
class FakeHost : public ModemWatchHost {
 public:
  explicit FakeHost(Options o) : o_(std::move(o)) {}
  bool NoDialIn() override { return o_.noDialIn; }
  bool BlockDialOut() override { return o_.blockDialOut; }
  bool DialLoggingDisabled() override { return o_.disabled; }
  bool LoadPhoneBook(PhoneBook& out) override {
    out = o_.book;
    return o_.hasBook;
  }
  bool IsNumberAllowed(std::string_view number) override {
    checked.emplace_back(number);
    return RulesAllowNumber(o_.rules, number);
  }
  void LogEvent(std::string_view event, std::string_view phone, std::string_view comment) override {
    events.push_back(std::string(event) + "|" + std::string(phone) + "|" + std::string(comment));
  }
  void LogBlockedDial(std::string_view number) override { events.push_back("BLOCKED|" + std::string(number)); }
  void StartDialRecord(std::string_view phone) override { events.push_back("START|" + std::string(phone)); }
  void NoticeRefusal(uint32_t code) override { notices.push_back(code); }
  void WriteToModem(const uint8_t* b, size_t n) override {
    modem.append(reinterpret_cast<const char*>(b), n);
    ++writes;
    if (closeAfterWrites && writes >= closeAfterWrites) closing = true;
  }
  bool Closing() override { return closing; }

  Options o_;
  std::vector<std::string> events, checked;
  std::vector<uint32_t> notices;
  std::string modem;
  int writes = 0, closeAfterWrites = 0;
  bool closing = false;
};

std::string bs(size_t n) { return std::string(n, '\b'); }

struct CheckCase {
  const char* line;
  Options opts;
  bool allowed;
  std::vector<std::string> events;
};

TEST(CheckModemCommand, AnswersAndDialsFollowThePoolRules) {
  const Options plain;
  const Options noIn{.noDialIn = true};
  const Options block555{.blockDialOut = true, .rules = "555*\n"};
  const Options exact{.blockDialOut = true, .rules = "5551234\n"};
  const Options star{.blockDialOut = true, .rules = "5551234*\n"};
  const Options empty{.blockDialOut = true, .rules = ""};
  const Options off{.noDialIn = true, .blockDialOut = true, .disabled = true, .rules = ""};
  const CheckCase cases[] = {
      {"ATDT 555-1234", block555, true, {"START|5551234", "DIAL|5551234|"}},
      {"atdt5551234", exact, true, {"START|5551234", "DIAL|5551234|"}},
      {"ATDP5551234", exact, true, {"START|5551234", "DIAL|5551234|"}},
      {"ATD,555 12-34", exact, true, {"START|5551234", "DIAL|5551234|"}},
      {"ATDT5551234;", exact, false,
       {"BLOCK|5551234;|Phone Number Blocked", "BLOCKED|5551234;"}},
      {"ATDT5551234;", star, true, {"START|5551234;", "DIAL|5551234;|"}},
      {"ATDT5551234", empty, false, {"BLOCK|5551234|Phone Number Blocked", "BLOCKED|5551234"}},
      {"AT&D2", empty, true, {}},
      {"AT#CID=1", empty, true, {}},
      {"AT+FLID=\"X\"", empty, true, {}},
      {"AT+VCID=1", empty, true, {}},
      {"AT&D2DT5551234", empty, true, {}},
      {"ATI", empty, true, {}},
      {"no command here", empty, true, {}},
      {"ATDT12\b\b555-1234", block555, true, {"START|5551234", "DIAL|5551234|"}},
      {"\bATDT5551234", exact, true, {"START|5551234", "DIAL|5551234|"}},
      {"ATA", noIn, false, {"BLOCK||INCOMING (ATA)"}},
      {"at a", noIn, false, {"BLOCK||INCOMING (ATA)"}},
      {"ATA", plain, true, {}},
      {"AT+FCLASS=1", noIn, true, {}},
      {"AT&A1", noIn, true, {}},
      {"AT\\A1", noIn, true, {}},
      {"ATS0=0", noIn, true, {}},
      {"ATS0=00", noIn, true, {}},
      {"ATS0=2", noIn, false, {"BLOCK||INCOMING (ATS0=2)"}},
      {"ATS0=", noIn, false, {"BLOCK||INCOMING (ATS0=)"}},
      {"ATS0=2", plain, true, {}},
      {"ATA", off, true, {}},
      {"ATS0=1", off, true, {}},
      {"ATDT5551234", off, true, {}},
  };
  for (const CheckCase& c : cases) {
    FakeHost host(c.opts);
    ModemCheck r = CheckModemCommand(c.line, host);
    EXPECT_EQ(r.allowed, c.allowed) << c.line;
    EXPECT_EQ(r.replacement, "") << c.line;
    EXPECT_EQ(host.events, c.events) << c.line;
    std::vector<uint32_t> notices;
    if (!c.allowed) notices.push_back(c.opts.noDialIn && c.events[0].starts_with("BLOCK||") ? 1 : 2);
    EXPECT_EQ(host.notices, notices) << c.line;
  }
}

TEST(CheckModemCommand, LinesOverSixtyFourCharactersAreNotExamined) {
  Options o{.noDialIn = true, .blockDialOut = true, .rules = ""};
  std::string at64 = "ATDT" + std::string(60, '5');
  FakeHost a(o), b(o);
  EXPECT_FALSE(CheckModemCommand(at64, a).allowed);
  EXPECT_TRUE(CheckModemCommand(at64 + "5", b).allowed);
  EXPECT_TRUE(b.events.empty());
}

struct VirtualCase {
  const char* line;
  std::vector<PhoneBookEntry> book;
  bool disabled;
  size_t erase;
  std::string replacement;
  std::vector<std::string> events;
};

TEST(CheckModemCommand, VirtualNumbersAreReplaced) {
  const VirtualCase cases[] = {
      // The longest ID wins; the rest of the line follows the real number.
      {"ATDT1234", {{"12", "777"}, {"123", "5551000"}}, false, 4, "55510004",
       {"VPHONE|55510004|1234", "DIAL|55510004|", "START|55510004"}},
      // Same length: the earlier entry wins.
      {"ATDT12", {{"1", "A"}, {"2", "B"}}, false, 2, "A2", {"VPHONE|A2|12", "DIAL|A2|", "START|A2"}},
      {"ATDT100", {{"100", "9P5551234"}}, false, 3, "9,5551234",
       {"VPHONE|9,5551234|100", "DIAL|9,5551234|", "START|9,5551234"}},
      // Only the ID's part of the dial text is taken back; spaces stay as typed.
      {"AT DT 1 00;", {{"00", "42"}}, false, 3, "42;",
       {"VPHONE|1 42;|100;", "DIAL|1 42;|", "START|1 42;"}},
      {"atdp100", {{"100", "5551234"}}, false, 3, "5551234",
       {"VPHONE|5551234|100", "DIAL|5551234|", "START|5551234"}},
      // Logging off: still replaced, nothing recorded.
      {"ATDT100", {{"100", "5551234"}}, true, 3, "5551234", {}},
  };
  for (const VirtualCase& c : cases) {
    // Blocking rules are not applied to a replaced number.
    FakeHost host(Options{.blockDialOut = true, .disabled = c.disabled, .rules = "", .book = c.book,
                          .hasBook = true});
    ModemCheck r = CheckModemCommand(c.line, host);
    EXPECT_TRUE(r.allowed) << c.line;
    EXPECT_EQ(r.erase, c.erase) << c.line;
    EXPECT_EQ(r.replacement, c.replacement) << c.line;
    EXPECT_EQ(host.events, c.events) << c.line;
    EXPECT_TRUE(host.checked.empty()) << c.line;
  }
}

TEST(CheckModemCommand, NoVirtualMatchFallsBackToTheRules) {
  const char* lines[] = {"ATDT5551234", "AT&D2DT100", "ATDT100"};
  for (const char* line : lines) {
    // Lower-case IDs never match the upper-cased command; a missing book changes nothing.
    for (bool hasBook : {true, false}) {
      FakeHost host(Options{.blockDialOut = true, .rules = "5*\n", .book = {{"x100", "1"}, {"", "2"}},
                            .hasBook = hasBook});
      ModemCheck r = CheckModemCommand(line, host);
      EXPECT_EQ(r.replacement, "") << line;
      EXPECT_EQ(r.allowed, std::string(line) != "ATDT100") << line;
    }
  }
}

TEST(ModemCommandWatch, WhatTheModemReceives) {
  struct Case {
    std::vector<std::string> chunks;
    Options opts;
    std::string modem;
  };
  const Options block{.noDialIn = true, .blockDialOut = true, .rules = "555*\n"};
  const Options book{.book = {{"12", "777"}, {"123", "5551000"}}, .hasBook = true};
  const Case cases[] = {
      {{"ATDT5551234\r"}, block, "ATDT5551234\r"},
      {{"ATDT9\r\n"}, block, "ATDT9" + bs(5) + "\r\n"},
      {{"ATA\r"}, block, "ATA" + bs(3) + "\r"},
      // The terminator run takes every control byte after the line end along.
      {{"ATA\r\n\x1b\bATI\r"}, block, "ATA" + bs(3) + "\r\n\x1b\bATI\r"},
      // Lines arrive in pieces; the buffer keeps the start for the next call.
      {{"AT", "D", "T9", "\r"}, block, "ATDT9" + bs(5) + "\r"},
      {{"ATDT1234\r"}, book, "ATDT1234" + bs(4) + "55510004\r"},
      {{"ATDT99\r", "ATA\r"}, block, "ATDT99" + bs(6) + "\rATA" + bs(3) + "\r"},
      {{std::string(65, 'A') + "\r"}, block, std::string(65, 'A') + "\r"},
  };
  for (const Case& c : cases) {
    FakeHost host(c.opts);
    ModemCommandWatch watch;
    for (const std::string& chunk : c.chunks) {
      watch.Write(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), host);
    }
    EXPECT_EQ(host.modem, c.modem) << c.chunks[0];
    EXPECT_EQ(watch.Pending(), 0u);
  }
}

TEST(ModemCommandWatch, FullBufferStartsAgainAndClosingStops) {
  FakeHost host(Options{.blockDialOut = true, .rules = ""});
  ModemCommandWatch watch;
  std::string junk(kCommandLineBufferSize - 3, 'x');
  watch.Write(reinterpret_cast<const uint8_t*>(junk.data()), junk.size(), host);
  // Reaching the buffer size empties it, so this line is examined (and refused).
  const std::string line = "ATDT9\r";
  watch.Write(reinterpret_cast<const uint8_t*>(line.data()), line.size(), host);
  EXPECT_EQ(host.modem, junk + "ATDT9" + bs(5) + "\r");

  FakeHost closing(Options{});
  closing.closeAfterWrites = 1;
  ModemCommandWatch w2;
  const std::string two = "ATI\rATI\r";
  w2.Write(reinterpret_cast<const uint8_t*>(two.data()), two.size(), closing);
  EXPECT_EQ(closing.modem, "ATI");
}

}  // namespace
}  // namespace quorin
