// The control values: what reads as a value and what does not, and the requester's waits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/control/control_values.h"
#include "tests/support/scratch_folder.h"

namespace quorin {
namespace {

using namespace quorin::control;

using quorin::testing::ReadText;
using quorin::testing::TempFolders;
using quorin::testing::WriteText;

struct ValueCase {
  const char* name;
  std::string bytes;  // file contents; "<missing>" for no file
  std::optional<uint32_t> want;
};
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class ControlValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ControlValue, OnlyFourBytesAreAValue) {
  TempFolders dirs;
  ASSERT_TRUE(EnsureControlFolder());
  const std::string path = ControlFolder() + "/" + kCloseConnectionQuery;
  if (GetParam().bytes != "<missing>") WriteText(path, GetParam().bytes);
  EXPECT_EQ(ReadValue(kCloseConnectionQuery), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlValue,
    ::testing::Values(ValueCase{"Missing", "<missing>", std::nullopt},
                      ValueCase{"Empty", "", std::nullopt},
                      ValueCase{"ThreeBytes", std::string("\x07\0\0", 3), std::nullopt},
                      ValueCase{"FiveBytes", std::string("\x07\0\0\0\0", 5), std::nullopt},
                      ValueCase{"Seven", std::string("\x07\0\0\0", 4), 7u},
                      ValueCase{"LittleEndian", std::string("\x36\x01\0\0", 4), 310u},
                      ValueCase{"AllOnes", std::string("\xff\xff\xff\xff", 4), 0xffffffffu}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlValues, WritesAreFourLittleEndianBytesAndLinksAreNotFollowed) {
  TempFolders dirs;
  ASSERT_TRUE(EnsureControlFolder());
  struct stat st{};
  ASSERT_EQ(::stat(ControlFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);

  ASSERT_TRUE(WriteValue(kUpdateSettingsQuery, 300));
  EXPECT_EQ(ReadText(ControlFolder() + "/" + kUpdateSettingsQuery), std::string("\x2c\x01\0\0", 4));
  EXPECT_EQ(ReadValue(kUpdateSettingsQuery), 300u);

  // A link planted in the folder is no value, even to a 4-byte file.
  const std::string target = dirs.root() + "/four";
  WriteText(target, std::string("\x07\0\0\0", 4));
  ASSERT_EQ(::symlink(target.c_str(), (ControlFolder() + "/" + kCloseConnectionQuery).c_str()), 0);
  EXPECT_EQ(ReadValue(kCloseConnectionQuery), std::nullopt);
  // A write replaces the link, never the file behind it.
  ASSERT_TRUE(WriteValue(kCloseConnectionQuery, 9));
  EXPECT_EQ(ReadValue(kCloseConnectionQuery), 9u);
  EXPECT_EQ(ReadText(target), std::string("\x07\0\0\0", 4));
}

TEST(ControlValues, RequestsWaitForTheIdleValue) {
  TempFolders dirs;
  // No folder: nothing can be sent, and the caller is told.
  EXPECT_EQ(RequestUpdate(kUpdateReload), RequestResult::kFailed);
  ASSERT_TRUE(EnsureControlFolder());

  // A missing value counts as idle.
  EXPECT_EQ(RequestUpdate(kUpdateReload), RequestResult::kSent);
  EXPECT_EQ(ReadValue(kUpdateSettingsQuery), kUpdateReload);
  // Still pending: the next update request is dropped.
  EXPECT_EQ(RequestUpdate(kUpdateStop), RequestResult::kDropped);
  EXPECT_EQ(ReadValue(kUpdateSettingsQuery), kUpdateReload);
  ASSERT_TRUE(WriteValue(kUpdateSettingsQuery, kUpdateIdle));
  EXPECT_EQ(RequestUpdate(kUpdateStop), RequestResult::kSent);
  EXPECT_EQ(ReadValue(kUpdateSettingsQuery), kUpdateStop);

  // A close request overwrites one still pending after its wait.
  ASSERT_TRUE(WriteValue(kCloseConnectionQuery, 5));
  EXPECT_EQ(RequestClose(7), RequestResult::kSent);
  EXPECT_EQ(ReadValue(kCloseConnectionQuery), 7u);
  EXPECT_FALSE(WaitForIdle(kCloseConnectionQuery, kCloseIdle, 50));
  ASSERT_TRUE(WriteValue(kCloseConnectionQuery, kCloseIdle));
  EXPECT_TRUE(WaitForIdle(kCloseConnectionQuery, kCloseIdle, 50));
}

}  // namespace
}  // namespace quorin
