/*
 * Checks how INI-style text is parsed, looked up, and changed on disk. Reading tests parse text
 * held in memory and compare single lookups with the expected string or number. Writing tests work
 * in a scratch folder: they put a starting file there, apply one change, then compare the whole
 * file byte by byte, so damage to unrelated lines shows up as well. The larger suites are tables
 * of cases, each run as its own test named from the case's description. The last tests cover
 * refused input, file mode, a missing folder and symbolic links.
 */
#include "common/config/profile.h"

#include <cctype>
#include <climits>
#include <filesystem>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/scratch_folder.h"

namespace quorin {
namespace {

using testing::ReadText;
using testing::TempFolders;
using testing::WriteText;

struct ReadCase {
  const char* what;
  const char* text;
  const char* section;
  const char* key;
  // Counts the terminating null, so at most bufSize - 1 characters come back: 5 turns abcdefghij
  // into abcd. Both 1 and 0 give an empty string, and the default is cut by the same rule.
  size_t bufSize;
  const char* def;
  const char* want;
};

// Readable test names from each case's description ("cut to buffer" -> CutToBuffer).
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  // Characters other than letters and digits are dropped, because test names may not contain them;
  // the next kept character is capitalised. "change keeps the file's spelling" becomes
  // ChangeKeepsTheFileSSpelling. Two descriptions in one table that differ only in punctuation
  // would give the same name, and names within a suite must be unique.
  std::string name;
  bool upper = true;
  for (const char* p = info.param.what; *p; ++p) {
    // The cast matters: isalnum and toupper are undefined for negative values, which a plain char
    // can hold.
    if (std::isalnum(static_cast<unsigned char>(*p))) {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

class ProfileRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ProfileRead, GetString) {
  const ReadCase& c = GetParam();
  ProfileFile pf = ProfileFile::Parse(c.text);
  EXPECT_EQ(pf.GetString(c.section, c.key, c.bufSize, c.def), c.want) << c.what;
}

// Where names repeat, the first one wins and sections are not merged: with [P] followed by [p],
// key j in the second is not found and the default comes back. An empty value counts as present,
// so "Desc=" gives an empty string and not the default.
const ReadCase kReadCases[] = {
    {"names without regard to case", "[pool1]\nNAME=Modems\n", "POOL1", "name", 20, "", "Modems"},
    {"blanks around names and value", "  [ LOG ]  \n  Path   =  /var/log/q  \n", "LOG", "Path", 255, "",
     "/var/log/q"},
    {"key with spaces", "[LOG]\nEnable ASCII Logging = 0\n", "log", "enable ascii logging", 10, "",
     "0"},
    {"cut to buffer less one", "[P]\nDesc=abcdefghij\n", "P", "Desc", 5, "", "abcd"},
    {"buffer of one gives empty", "[P]\nDesc=abc\n", "P", "Desc", 1, "", ""},
    {"buffer of zero gives empty", "[P]\nDesc=abc\n", "P", "Desc", 0, "x", ""},
    {"missing key gives default", "[P]\nDesc=abc\n", "P", "Name", 20, "dflt", "dflt"},
    {"missing section gives default", "[P]\nDesc=abc\n", "Q", "Desc", 20, "dflt", "dflt"},
    {"default is cut too", "", "P", "Desc", 4, "default", "def"},
    {"default loses trailing blanks only", "", "P", "Desc", 20, " dflt  ", " dflt"},
    {"empty value is not missing", "[P]\nDesc=\n", "P", "Desc", 20, "dflt", ""},
    {"matching quotes removed", "[P]\nDesc=\"  spaced  \"\n", "P", "Desc", 20, "", "  spaced  "},
    {"single quote kept", "[P]\nDesc=\"half\n", "P", "Desc", 20, "", "\"half"},
    {"first of two keys counts", "[P]\nk=1\nK=2\n", "P", "k", 20, "", "1"},
    {"first of two sections counts", "[P]\nk=1\n[p]\nk=2\nj=3\n", "P", "j", 20, "none", "none"},
    {"comment line is no key", "[P]\n;k=1\nk=2\n", "P", ";k", 20, "none", "none"},
    {"line without equals is missing", "[P]\nlonely\n", "P", "lonely", 20, "none", "none"},
    {"value keeps later equals", "[P]\nk=a=b\n", "P", "k", 20, "", "a=b"},
    {"CRLF lines", "[P]\r\nk=v\r\nj=w\r\n", "P", "j", 20, "", "w"},
    {"old Mac lines", "[P]\rk=v\rj=w\r", "P", "j", 20, "", "w"},
    {"keys before any section belong nowhere", "k=v\n[P]\n", "P", "k", 20, "none", "none"},
    {"header without bracket is ignored", "[P]\n[Q\nk=v\n", "P", "k", 20, "", "v"},
    {"byte order mark skipped", "\xEF\xBB\xBF[P]\nk=v\n", "P", "k", 20, "", "v"},
    {"no line end at file end", "[P]\nk=v", "P", "k", 20, "", "v"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProfileRead, ::testing::ValuesIn(kReadCases), CaseName<ReadCase>);

struct IntCase {
  const char* line;  // nullptr: key absent
  int def;
  // The two integer rules part only at hexadecimal: for 0x10 this one stops at the x and gives 0,
  // while GetProfileInt gives 16.
  int server;        // GetInt
  int classic;       // GetProfileInt
};

TEST(ProfileInt, ServerAndClassicRules) {
  // A missing or empty value gives the default, but text without leading digits gives 0. Digits
  // are read up to the first other character, so " 42abc" is 42, and numbers beyond the range of
  // int stop at INT_MAX or INT_MIN instead of wrapping.
  const IntCase cases[] = {
      {nullptr, 30, 30, 30},
      {"Idle=", 30, 30, 30},
      {"Idle=0", 30, 0, 0},
      {"Idle= 42abc", 30, 42, 42},
      {"Idle=abc", 30, 0, 0},
      {"Idle=-5", 30, -5, -5},
      {"Idle=+7", 30, 7, 7},
      {"Idle=0x10", 30, 0, 16},
      {"Idle=16777215", 0, 16777215, 16777215},
      {"Idle=99999999999", 0, INT_MAX, INT_MAX},
      {"Idle=-99999999999", 0, INT_MIN, INT_MIN},
  };
  for (const IntCase& c : cases) {
    // The section header is written even when the key is absent, so that case tests a missing key
    // and not a missing section.
    std::string text = "[Pool1]\n";
    if (c.line) text += std::string(c.line) + "\n";
    ProfileFile pf = ProfileFile::Parse(text);
    const char* shown = c.line ? c.line : "(absent)";
    EXPECT_EQ(pf.GetInt("pool1", "IDLE", c.def), c.server) << shown;
    EXPECT_EQ(pf.GetProfileInt("pool1", "IDLE", c.def), c.classic) << shown;
  }
}

TEST(ProfileEntries, FileOrderAndSections) {
  ProfileFile pf = ProfileFile::Parse(
      "[SERIALCOMM]\n/dev/ttyUSB0 = COM3\n; note\n/dev/ttyS0=COM1\nnoequals\n[Other]\na=b\n");
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // Entries keep file order, not sorted order. The comment and the line without an equals sign are
  // skipped, and a=b is left out because it belongs to [Other].
  EXPECT_EQ(pf.Entries("serialcomm"), (Entries{{"/dev/ttyUSB0", "COM3"}, {"/dev/ttyS0", "COM1"}}));
  EXPECT_TRUE(pf.HasSection("OTHER"));
  EXPECT_FALSE(pf.HasSection("Missing"));
  EXPECT_TRUE(pf.Entries("Missing").empty());
}

TEST(ProfileLoad, MissingFileIsEmpty) {
  TempFolders dirs;
  // Loading a file that is not there yields an empty profile, so every lookup below falls back to
  // its default.
  ProfileFile pf = ProfileFile::Load(dirs.data() + "/none.ini");
  EXPECT_FALSE(pf.HasSection("TCPIP"));
  EXPECT_EQ(pf.GetInt("TCPIP", "IPPortNumber", 6000), 6000);
}

// ---- writing ----

struct WriteCase {
  const char* what;
  const char* before;  // nullptr: no file
  const char* section;
  // No key means the whole section is removed; a key without a value means that key is removed. An
  // empty value is different again: it is stored, as in "w=".
  std::optional<const char*> key;
  std::optional<const char*> value;
  const char* after;
};

// Mixes CRLF line ends, an indented comment, blanks around an equals sign, a line that is no key
// and an empty line, so that a rewrite which tidies anything it was not asked to change fails the
// comparison.
const char kSample[] =
    "; settings\r\n"
    "[A]\r\n"
    "x=1\r\n"
    "  ; note about y\r\n"
    "y = 2\r\n"
    "foreign line\r\n"
    "\r\n"
    "[B]\r\n"
    "z=3\r\n";

class ProfileWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ProfileWrite, KeepsEverythingElse) {
  const WriteCase& c = GetParam();
  TempFolders dirs;
  const std::string path = dirs.data() + "/t.ini";
  if (c.before) WriteText(path, c.before);
  std::optional<std::string_view> key, value;
  if (c.key) key = *c.key;
  if (c.value) value = *c.value;
  // Removing a key or section that does not exist also counts as success and must leave the text
  // as it was.
  ASSERT_TRUE(WriteProfileString(path, c.section, key, value)) << c.what;
  EXPECT_EQ(ReadText(path), c.after) << c.what;
  // Whatever was written reads back.
  if (c.key && c.value) {
    // The buffer of 256 is larger than any value in the table, so no cut can hide a difference.
    EXPECT_EQ(ProfileFile::Load(path).GetString(c.section, *c.key, 256), *c.value) << c.what;
  }
  // No temporary file is left behind.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dirs.data())) (void)e, ++files;
  // The conditional binds more loosely than ||, so the whole test picks between 1 and 0: one file
  // if there was one before or a value was set, otherwise none.
  EXPECT_EQ(files, c.before || (c.key && c.value) ? 1u : 0u) << c.what;
}

// A new key goes right after the section's last key, so new=7 lands between "y = 2" and the
// foreign line. A new section goes to the end after an empty line, except in an empty file. Added
// lines use the file's own line end, and \n when there is none to follow. A changed line loses the
// blanks around its equals sign but keeps the file's spelling of the key.
const WriteCase kWriteCases[] = {
    {"change a value", kSample, "A", "y", "5",
     "; settings\r\n[A]\r\nx=1\r\n  ; note about y\r\ny=5\r\nforeign line\r\n\r\n[B]\r\nz=3\r\n"},
    {"change keeps the file's spelling", kSample, "a", "X", "9",
     "; settings\r\n[A]\r\nx=9\r\n  ; note about y\r\ny = 2\r\nforeign line\r\n\r\n[B]\r\nz=3\r\n"},
    {"add a key after the last one", kSample, "A", "new", "7",
     "; settings\r\n[A]\r\nx=1\r\n  ; note about y\r\ny = 2\r\nnew=7\r\nforeign line\r\n\r\n[B]\r\n"
     "z=3\r\n"},
    {"add a key to the last section", kSample, "B", "w", "",
     "; settings\r\n[A]\r\nx=1\r\n  ; note about y\r\ny = 2\r\nforeign line\r\n\r\n[B]\r\nz=3\r\nw=\r\n"},
    {"add a section", kSample, "C", "k", "v",
     "; settings\r\n[A]\r\nx=1\r\n  ; note about y\r\ny = 2\r\nforeign line\r\n\r\n[B]\r\nz=3\r\n"
     "\r\n[C]\r\nk=v\r\n"},
    {"remove a key", kSample, "A", "x", std::nullopt,
     "; settings\r\n[A]\r\n  ; note about y\r\ny = 2\r\nforeign line\r\n\r\n[B]\r\nz=3\r\n"},
    {"remove a section", kSample, "A", std::nullopt, std::nullopt, "; settings\r\n[B]\r\nz=3\r\n"},
    {"remove the last section", kSample, "b", std::nullopt, std::nullopt,
     "; settings\r\n[A]\r\nx=1\r\n  ; note about y\r\ny = 2\r\nforeign line\r\n\r\n"},
    {"remove a missing key", kSample, "A", "nope", std::nullopt, kSample},
    {"remove a missing section", kSample, "Nope", std::nullopt, std::nullopt, kSample},
    {"add to a header-only section", "[A]\n[B]\n", "A", "k", "v", "[A]\nk=v\n[B]\n"},
    {"file without final line end", "[A]\nx=1", "A", "y", "2", "[A]\nx=1\ny=2\n"},
    {"new file", nullptr, "S", "k", "v", "[S]\nk=v\n"},
    {"empty file", "", "S", "k", "v", "[S]\nk=v\n"},
    {"key with spaces", "[LOG]\nPath=/x\n", "LOG", "Enable ASCII Logging", "0",
     "[LOG]\nPath=/x\nEnable ASCII Logging=0\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProfileWrite, ::testing::ValuesIn(kWriteCases), CaseName<WriteCase>);

TEST(ProfileWriteRefused, LineBreaksAndDelimitersCannotInjectLines) {
  TempFolders dirs;
  const std::string path = dirs.data() + "/t.ini";
  WriteText(path, kSample);
  // Each entry would change the file's structure if written as it stands: the first value would
  // add a [TCPIP] section, "k=x" would read back as key k, and "A]" would close the header early.
  // An empty section and a key of blanks only are refused too.
  struct Bad {
    const char* section;
    const char* key;
    const char* value;
  } bad[] = {
      {"A", "k", "v\n[TCPIP]\nIPPortNumber=1"},
      {"A", "k", "v\rw"},
      {"A", "k=x", "v"},
      {"A", "k\nj", "v"},
      {"A]", "k", "v"},
      {"A\n", "k", "v"},
      {"", "k", "v"},
      {"A", "  ", "v"},
  };
  for (const Bad& b : bad)
    EXPECT_FALSE(WriteProfileString(path, b.section, std::string_view(b.key),
                                    std::string_view(b.value)))
        << b.section << "/" << b.key;
  // One comparison after the loop is enough, since a write by any of the refused calls would still
  // show here.
  EXPECT_EQ(ReadText(path), kSample);
}

TEST(ProfileWriteFile, KeepsModeAndFailsCleanly) {
  TempFolders dirs;
  const std::string path = dirs.data() + "/t.ini";
  WriteText(path, "[A]\nx=1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(WriteProfileString(path, "A", std::string_view("x"), std::string_view("2")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions along with the set-id and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A folder that does not exist: failure, nothing created.
  EXPECT_FALSE(WriteProfileString(dirs.data() + "/no/such/t.ini", "A", std::string_view("x"),
                                  std::string_view("1")));
  // A symbolic link is replaced, never written through.
  const std::string target = dirs.root() + "/target.ini";
  WriteText(target, "[A]\nx=1\n");
  const std::string link = dirs.data() + "/link.ini";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WriteProfileString(link, "A", std::string_view("x"), std::string_view("2")));
  // The target still holding x=1 while the link's path holds x=2 shows that the two names no
  // longer lead to the same file.
  EXPECT_EQ(ReadText(target), "[A]\nx=1\n");
  EXPECT_EQ(ReadText(link), "[A]\nx=2\n");
}

}  // namespace
}  // namespace quorin
