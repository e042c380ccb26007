/*
 * Covers three pure functions that touch no files: the choice of run mode from the command line,
 * and the text of the systemd unit and of the autostart entry. The mode cases feed word lists to
 * ParseRunMode and compare one enum value. The quoting cases build both texts from one program
 * folder and look for a complete line in each, because the two file formats quote the same path
 * differently.
 */
#include "server/host/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/host/install.h"

namespace quorin {
namespace {

struct ModeCase {
  const char* name;
  std::vector<std::string_view> args;
  RunMode mode;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CommandLine, ChoosesMode) {
  EXPECT_EQ(ParseRunMode(GetParam().args), GetParam().mode);
}

// Ten words, with the flag as the last one that is still looked at. The list below has one word
// more, which pushes the flag out of reach and leaves Desktop.
const std::vector<std::string_view> kNineWordsThenService = {"a", "b", "c", "d", "e", "f",
                                                             "g", "h", "i", "-service"};
const std::vector<std::string_view> kTenWordsThenService = {"a", "b", "c", "d", "e", "f",
                                                            "g", "h", "i", "j", "-service"};

// The limit counts words after splitting at blanks, not arguments. In the last case the first
// argument alone gives ten words, a to j, so "-service" is the eleventh and is ignored.
INSTANTIATE_TEST_SUITE_P(
    Words, CommandLine,
    ::testing::Values(
        ModeCase{"Nothing", {}, RunMode::Desktop},
        ModeCase{"Service", {"-service"}, RunMode::Service},
        ModeCase{"Install", {"-instserv"}, RunMode::Install},
        ModeCase{"Uninstall", {"-deleteserv"}, RunMode::Uninstall},
        ModeCase{"FirstFlagWins", {"-instserv", "-service"}, RunMode::Install},
        ModeCase{"OtherWordsIgnored", {"x", "-deleteserv", "-instserv"}, RunMode::Uninstall},
        ModeCase{"CaseSensitive", {"-Service"}, RunMode::Desktop},
        ModeCase{"WholeWordOnly", {"-services", "--service", "service"}, RunMode::Desktop},
        ModeCase{"SplitAtSpaces", {"x  -instserv"}, RunMode::Install},
        ModeCase{"TenthWordCounts", kNineWordsThenService, RunMode::Service},
        ModeCase{"EleventhWordIgnored", kTenWordsThenService, RunMode::Desktop},
        ModeCase{"WordsCountedAfterSplit", {"a b c d e f g h i j", "-service"}, RunMode::Desktop}),
    [](const auto& info) { return std::string(info.param.name); });

// The element at index 0 holds a valid flag on purpose. If it were read as a word, the result
// would be Service instead of Install.
TEST(CommandLineArgv, ProgramNameIsNotAWord) {
  const char* argv[] = {"-service", "-instserv"};
  EXPECT_EQ(ParseRunMode(2, argv), RunMode::Install);
}

struct QuoteCase {
  const char* name;
  std::string folder;
  std::string execStart;  // the unit's ExecStart line
  std::string exec;       // the autostart entry's Exec line
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class ProgramPathQuoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ProgramPathQuoting, UnitAndAutostartKeepThePathWhole) {
  const QuoteCase& c = GetParam();
  std::string unit = ServiceUnitText(c.folder, "");
  // The line breaks on both sides make this a match of the whole line, so stray text before or
  // after the command fails too.
  EXPECT_NE(unit.find("\n" + c.execStart + "\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("Environment="), std::string::npos);
  std::string entry = AutostartEntryText(c.folder);
  EXPECT_NE(entry.find("\n" + c.exec + "\n"), std::string::npos) << entry;
}

// In the third case the unit doubles both signs and needs no quotes, while the desktop entry
// doubles only the percent sign, escapes the dollar with two backslashes and quotes the path.
INSTANTIATE_TEST_SUITE_P(
    Paths, ProgramPathQuoting,
    ::testing::Values(
        QuoteCase{"Plain", "/opt/QuorinSvc", "ExecStart=/opt/QuorinSvc/QuorinSvc -service",
                  "Exec=/opt/QuorinSvc/QuorinSvcMon -minimize"},
        QuoteCase{"Blank", "/opt/Quorin Svc", "ExecStart=\"/opt/Quorin Svc/QuorinSvc\" -service",
                  "Exec=\"/opt/Quorin Svc/QuorinSvcMon\" -minimize"},
        QuoteCase{"PercentAndDollar", "/opt/a%b$c",
                  "ExecStart=/opt/a%%b$$c/QuorinSvc -service",
                  "Exec=\"/opt/a%%b\\\\$c/QuorinSvcMon\" -minimize"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceUnit, DataFolderGoesToTheEnvironment) {
  // A blank in the data folder puts the quotes around the whole assignment, name included, not
  // just around the value.
  std::string unit = ServiceUnitText("/opt/QuorinSvc", "/srv/quorin data");
  EXPECT_NE(unit.find("\nEnvironment=\"QUORIN_DATA_DIR=/srv/quorin data\"\n"), std::string::npos)
      << unit;
}

}  // namespace
}  // namespace quorin
