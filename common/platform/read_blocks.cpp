#include "common/platform/read_blocks.h"

#include <mutex>

namespace quorin {
namespace {

// Enough for the reads of a busy server at once; a block given back beyond it is freed.
constexpr size_t kKeptBlocks = 64;

struct SpareBlocks {
  std::mutex mu;
  uint8_t* blocks[kKeptBlocks]{};
  size_t count = 0;
};

// Never destroyed: a port or client may give a block back while the process ends.
SpareBlocks& Spares() {
  static SpareBlocks& s = *new SpareBlocks;
  return s;
}

void GiveBack(uint8_t* block) noexcept {
  SpareBlocks& s = Spares();
  {
    std::lock_guard lk(s.mu);
    if (s.count < kKeptBlocks) {
      s.blocks[s.count++] = block;
      return;
    }
  }
  delete[] block;
}

}  // namespace

void ReadBufferRelease::operator()(uint8_t* p) const noexcept {
  if (lent) {
    GiveBack(p);
  } else {
    delete[] p;
  }
}

ReadBuffer LendReadBlock() {
  SpareBlocks& s = Spares();
  {
    std::lock_guard lk(s.mu);
    if (s.count > 0) return ReadBuffer(s.blocks[--s.count], ReadBufferRelease{true});
  }
  return ReadBuffer(new uint8_t[kReadBlockSize], ReadBufferRelease{true});
}

ReadBuffer OwnedReadBuffer(size_t size) { return ReadBuffer(new uint8_t[size], ReadBufferRelease{false}); }

size_t SpareReadBlocks() {
  SpareBlocks& s = Spares();
  std::lock_guard lk(s.mu);
  return s.count;
}

}  // namespace quorin
