/*
 * Reads whole files, opens regular ones, builds folder chains and passes files and folders to the
 * quorin group. The sharing calls look the group up each time and ignore a failed handover, so
 * their result rests on the mode change alone. No state is kept between calls.
 */
#include "common/platform/files.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "common/platform/unique_fd.h"

namespace quorin {
namespace {

// 11,644,473,600 seconds from 1601 to 1970, times 10,000,000 units a second.
constexpr int64_t kUnixEpochAsFileTime = 116'444'736'000'000'000;

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& out, bool followLink) {
  out.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) return false;
  char buf[16384];
  // An interrupted read is retried; after a real failure out keeps the bytes read so far.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

int OpenRegularFile(const std::string& path, int flags, mode_t mode, bool& refused) {
  refused = false;
  // O_NONBLOCK: a FIFO planted there must not hold the caller; a regular file ignores it.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  struct stat st{};
  if (fd < 0) {
    const int err = errno;
    // Looks at the name itself to tell a refusal from, say, a missing file; errno is saved because
    // lstat may overwrite it.
    refused = ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    errno = err;
    return -1;
  }
  const bool statOk = ::fstat(fd, &st) == 0;
  if (!statOk || !S_ISREG(st.st_mode)) {
    // A successful fstat sets no errno, so a refusal reports EINVAL.
    const int err = statOk ? EINVAL : errno;
    refused = statOk;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool MakeFolders(const std::string& dir, mode_t mode) {
  // "/a/b" makes "/a" at pos 2, then "/a/b" at pos 4; starting at 1 skips the root slash.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string part = dir.substr(0, pos);
      if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

namespace {
std::optional<gid_t> quorinGroup() {
  group gr{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  // An unknown group is no error to getgrnam_r: it returns 0 and leaves found null.
  if (::getgrnam_r("quorin", &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->gr_gid;
}
}  // namespace

bool ShareWithGroup(int fd, mode_t mode) {
  // Only root or a member may hand the file to the group; otherwise the folder's group applies.
  if (auto gid = quorinGroup()) (void)::fchown(fd, static_cast<uid_t>(-1), *gid);
  return ::fchmod(fd, mode) == 0;
}

bool ShareFolderWithGroup(const std::string& dir, uid_t owner) {
  if (auto gid = quorinGroup()) (void)::chown(dir.c_str(), owner, *gid);
  // Comes after chown, which may drop the set-group-ID bit.
  return ::chmod(dir.c_str(), 02770) == 0;
}

int64_t SystemFileTime() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100 + kUnixEpochAsFileTime;
}

}  // namespace quorin
