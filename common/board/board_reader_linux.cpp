// The reading side of the status board over POSIX shared memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/board/status_board.h"

namespace quorin::board {
namespace {

int32_t loadWord(const uint8_t* block, size_t offset, int order) {
  return __atomic_load_n(reinterpret_cast<const int32_t*>(block + offset), order);
}

size_t entryOffset(uint32_t number, int field) {
  return kIndexOffset + (number % kIndexSlots) * kIndexEntrySize + field * sizeof(int32_t);
}

// Numbers run modulo 2^32; a difference beyond half of that means "behind".
constexpr uint32_t kBehind = 0x80000000u;

// Rounds a poll may take when the writer keeps posting; the rest waits for the next poll.
constexpr int kMaxRounds = 4;

}  // namespace

Reader::Reader(std::string name) : name_(std::move(name)) {}
Reader::Reader(const uint8_t* block) : block_(block) {
  position_ = loadWord(block_, kCountOffset, __ATOMIC_ACQUIRE);
}
Reader::~Reader() { close(); }

void Reader::close() {
  if (owned_ && block_) ::munmap(const_cast<uint8_t*>(block_), kBoardSize);
  if (fd_ >= 0) ::close(fd_);
  if (owned_) block_ = nullptr;
  fd_ = -1;
}

bool Reader::stillLinked() const {
  if (!owned_) return true;
  struct stat st{};
  return ::fstat(fd_, &st) == 0 && st.st_nlink > 0;
}

bool Reader::Open() {
  if (block_) return true;
  const int fd = ::shm_open(name_.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    waited_ = true;
    return false;
  }
  struct stat st{};
  // A block still being sized by its creator is not there yet.
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kBoardSize)) {
    ::close(fd);
    waited_ = true;
    return false;
  }
  void* view = ::mmap(nullptr, kBoardSize, PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    ::close(fd);
    waited_ = true;
    return false;
  }
  block_ = static_cast<const uint8_t*>(view);
  fd_ = fd;
  owned_ = true;
  // A board found at the first try holds history; one that appeared while we waited
  // holds only what the server posted since it started.
  if (waited_) {
    Rewind();
  } else {
    position_ = loadWord(block_, kCountOffset, __ATOMIC_ACQUIRE);
  }
  waited_ = false;
  return true;
}

void Reader::Rewind() {
  if (!Open()) return;
  const uint32_t count = static_cast<uint32_t>(loadWord(block_, kCountOffset, __ATOMIC_ACQUIRE));
  position_ = static_cast<int32_t>(count > kIndexSlots ? count - kIndexSlots : 0);
}

bool Reader::readOne(int32_t number, Message& out) const {
  const uint32_t n = static_cast<uint32_t>(number);
  const int32_t offset = loadWord(block_, entryOffset(n, 0), __ATOMIC_ACQUIRE);
  const int32_t length = loadWord(block_, entryOffset(n, 1), __ATOMIC_ACQUIRE);
  if (offset < static_cast<int32_t>(kDataOffset) || length < static_cast<int32_t>(sizeof(int32_t)) ||
      static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) > kBoardSize) {
    return false;
  }
  out.number = number;
  out.bytes.assign(block_ + offset, block_ + offset + length);
  // The copy is good only if the writer did not clear or reuse the entry meanwhile: it
  // clears an entry before it overwrites the entry's bytes.
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  const uint32_t count = static_cast<uint32_t>(loadWord(block_, kCountOffset, __ATOMIC_RELAXED));
  return loadWord(block_, entryOffset(n, 0), __ATOMIC_RELAXED) == offset &&
         loadWord(block_, entryOffset(n, 1), __ATOMIC_RELAXED) == length &&
         count - n <= kIndexSlots;
}

int Reader::Poll(const std::function<void(const Message&)>& fn) {
  if (!Open()) return 0;
  int handed = drain(fn);
  if (!stillLinked()) {
    // Removed, and perhaps created anew by a server start: what was on the old block
    // is read; the new one is followed from its first message.
    close();
    waited_ = true;
    if (Open()) handed += drain(fn);
  }
  return handed;
}

int Reader::drain(const std::function<void(const Message&)>& fn) {
  int handed = 0;
  Message m;
  for (int round = 0; round < kMaxRounds; ++round) {
    const uint32_t count = static_cast<uint32_t>(loadWord(block_, kCountOffset, __ATOMIC_ACQUIRE));
    uint32_t pos = static_cast<uint32_t>(position_);
    const uint32_t ahead = count - pos;
    if (ahead == 0) break;
    if (ahead >= kBehind) {
      // The board was cleared by a server start: everything on it is new.
      position_ = 0;
      continue;
    }
    if (ahead > kIndexSlots) {
      // Their entries are reused already.
      lost_ += ahead - kIndexSlots;
      pos = count - kIndexSlots;
    }
    for (; pos != count; ++pos) {
      position_ = static_cast<int32_t>(pos + 1);
      if (readOne(static_cast<int32_t>(pos), m)) {
        fn(m);
        ++handed;
      } else {
        ++lost_;
      }
    }
  }
  return handed;
}

}  // namespace quorin::board
