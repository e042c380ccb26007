/*
 * Checks how phone book text is split into entries and how a pool's kind bits choose between file,
 * table and nothing. The parser is tested on strings alone; the fixture then writes a real file
 * and calls the loader, with ODBC pointed at an empty setup so that the table path finds no data
 * source.
 */
#include "common/phonebook/phonebook.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/scratch_folder.h"

namespace fs = std::filesystem;
namespace quorin {
namespace {

TEST(ParsePhoneBookText, TakesTwoTrimmedFieldsPerLine) {
  const std::string id32(32, '1'), id33(33, '1');
  struct Case {
    std::string text;
    PhoneBook entries;
  };
  // Text after a second comma is dropped, a line missing either field gives no entry, blanks
  // inside a field stay, and repeated ids are kept in file order.
  const Case cases[] = {
      {"100 , 5551234\r\n", {{"100", "5551234"}}},
      {"100,5551234,extra\n", {{"100", "5551234"}}},
      {"100,\n,5551234\n\n   \n100\n", {}},
      {"\t100\t,\t9P555 1234 \r\n200,2", {{"100", "9P555 1234"}, {"200", "2"}}},
      {"1,a\n1,b\n", {{"1", "a"}, {"1", "b"}}},
      // Over-long fields (wider than the table's columns) are skipped.
      {id32 + "," + id32 + "\n" + id33 + ",1\n1," + id33 + "\n", {{id32, id32}}},
  };
  for (const Case& c : cases) {
    PhoneBook book;
    ParsePhoneBookText(c.text, book);
    EXPECT_EQ(book, c.entries) << c.text;
  }
}

class PhoneBookFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // No data source exists: the machine's own ODBC files stay out of the test.
    ::setenv("ODBCSYSINI", dir_.c_str(), 1);
    ::setenv("ODBCINI", (dir_ + "/odbc.ini").c_str(), 1);
    file_ = dir_ + "/phonebook.txt";
    std::ofstream(file_) << "100,5551234\r\n200,5559999\r\n";
    std::memset(pool_.get(), 0, sizeof(PoolRecord));
    SetField(pool_->VPBFileName, file_);
  }
  testing::ScratchDir scratch_{"quorin-phonebook"};
  // Refers into scratch_, so it must stay declared after it: members are initialised in that
  // order.
  const std::string& dir_ = scratch_.path();
  std::string file_;
  std::unique_ptr<PoolRecord> pool_ = std::make_unique<PoolRecord>();
};

// Bit 1 selects the file and bit 2 the table; 129 and 131 are those choices with 128 added.
TEST_F(PhoneBookFile, TheKindBitsChooseTheStore) {
  const PhoneBook stale{{"old", "1"}};
  const PhoneBook fromFile{{"100", "5551234"}, {"200", "5559999"}};
  struct Case {
    int32_t kind;
    int result;
    PhoneBook list;
  };
  const Case cases[] = {
      {1, 1, fromFile},
      {0, 0, {}},
      // 128 wins over everything and leaves the list as it was.
      {129, 0, stale},
      {131, 0, stale},
      // The table wins over the file; no data source configured: nothing read.
      {3, 0, {}},
      {2, 0, {}},
  };
  for (const Case& c : cases) {
    pool_->VirtualPhoneBook = c.kind;
    // Each case starts from a leftover entry, which tells a cleared list from an untouched one.
    PhoneBook list = stale;
    EXPECT_EQ(LoadPhoneBook(*pool_, list), c.result) << c.kind;
    EXPECT_EQ(list, c.list) << c.kind;
  }
}

// An unreadable file still clears the list, so old entries do not survive a failed load.
TEST_F(PhoneBookFile, MissingFileLoadsNothing) {
  pool_->VirtualPhoneBook = 1;
  SetField(pool_->VPBFileName, dir_ + "/none.txt");
  PhoneBook list{{"old", "1"}};
  EXPECT_EQ(LoadPhoneBook(*pool_, list), 0);
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace quorin
