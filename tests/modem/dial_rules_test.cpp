#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/modem/modem.h"
#include "tests/support/scratch_folder.h"

namespace fs = std::filesystem;
namespace quorin {
namespace {

TEST(WildcardMatch, CoversTheWholeNumber) {
  struct Case {
    const char* pattern;
    const char* number;
    bool match;
  };
  const Case cases[] = {
      {"*", "", true},          {"*", "5551234", true},    {"", "", true},
      {"", "1", false},         {"555????", "5551234", true}, {"555????", "555123", false},
      {"555????", "55512345", false}, {"9*", "9", true},   {"9*", "912345", true},
      {"9*", "89", false},      {"1*2*3", "1x2y3", true},  {"1*2*3", "123", true},
      {"1*2*3", "1233x", false}, {"1*2*3", "12x33", true}, {"*3", "333", true},
      {"*?", "", false},        {"?*", "1", true},         {"5551234", "5551234;", false},
      {"5551234*", "5551234;", true}, {"abc", "ABC", false}, {"a*", "A1", false},
      {"*1*1*1*1*1*2", "1111111111111111111111111111", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.number), c.match) << c.pattern << " / " << c.number;
  }
}

TEST(RulesAllowNumber, ReadsTheFileAsLinesOfRules) {
  const std::string rule98 = "1" + std::string(97, '?');
  struct Case {
    std::string content;
    std::string number;
    bool allowed;
  };
  const Case cases[] = {
      {"*", "5551234", true},
      {"*\n", "5551234", true},
      {"", "5551234", false},
      {"\r\n\n\r", "5551234", false},
      {"9*\r\n555*\r\n", "5559", true},
      {"\t555*", "5551234", true},
      {"\r\n555*", "5551234", true},
      {"\xff\x01" "555*", "5551234", true},
      {"555* ", "5551234", false},
      {" 555*", "5551234", false},
      {"555*\r\n", "5551234", true},
      {"abc*", "ABC1", false},
      // A rule of 120 characters counts as its first 98.
      {rule98 + std::string(22, 'x'), "1" + std::string(97, '2'), true},
      {std::string(120, '1'), std::string(120, '1'), false},
      // Rules beyond the first 9998 bytes are never seen.
      {std::string(9990, '\n') + "12345678", "12345678", true},
      {std::string(9991, '\n') + "12345678", "12345678", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RulesAllowNumber(c.content, c.number), c.allowed) << c.content.substr(0, 40);
  }
}

class RulesFile : public ::testing::Test {
 protected:
  testing::ScratchDir scratch_{"quorin-rules"};
  const std::string& dir_ = scratch_.path();
};

TEST_F(RulesFile, MissingFileIsCreatedEmptyAndBlocks) {
  const std::string path = DialRulesPath(dir_, "Modems");
  EXPECT_EQ(path, dir_ + "/Modems_dialrules.txt");
  EXPECT_FALSE(IsNumberAllowed(path, "5551234"));
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  std::ofstream(path) << "555*\n";
  // Read afresh every time: the new rule applies at once.
  EXPECT_TRUE(IsNumberAllowed(path, "5551234"));
}

TEST_F(RulesFile, FileThatCannotBeReadAllows) {
  // A folder in place of the file opens but cannot be read; a missing folder cannot be created in.
  fs::create_directory(dir_ + "/Busy_dialrules.txt");
  EXPECT_TRUE(IsNumberAllowed(DialRulesPath(dir_, "Busy"), "5551234"));
  EXPECT_TRUE(IsNumberAllowed(DialRulesPath(dir_ + "/missing", "Modems"), "5551234"));
  // Pool names that are no plain file names never become paths.
  EXPECT_EQ(DialRulesPath(dir_, "../x"), "");
  EXPECT_TRUE(IsNumberAllowed(DialRulesPath(dir_, "../x"), "5551234"));
}

// The data folder is the quorin group's: a link or FIFO at the rules file's name is
// refused (news once per path), nothing behind it is read or created, and the check
// goes on as for a file that cannot be opened.
TEST_F(RulesFile, LinkOrFifoAtTheNameIsRefused) {
  const std::string blocking = dir_ + "/blocking";
  std::ofstream(blocking) << "";
  fs::create_symlink(blocking, dir_ + "/Linked_dialrules.txt");
  fs::create_symlink(dir_ + "/nologin", dir_ + "/Dangling_dialrules.txt");
  ASSERT_EQ(::mkfifo((dir_ + "/Fifo_dialrules.txt").c_str(), 0600), 0);
  for (const char* pool : {"Linked", "Dangling", "Fifo"}) {
    const std::string path = DialRulesPath(dir_, pool);
    bool news = false;
    EXPECT_TRUE(IsNumberAllowed(path, "5551234", &news)) << pool;
    EXPECT_TRUE(news) << pool;
    EXPECT_TRUE(IsNumberAllowed(path, "5551234", &news)) << pool;
    EXPECT_FALSE(news) << pool;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/nologin"));
  EXPECT_EQ(fs::file_size(blocking), 0u);

  // A real file in its place is read again; a link planted later is news again.
  const std::string path = DialRulesPath(dir_, "Linked");
  fs::remove(path);
  bool news = true;
  EXPECT_FALSE(IsNumberAllowed(path, "5551234", &news));
  EXPECT_FALSE(news);
  fs::remove(path);
  fs::create_symlink(blocking, path);
  EXPECT_TRUE(IsNumberAllowed(path, "5551234", &news));
  EXPECT_TRUE(news);
}

}  // namespace
}  // namespace quorin
