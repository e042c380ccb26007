/*
 * Keeps each request value in a four-byte file of the control folder and polls those files, so
 * that one program can wait for the other. A read accepts only a regular file of exactly four
 * bytes, and a write replaces the whole file, so a reader meets the old number or the new one.
 * Both request functions first go through the same polling loop and differ in what a timeout does:
 * a close request is written anyway, an update request is dropped.
 */
#include "common/control/control_values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/platform/atomic_file.h"
#include "common/platform/files.h"
#include "common/platform/paths.h"
#include "common/platform/unique_fd.h"

namespace quorin::control {
namespace {

std::string valuePath(const std::string& name) { return JoinPath(ControlFolder(), name); }

// Polls until the value is idle or missing; false when tries ran out.
bool waitIdle(const std::string& name, uint32_t idle, int tries, std::chrono::milliseconds step) {
  for (int i = 0;; ++i) {
    const auto v = ReadValue(name);
    if (!v || *v == idle) return true;
    // Tested after the read, so the last sleep is still followed by a read: 200 tries mean 200
    // sleeps and 201 reads.
    if (i >= tries) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace

std::string ControlFolder() { return JoinPath(DataFolder(), "control"); }

bool EnsureControlFolder() {
  const std::string dir = ControlFolder();
  // A path that already exists counts as success and keeps its mode and group; only a folder made
  // here gets shared.
  if (::mkdir(dir.c_str(), 02770) != 0) return errno == EEXIST;
  // New folders: the quorin group's members (the monitor's users) may write requests.
  (void)ShareFolderWithGroup(dir);
  return true;
}

std::optional<uint32_t> ReadValue(const std::string& name) {
  // The folder is group-writable: a planted link is not followed.
  UniqueFd fd(::open(valuePath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 4) return std::nullopt;
  // One byte more than a value has, so a file that grew after fstat gives n = 5 and is refused.
  uint8_t b[5];
  ssize_t n;
  do {
    n = ::read(fd.get(), b, sizeof b);
  } while (n < 0 && errno == EINTR);
  if (n != 4) return std::nullopt;
  // Lowest byte first on every machine: 300 is stored as 2c 01 00 00 and read back as 44 + 1 *
  // 256.
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

bool WriteValue(const std::string& name, uint32_t value) {
  const char b[4] = {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
                     static_cast<char>((value >> 16) & 0xff), static_cast<char>((value >> 24) & 0xff)};
  return WriteFileAtomic(valuePath(name), std::string_view(b, 4), 0660);
}

RequestResult RequestClose(uint32_t id) {
  (void)waitIdle(kCloseConnectionQuery, kCloseIdle, 400, std::chrono::milliseconds(10));
  return WriteValue(kCloseConnectionQuery, id) ? RequestResult::kSent : RequestResult::kFailed;
}

RequestResult RequestUpdate(uint32_t code) {
  if (!waitIdle(kUpdateSettingsQuery, kUpdateIdle, 200, std::chrono::milliseconds(1))) {
    return RequestResult::kDropped;
  }
  return WriteValue(kUpdateSettingsQuery, code) ? RequestResult::kSent : RequestResult::kFailed;
}

bool WaitForIdle(const std::string& name, uint32_t idle, int timeoutMs) {
  constexpr int kStepMs = 10;
  // The division rounds down: 25 ms gives two sleeps, and less than 10 ms gives one read without a
  // sleep.
  return waitIdle(name, idle, timeoutMs / kStepMs, std::chrono::milliseconds(kStepMs));
}

}  // namespace quorin::control
