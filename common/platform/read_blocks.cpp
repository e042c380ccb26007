#include "common/platform/read_blocks.h"

#include <atomic>
#include <cstdint>

namespace quorin {
namespace {

// Enough for the reads of a busy server at once; a block given back beyond it is freed.
constexpr size_t kKeptBlocks = 64;

// Slots taken and filled with one atomic exchange each: the relay threads of every
// connection lend and give back a block per read, and a lock they all share would
// make them wait for each other.
std::atomic<uint8_t*> g_spares[kKeptBlocks];

// Where a thread starts looking, so that threads seldom meet at one slot.
size_t FirstSlot() {
  thread_local const size_t first = (reinterpret_cast<uintptr_t>(&first) >> 12) % kKeptBlocks;
  return first;
}

void GiveBack(uint8_t* block) noexcept {
  const size_t first = FirstSlot();
  for (size_t i = 0; i < kKeptBlocks; ++i) {
    std::atomic<uint8_t*>& slot = g_spares[(first + i) % kKeptBlocks];
    uint8_t* empty = nullptr;
    if (slot.load(std::memory_order_relaxed) == nullptr &&
        slot.compare_exchange_strong(empty, block, std::memory_order_release, std::memory_order_relaxed)) {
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
  const size_t first = FirstSlot();
  for (size_t i = 0; i < kKeptBlocks; ++i) {
    std::atomic<uint8_t*>& slot = g_spares[(first + i) % kKeptBlocks];
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (uint8_t* block = slot.exchange(nullptr, std::memory_order_acquire)) return ReadBuffer(block, ReadBufferRelease{true});
  }
  return ReadBuffer(new uint8_t[kReadBlockSize], ReadBufferRelease{true});
}

ReadBuffer OwnedReadBuffer(size_t size) { return ReadBuffer(new uint8_t[size], ReadBufferRelease{false}); }

size_t SpareReadBlocks() {
  size_t n = 0;
  for (const auto& slot : g_spares) n += slot.load(std::memory_order_acquire) != nullptr ? 1 : 0;
  return n;
}

}  // namespace quorin
