#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "common/platform/paths.h"
#include "common/platform/unique_fd.h"
#include "server/logging/log.h"
#include "server/logging/log_file.h"
#include "common/platform/files.h"

namespace quorin {
namespace {

// A link or anything but a regular file at a log's name is never written through: the
// folder may be the quorin group's, and the writer is root.
int openForAppend(const std::string& path, bool& refused) {
  int fd = OpenRegularFile(path, O_WRONLY | O_APPEND, 0, refused);
  if (fd >= 0 || refused || errno != ENOENT) return fd;
  fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd >= 0) {
    // The monitor views and clears the logs as a member of the quorin group. When the
    // mode cannot be set the line still goes in; only the monitor's access is less.
    (void)ShareWithGroup(fd, 0660);
    return fd;
  }
  // Another writer (or a planted link) made it in between.
  if (errno == EEXIST) return OpenRegularFile(path, O_WRONLY | O_APPEND, 0, refused);
  return -1;
}

}  // namespace

// A refused log file is said once, as an event, until it takes a line again; the
// writer says it after letting go of the log lock (the event is itself a log line).
void LogFiles::noteRefused(const std::string& path) {
  std::lock_guard lk(refusedMu_);
  if (refusedSaid_.insert(path).second) refusedNews_.push_back(path);
}

void LogFiles::noteWritable(const std::string& path) {
  std::lock_guard lk(refusedMu_);
  if (!refusedSaid_.empty()) refusedSaid_.erase(path);
}

// Said on stderr (the journal under systemd): a flapping failure must not flood it.
void LogFiles::noteFailure(const std::string& path, int err) {
  {
    std::lock_guard lk(failuresMu_);
    if (!failuresSaid_.insert(err).second) return;
  }
  std::fprintf(stderr, "QuorinSvc: log lines are lost: cannot write %s: %s\n", path.c_str(), std::strerror(err));
}

std::vector<std::string> LogFiles::TakeRefused() {
  std::lock_guard lk(refusedMu_);
  return std::exchange(refusedNews_, {});
}

std::string LogTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[80];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool LogFiles::Append(const std::string& folder, const std::string& file, std::string_view timestamp,
                      std::span<const std::string_view> fields) {
  if (!IsPlainFileName(file)) return false;
  // Made on the stack when it fits, as nearly every line does: the pieces of a growing
  // string would stay in the malloc cache of each connection thread that wrote one.
  constexpr std::string_view kEnd = "\r\r\n";
  size_t length = timestamp.size() + kEnd.size();
  for (std::string_view f : fields) length += 1 + f.size();
  char small[512];
  std::string large;
  char* line = small;
  if (length > sizeof small) {
    large.resize(length);
    line = large.data();
  }
  char* at = std::copy(timestamp.begin(), timestamp.end(), line);
  for (std::string_view f : fields) {
    *at++ = '\t';
    // A line break inside a field would cut the record in two for every reader;
    // TABs stay as they are.
    at = std::transform(f.begin(), f.end(), at, [](char c) { return (c == '\r' || c == '\n') ? ' ' : c; });
  }
  std::copy(kEnd.begin(), kEnd.end(), at);

  std::string path = JoinPath(folder, file);
  bool refused = false;
  int fd = openForAppend(path, refused);
  if (fd < 0) {
    if (refused) {
      noteRefused(path);
    } else {
      noteFailure(path, errno);
    }
    return false;
  }
  noteWritable(path);
  // One write per line; WriteAll only finishes a write the kernel cut short.
  int err = WriteAll(fd, std::string_view(line, length)) ? 0 : errno;
  ::close(fd);
  if (err != 0) noteFailure(path, err);
  return true;
}

}  // namespace quorin
