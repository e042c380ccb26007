/*
 * Runs modem command lines through the parser, the pool policy, the phone book and the dial rules,
 * and checks the verdict, the records and the bytes that reach the modem. decide() handles one
 * finished line the way a connection does, asking for the book and the rules check when the
 * verdict needs them. carryOut() feeds raw chunks to a ModemCommandWatch, passes each finished
 * line to decide() and collects the modem's input. Text goes to the modem before its line is
 * judged, so a refusal or replacement is made by sending backspaces ahead of the line end.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/modem/modem.h"

// The case tables name only the pool switches that matter for each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorin {
namespace {

// The defaults block nothing, so a case names just the switches it turns on.
struct Options {
  bool noDialIn = false;
  bool blockDialOut = false;
  bool disabled = false;
  // Matches any number; an empty string would instead refuse each dial that is checked.
  std::string rules = "*\n";
  std::vector<PhoneBookEntry> book;
  // False hands over a null book, which is not the same as a book without entries.
  bool hasBook = false;
};

ModemPolicy policyOf(const Options& o) {
  return ModemPolicy{.noDialIn = o.noDialIn, .blockDialOut = o.blockDialOut, .dialLoggingDisabled = o.disabled};
}

// Flattens a record into one string so that whole event lists can be compared, order included. A
// refused dial gives two of them: "BLOCK|99|Phone Number Blocked" and "BLOCKED|99".
std::string text(const ModemRecord& r) {
  switch (r.kind) {
    case ModemRecord::Kind::kEvent:
      return r.event + "|" + r.phone + "|" + r.comment;
    case ModemRecord::Kind::kBlockedDial:
      return "BLOCKED|" + r.phone;
    case ModemRecord::Kind::kDialRecord:
      return "START|" + r.phone;
  }
  // Reached only by a kind without a case above; the "?" then shows up in the failed comparison.
  return "?";
}

// One line decided as the connection decides it: each lookup only when asked for.
struct Decided {
  ModemVerdict verdict;
  // The numbers handed to the rules check, which lets a test prove that no check was made.
  std::vector<std::string> events, checked;
  std::vector<uint32_t> notices;  // the server notice a refusal sends
  int bookLoads = 0;
};

// The order matters: the book comes first because a matching entry makes the rules check needless,
// and the verdict comes last because it takes both results. An answer that was not asked for stays
// null or nullopt.
Decided decide(const ModemCommand& command, const Options& o) {
  Decided d;
  const ModemPolicy policy = policyOf(o);
  const PhoneBook* book = nullptr;
  if (NeedsPhoneBook(command, policy)) {
    ++d.bookLoads;
    // Points into the caller's options, so it is valid just for this call.
    if (o.hasBook) book = &o.book;
  }
  std::optional<bool> allowed;
  if (NeedsRulesCheck(command, policy, book)) {
    // Dereferenced without a test, so NeedsRulesCheck must return true only for a command that has
    // a number.
    d.checked.push_back(*command.number);
    allowed = RulesAllowNumber(o.rules, *command.number);
  }
  d.verdict = DecideModemCommand(command, policy, book, allowed);
  for (const ModemRecord& r : d.verdict.records) d.events.push_back(text(r));
  if (d.verdict.action == ModemAction::kRefuseAnswer) d.notices.push_back(1);
  if (d.verdict.action == ModemAction::kRefuseDial) d.notices.push_back(2);
  return d;
}

Decided decide(std::string_view line, const Options& o) { return decide(ParseModemCommand(line), o); }

// What the modem receives when the connection carries out the watch's pieces: it stops
// once it is closing, checked after every piece (closeAfterWrites: pieces until then).
struct Carried {
  std::string modem;
  std::vector<std::string> events;
};

// Sends in the order typed text, backspaces and replacement, line end. The modem acts on a line
// when its end arrives, so the correction has to come before that. The watch keeps an unfinished
// line between calls, so the same watch must be passed for each chunk of a stream.
void carryOut(ModemCommandWatch& watch, std::string_view chunk, const Options& o, Carried& out,
              int closeAfterWrites = 0) {
  int writes = 0;
  auto send = [&](std::string_view piece) {
    out.modem += piece;
    // Returns false once the connection counts as closing. With closeAfterWrites at 0 the writes
    // are not counted and sending goes on; with 1 the first write is also the last.
    return !(closeAfterWrites && ++writes >= closeAfterWrites);
  };
  for (const ModemPiece& p : watch.Cut(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size())) {
    if (!p.text.empty() && !send(p.text)) return;
    // Without an end the line is still being typed: its text has been passed on, but there is
    // nothing to decide yet.
    if (p.end.empty()) return;
    if (p.command) {
      const Decided d = decide(*p.command, o);
      // Recorded before the correction is sent, so the events are kept even if the connection
      // closes during that write.
      out.events.insert(out.events.end(), d.events.begin(), d.events.end());
      const std::string undo = d.verdict.ModemBytes();
      if (!undo.empty() && !send(undo)) return;
    }
    if (!send(p.end)) return;
  }
}

std::string bs(size_t n) { return std::string(n, '\b'); }

// Events are listed in the order they are recorded; an empty list means the line left no trace.
struct CheckCase {
  const char* line;
  Options opts;
  bool allowed;
  std::vector<std::string> events;
};

// Spaces and hyphens drop out of the number and typed backspaces are applied, so
// "ATDT12\b\b555-1234" is checked as 5551234. A semicolon stays part of it, which is why the rule
// 5551234 refuses "ATDT5551234;" and 5551234* lets it through. The D in "AT&D2" and the A in
// "AT&A1" belong to other commands and count as neither dial nor answer.
TEST(DecideModemCommand, AnswersAndDialsFollowThePoolRules) {
  const Options plain;
  const Options noIn{.noDialIn = true};
  const Options block555{.blockDialOut = true, .rules = "555*\n"};
  const Options exact{.blockDialOut = true, .rules = "5551234\n"};
  const Options star{.blockDialOut = true, .rules = "5551234*\n"};
  const Options empty{.blockDialOut = true, .rules = ""};
  // Both blocks are on and no number is allowed, yet the disabled switch lets each line pass
  // unrecorded.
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
    const Decided d = decide(c.line, c.opts);
    EXPECT_EQ(!d.verdict.Refused(), c.allowed) << c.line;
    EXPECT_EQ(d.verdict.replacement, "") << c.line;
    EXPECT_EQ(d.events, c.events) << c.line;
    std::vector<uint32_t> notices;
    // A refused answer has no phone, so its first event starts with "BLOCK||"; a refused dial has
    // the number between the bars. Reading events[0] relies on each refused row listing at least
    // one event.
    if (!c.allowed) notices.push_back(c.opts.noDialIn && c.events[0].starts_with("BLOCK||") ? 1 : 2);
    EXPECT_EQ(d.notices, notices) << c.line;
    // A refusal takes back the whole line as typed; a pass touches nothing.
    EXPECT_EQ(d.verdict.ModemBytes(), bs(c.allowed ? 0 : std::string_view(c.line).size())) << c.line;
  }
}

TEST(DecideModemCommand, LinesOverSixtyFourCharactersAreNotExamined) {
  Options o{.noDialIn = true, .blockDialOut = true, .rules = ""};
  // Four letters and 60 digits make exactly 64 characters, the longest line still examined. One
  // more digit and the same dial passes with no record.
  std::string at64 = "ATDT" + std::string(60, '5');
  EXPECT_TRUE(decide(at64, o).verdict.Refused());
  const Decided b = decide(at64 + "5", o);
  EXPECT_FALSE(b.verdict.Refused());
  EXPECT_TRUE(b.events.empty());
}

// erase is how many typed characters the backspaces take back; replacement is what is sent after
// them.
struct VirtualCase {
  const char* line;
  std::vector<PhoneBookEntry> book;
  bool disabled;
  size_t erase;
  std::string replacement;
  std::vector<std::string> events;
};

// In the first row ID 123 beats 12, the unmatched 4 is appended to 5551000, and four backspaces
// remove "1234" before 55510004 goes out. An ID may also match further inside the number: 00 in "1
// 00;" leaves the 1 alone and takes back the three characters "00;". A P in the real number is
// sent as a comma. START comes last here, while a dial without replacement records it first.
TEST(DecideModemCommand, VirtualNumbersAreReplaced) {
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
    const Decided d = decide(c.line, Options{.blockDialOut = true, .disabled = c.disabled, .rules = "",
                                             .book = c.book, .hasBook = true});
    EXPECT_EQ(d.verdict.action, ModemAction::kRewrite) << c.line;
    EXPECT_EQ(d.verdict.erase, c.erase) << c.line;
    EXPECT_EQ(d.verdict.replacement, c.replacement) << c.line;
    EXPECT_EQ(d.events, c.events) << c.line;
    // The empty rules would refuse any number, so the rewrite depends on this check being skipped.
    EXPECT_TRUE(d.checked.empty()) << c.line;
  }
}

// The entry with an empty ID must match nothing, or it would put its 2 into any number dialled.
TEST(DecideModemCommand, NoVirtualMatchFallsBackToTheRules) {
  const char* lines[] = {"ATDT5551234", "AT&D2DT100", "ATDT100"};
  for (const char* line : lines) {
    // Lower-case IDs never match the upper-cased command; a missing book changes nothing.
    for (bool hasBook : {true, false}) {
      const Decided d = decide(line, Options{.blockDialOut = true, .rules = "5*\n",
                                             .book = {{"x100", "1"}, {"", "2"}}, .hasBook = hasBook});
      EXPECT_EQ(d.verdict.replacement, "") << line;
      // With the rule 5*, 5551234 passes and 100 is refused. "AT&D2DT100" holds no recognised
      // dial, so it passes although it ends in the same digits.
      EXPECT_EQ(!d.verdict.Refused(), std::string(line) != "ATDT100") << line;
    }
  }
}

// A dial asks for the book even when nothing is blocked, since a virtual number is replaced
// regardless of the switches. The rules are asked for when dial-out is blocked, logging is not
// disabled and the book has no match: "100" is checked in the last row, where the book is missing,
// but not in the row before it.
TEST(DecideModemCommand, LookupsAreAskedForOnlyWhenTheyDecide) {
  struct Case {
    const char* line;
    Options opts;
    int bookLoads;
    std::vector<std::string> checked;
  };
  const std::vector<PhoneBookEntry> book = {{"100", "5551234"}};
  const Case cases[] = {
      {"ATI", {.blockDialOut = true, .hasBook = true}, 0, {}},
      {"ATA", {.noDialIn = true, .blockDialOut = true, .hasBook = true}, 0, {}},
      // A refused answer is decided before the dial in the same line is looked at.
      {"ATADT5", {.noDialIn = true, .blockDialOut = true, .hasBook = true}, 0, {}},
      {"AT&D2", {.blockDialOut = true, .hasBook = true}, 0, {}},
      {"ATDT5", {}, 1, {}},
      {"ATDT5", {.blockDialOut = true}, 1, {"5"}},
      {"ATDT5", {.blockDialOut = true, .disabled = true}, 1, {}},
      {"ATDT100", {.blockDialOut = true, .book = book, .hasBook = true}, 1, {}},
      {"ATDT100", {.blockDialOut = true, .book = book}, 1, {"100"}},
  };
  for (const Case& c : cases) {
    const Decided d = decide(c.line, c.opts);
    EXPECT_EQ(d.bookLoads, c.bookLoads) << c.line;
    EXPECT_EQ(d.checked, c.checked) << c.line;
  }
  // A rules check that was due and not made refuses.
  const ModemPolicy block{.blockDialOut = true};
  // nullopt means no answer was obtained, and that must not count as permission.
  EXPECT_EQ(DecideModemCommand(ParseModemCommand("ATDT5"), block, nullptr, std::nullopt).action,
            ModemAction::kRefuseDial);
}

// The entry matches, so the blocking rules are skipped, but there is nothing to dial in its place.
// No backspaces are sent, and the modem keeps the 100 as typed.
TEST(DecideModemCommand, AnEmptyRealNumberIsRecordedButLeavesTheLineAlone) {
  const Decided d = decide("ATDT100", Options{.blockDialOut = true, .rules = "", .book = {{"100", ""}},
                                              .hasBook = true});
  EXPECT_EQ(d.verdict.action, ModemAction::kPass);
  EXPECT_EQ(d.verdict.ModemBytes(), "");
  EXPECT_EQ(d.events, (std::vector<std::string>{"VPHONE||100", "DIAL||", "START|"}));
  EXPECT_TRUE(d.checked.empty());
}

TEST(ModemCommandWatch, CutsAtLineEndsAndParsesShortLines) {
  ModemCommandWatch watch;
  // The run of A's is a separate string because a hex escape takes in as many hex digits as follow
  // it: "\x1bA" in one literal would be read as a single number.
  const std::string bytes = "ATDT 9\r\n\x1b" + std::string(65, 'A') + "\rATI";
  const std::vector<ModemPiece> pieces =
      watch.Cut(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Stops the test here if the count is off, since the checks below index the pieces.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].text, "ATDT 9");
  EXPECT_EQ(pieces[0].end, "\r\n\x1b");
  ASSERT_TRUE(pieces[0].command && pieces[0].command->number);
  EXPECT_EQ(*pieces[0].command->number, "9");
  // Counts the typed characters, the space included, because this many backspaces are needed to
  // take the line back.
  EXPECT_EQ(pieces[0].command->length, 6u);
  EXPECT_EQ(pieces[1].text, std::string(65, 'A'));
  EXPECT_EQ(pieces[1].end, "\r");
  EXPECT_FALSE(pieces[1].command);  // too long to examine
  EXPECT_EQ(pieces[2].text, "ATI");
  EXPECT_EQ(pieces[2].end, "");
  EXPECT_FALSE(pieces[2].command);
  // The three characters of "ATI" have been handed out as text, but they also stay in the buffer
  // to be examined once the line ends.
  EXPECT_EQ(watch.Pending(), 3u);
}

// Three lines in one chunk are judged one after the other: 5 is allowed, the answer is refused,
// and 99 is refused by the same rule.
TEST(ModemCommandWatch, RecordsFollowTheLinesInOrder) {
  Carried out;
  ModemCommandWatch watch;
  carryOut(watch, "ATDT5\rATA\rATDT99\r",
           Options{.noDialIn = true, .blockDialOut = true, .rules = "5\n"}, out);
  EXPECT_EQ(out.events, (std::vector<std::string>{"START|5", "DIAL|5|", "BLOCK||INCOMING (ATA)",
                                                  "BLOCK|99|Phone Number Blocked", "BLOCKED|99"}));
}

// A line split over chunks is still judged whole. For "AT", "D", "T9" the text goes out as it
// comes; at the "\r" the line ATDT9 is refused, and five backspaces reach back over what the
// earlier calls sent.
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
    Carried out;
    ModemCommandWatch watch;
    for (const std::string& chunk : c.chunks) carryOut(watch, chunk, c.opts, out);
    EXPECT_EQ(out.modem, c.modem) << c.chunks[0];
    // The line end has emptied the buffer, so nothing is carried into the next line.
    EXPECT_EQ(watch.Pending(), 0u);
  }
}

TEST(ModemCommandWatch, FullBufferStartsAgainAndClosingStops) {
  const Options block{.blockDialOut = true, .rules = ""};
  Carried out;
  ModemCommandWatch watch;
  // Three characters short of the limit, so the next chunk's five characters before its line end
  // take it over.
  std::string junk(kCommandLineBufferSize - 3, 'x');
  carryOut(watch, junk, block, out);
  // Reaching the buffer size empties it, so this line is examined (and refused).
  carryOut(watch, "ATDT9\r", block, out);
  // Five backspaces cover ATDT9 and nothing of the junk, which is no longer counted as part of the
  // line.
  EXPECT_EQ(out.modem, junk + "ATDT9" + bs(5) + "\r");

  Carried closing;
  ModemCommandWatch w2;
  // The limit of one write is reached with the first ATI, so neither its line end nor the second
  // line is sent.
  carryOut(w2, "ATI\rATI\r", Options{}, closing, 1);
  EXPECT_EQ(closing.modem, "ATI");
}

}  // namespace
}  // namespace quorin
