#pragma once
// Read buffers of one small size, lent for the length of one read and its handling.
// A connection that waits holds none: thousands of idle clients and ports share the
// few blocks the reads in progress need, instead of keeping one each. The blocks a
// thread gives back go to the shared list, not to that thread's malloc cache.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorin {

// Gives a lent block back to the shared list, frees an owned buffer.
struct ReadBufferRelease {
  bool lent = false;
  void operator()(uint8_t* p) const noexcept;
};
using ReadBuffer = std::unique_ptr<uint8_t[], ReadBufferRelease>;

inline constexpr size_t kReadBlockSize = 1024;

// A block of kReadBlockSize bytes, not cleared.
ReadBuffer LendReadBlock();
// An owned buffer of size bytes, not cleared.
ReadBuffer OwnedReadBuffer(size_t size);
// Blocks kept on the shared list now (for tests).
size_t SpareReadBlocks();

}  // namespace quorin
