#include "common/board/status_board.h"

#include <algorithm>
#include <cstdlib>

namespace quorin::board {
namespace {

// Words of the block are read and written as atomics: the block is shared with other
// processes that read it without a lock.
int32_t* word(uint8_t* block, size_t offset) { return reinterpret_cast<int32_t*>(block + offset); }

int32_t* entryWord(uint8_t* block, uint32_t slot, int field) {
  return word(block, kIndexOffset + slot * kIndexEntrySize + field * sizeof(int32_t));
}

uint32_t slotOf(uint32_t number) { return number % kIndexSlots; }

// A live entry whose bytes lie inside the ring; anything else counts as empty.
bool liveEntry(int32_t offset, int32_t length) {
  return offset != 0 && offset >= static_cast<int32_t>(kDataOffset) && length > 0 &&
         static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) <= kBoardSize;
}

// Clears every entry whose message overlaps [from, from + size).
void invalidate(uint8_t* block, uint64_t from, uint64_t size) {
  const uint64_t to = from + size;
  for (uint32_t slot = 0; slot < kIndexSlots; ++slot) {
    const int32_t offset = __atomic_load_n(entryWord(block, slot, 0), __ATOMIC_RELAXED);
    if (offset == 0) continue;
    const int32_t length = __atomic_load_n(entryWord(block, slot, 1), __ATOMIC_RELAXED);
    const uint64_t start = static_cast<uint32_t>(offset);
    const uint64_t end = start + static_cast<uint32_t>(length);
    if (start < to && end > from) {
      for (int f = 0; f < 4; ++f) __atomic_store_n(entryWord(block, slot, f), 0, __ATOMIC_RELAXED);
    }
  }
}

}  // namespace

std::string BoardName() {
  const char* name = std::getenv("QUORIN_BOARD_NAME");
  if (name && *name) return name[0] == '/' ? std::string(name) : "/" + std::string(name);
  return "/QuorinServerTraceEvent";
}

void ClearBoard(uint8_t* block) {
  for (size_t off = 0; off < kDataOffset; off += sizeof(int32_t)) {
    __atomic_store_n(word(block, off), 0, __ATOMIC_RELAXED);
  }
  __atomic_thread_fence(__ATOMIC_RELEASE);
}

bool WriteMessage(uint8_t* block, int32_t& count, const void* message, size_t length) {
  if (!block || length == 0 || kDataAreaSize < 4 * length) return false;
  const uint32_t n = static_cast<uint32_t>(count);
  // The latest live message: the new one follows it.
  uint64_t at = kDataOffset;
  for (uint32_t back = 1; back <= kIndexSlots - 1 && back <= n; ++back) {
    const uint32_t slot = slotOf(n - back);
    const int32_t offset = __atomic_load_n(entryWord(block, slot, 0), __ATOMIC_RELAXED);
    const int32_t len = __atomic_load_n(entryWord(block, slot, 1), __ATOMIC_RELAXED);
    if (!liveEntry(offset, len)) continue;
    at = static_cast<uint64_t>(offset) + static_cast<uint64_t>(len);
    // No room before the end (an exact fit included): the tail goes, the ring starts again.
    if (kBoardSize - at <= length) {
      invalidate(block, at, kBoardSize - at);
      at = kDataOffset;
    }
    break;
  }
  invalidate(block, at, length);
  // A reader that copies bytes about to be overwritten must see their entry cleared.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  std::memcpy(block + at, message, length);
  const uint32_t slot = slotOf(n);
  __atomic_store_n(entryWord(block, slot, 2), 0, __ATOMIC_RELAXED);
  __atomic_store_n(entryWord(block, slot, 3), 0, __ATOMIC_RELAXED);
  __atomic_store_n(entryWord(block, slot, 1), static_cast<int32_t>(length), __ATOMIC_RELAXED);
  __atomic_store_n(entryWord(block, slot, 0), static_cast<int32_t>(at), __ATOMIC_RELAXED);
  count = static_cast<int32_t>(n + 1);
  // Entry and bytes are in place before a reader can see the new count.
  __atomic_store_n(word(block, kCountOffset), count, __ATOMIC_RELEASE);
  return true;
}

int32_t Message::Type() const {
  int32_t type = 0;
  if (bytes.size() >= sizeof(type)) std::memcpy(&type, bytes.data(), sizeof(type));
  return type;
}

namespace {
template <typename Record>
bool decodeFixed(const Message& m, int32_t type, Record& out) {
  if (m.Type() != type || m.bytes.size() < sizeof(Record)) return false;
  std::memcpy(&out, m.bytes.data(), sizeof(Record));
  return true;
}
}  // namespace

bool DecodeEvent(const Message& m, EventTraceRecord& out) { return decodeFixed(m, kEventTrace, out); }
bool DecodeDialed(const Message& m, DialedTraceRecord& out) { return decodeFixed(m, kDialedTrace, out); }

bool DecodeState(const Message& m, int32_t& value) {
  StateMessage s{};
  if (!decodeFixed(m, kServerState, s)) return false;
  value = s.value;
  return true;
}

bool DecodeConnections(const Message& m, std::vector<ConnectionRecord>& out) {
  ConnectionListHeader h{};
  if (!decodeFixed(m, kConnectionList, h)) return false;
  const size_t fits = (m.bytes.size() - sizeof(h)) / sizeof(ConnectionRecord);
  const size_t n = h.count < 0 ? 0 : std::min<size_t>(static_cast<size_t>(h.count), fits);
  out.resize(n);
  if (n) std::memcpy(out.data(), m.bytes.data() + sizeof(h), n * sizeof(ConnectionRecord));
  return true;
}

}  // namespace quorin::board
