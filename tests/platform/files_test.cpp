/*
 * Tests the file helpers against a real scratch folder: name checks, folder chains, whole-file
 * reads and writes, guarded opening, group modes and file times. Most cases set up the awkward
 * object themselves, such as a link, a FIFO or a narrow umask, then check both the result and what
 * is left on disk.
 */
#include "common/platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/platform/unique_fd.h"
#include "tests/support/scratch_folder.h"

namespace quorin {
namespace {

// The last name needs its explicit length; as a plain literal it would end at the null and pass as
// "a".
TEST(PlainFileName, OnlyNamesThatStayInTheirFolder) {
  const struct {
    std::string_view name;
    bool plain;
  } cases[] = {{"Modems", true}, {"a.b", true}, {"", false}, {".", false}, {"..", false},
               {"a/b", false}, {"/abs", false}, {std::string_view("a\0b", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(IsPlainFileName(c.name), c.plain) << c.name;
}

TEST(Files, FolderChainIsMadeAndReadBackWhole) {
  testing::ScratchDir scratch("quorin-files");
  const std::string deep = scratch.path() + "/a/b/c";
  ASSERT_TRUE(MakeFolders(deep, 0770));
  EXPECT_TRUE(MakeFolders(deep, 0770));  // already there
  // A file where a folder should go stops the chain.
  UniqueFd f(::open((scratch.path() + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(f.valid());
  EXPECT_FALSE(MakeFolders(scratch.path() + "/file/x", 0770));

  // Written through the handle still open from above, and long enough to catch a reader that stops
  // after one small buffer.
  const std::string big(100000, 'q');
  ASSERT_TRUE(WriteAll(f.get(), big));
  std::string read;
  ASSERT_TRUE(ReadWholeFile(scratch.path() + "/file", read));
  EXPECT_EQ(read, big);

  // A link is followed only when asked to.
  ASSERT_EQ(::symlink((scratch.path() + "/file").c_str(), (scratch.path() + "/link").c_str()), 0);
  EXPECT_TRUE(ReadWholeFile(scratch.path() + "/link", read));
  EXPECT_FALSE(ReadWholeFile(scratch.path() + "/link", read, false));
  // Must directly precede the errno check, since another system call could overwrite the value.
  EXPECT_FALSE(ReadWholeFile(scratch.path() + "/missing", read));
  EXPECT_EQ(errno, ENOENT);
}

// Whatever stands at the name, only a regular file is opened; nothing behind a link is
// opened or created, and a FIFO does not hold the caller.
TEST(Files, OnlyRegularFilesAreOpened) {
  testing::ScratchDir scratch("quorin-files");
  const std::string dir = scratch.path();
  // Just the empty file is wanted, so the handle is a temporary that ends with the statement.
  UniqueFd(::open((dir + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::symlink((dir + "/file").c_str(), (dir + "/link").c_str()), 0);
  // The target does not exist. Creating through this link would make it, which the lstat at the
  // end rules out.
  ASSERT_EQ(::symlink((dir + "/made").c_str(), (dir + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0700), 0);
  // Refused means that something other than a regular file stands at the name; a missing file
  // fails to open without being refused.
  const struct {
    const char* name;
    int flags;
    bool opens, refused;
  } cases[] = {
      {"file", O_WRONLY | O_APPEND, true, false},   {"new", O_RDONLY | O_CREAT, true, false},
      {"missing", O_RDONLY, false, false},          {"link", O_WRONLY | O_APPEND, false, true},
      {"dangling", O_RDONLY | O_CREAT, false, true}, {"fifo", O_RDONLY, false, true},
      {"fifo", O_WRONLY | O_APPEND, false, true},   {"folder", O_RDONLY | O_CREAT, false, true},
      {"folder", O_WRONLY, false, true},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so the call has to set it in every case.
    bool refused = !c.refused;
    UniqueFd fd(OpenRegularFile(dir + "/" + c.name, c.flags, 0600, refused));
    EXPECT_EQ(fd.valid(), c.opens) << c.name;
    EXPECT_EQ(refused, c.refused) << c.name;
  }
  struct stat st{};
  EXPECT_NE(::lstat((dir + "/made").c_str(), &st), 0);
}

TEST(Files, SharedFileGetsItsModeWhateverTheUmask) {
  testing::ScratchDir scratch("quorin-files");
  // With this umask 0660 is created as 0600, so the group bits seen below must come from
  // ShareWithGroup. The umask belongs to the whole process and is put back straight after the
  // open.
  const mode_t old = ::umask(077);
  UniqueFd f(::open((scratch.path() + "/shared").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660));
  ::umask(old);
  ASSERT_TRUE(f.valid());
  EXPECT_TRUE(ShareWithGroup(f.get(), 0660));
  struct stat st{};
  ASSERT_EQ(::fstat(f.get(), &st), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// File times count steps of 100 ns. The same count taken from 1970 would be near 1.7e16, well
// below the bound, so a wrong epoch fails.
TEST(Files, FileTimeCountsFrom1601) {
  // 2020-01-01 00:00:00 UTC as a file time; the clock of this machine is later.
  EXPECT_GT(SystemFileTime(), 132223104000000000LL);
}

}  // namespace
}  // namespace quorin
