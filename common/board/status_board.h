#pragma once
// The status board: one block of shared memory that the server writes and monitors
// read. Its bytes are a format shared by two programs, so every size and offset here
// is fixed. Block: a message count, an index of 500 entries and a ring of messages.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log_records.h"

namespace quorin::board {

inline constexpr size_t kBoardSize = 0x100000;  // 1 MiB
inline constexpr int kIndexSlots = 500;
inline constexpr size_t kCountOffset = 0;
inline constexpr size_t kIndexOffset = 100;
inline constexpr size_t kIndexEntrySize = 16;
inline constexpr size_t kDataOffset = kIndexOffset + kIndexSlots * kIndexEntrySize;  // 8100
inline constexpr size_t kDataAreaSize = kBoardSize - kDataOffset;

enum MessageType : int32_t {
  kEventTrace = 1,
  kConnectionList = 2,
  kServerState = 3,
  kDialedTrace = 4,
};

enum ServerState : int32_t {
  kStateAlive = 0,
  kStateStopping = 1,
  kStateStarted = 2,
  kStateRemoved = 4,
};

// Index entry: offset of the message from the start of the block (0: no message),
// its length, two zeros.
struct IndexEntry {
  int32_t offset;
  int32_t length;
  int32_t zero[2];
};

// One connection of a type 2 message. Texts are zero-terminated and cut to their field.
struct ConnectionRecord {
  char user[64];
  char hostName[64];
  char address[20];
  char port[20];
  char pool[24];
  int64_t startTime;  // file time: UTC, 100 ns units since 1601
  int32_t id;
  uint32_t bytesToPort;
  uint32_t bytesToClient;
  int32_t unused;
};

struct ConnectionListHeader {
  int32_t type;   // kConnectionList
  int32_t count;  // records that follow
};

struct StateMessage {
  int32_t type;  // kServerState
  int32_t value;
};

static_assert(sizeof(IndexEntry) == kIndexEntrySize);
static_assert(kDataOffset == 8100);
static_assert(sizeof(ConnectionRecord) == 216);
static_assert(offsetof(ConnectionRecord, hostName) == 64);
static_assert(offsetof(ConnectionRecord, address) == 128);
static_assert(offsetof(ConnectionRecord, port) == 148);
static_assert(offsetof(ConnectionRecord, pool) == 168);
static_assert(offsetof(ConnectionRecord, startTime) == 192);
static_assert(offsetof(ConnectionRecord, id) == 200);
static_assert(offsetof(ConnectionRecord, bytesToPort) == 204);
static_assert(offsetof(ConnectionRecord, bytesToClient) == 208);
static_assert(sizeof(ConnectionListHeader) == 8 && sizeof(StateMessage) == 8);

// The largest connection list that passes the 4 x L rule of the writer.
inline constexpr size_t kMaxListedConnections =
    (kDataAreaSize / 4 - sizeof(ConnectionListHeader)) / sizeof(ConnectionRecord);  // 1204
static_assert(kMaxListedConnections == 1204);

// Copies text into a fixed field, cut to the field's size less one, zero-filled.
template <size_t N>
void SetText(char (&field)[N], std::string_view text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), n);
}
// The text of a fixed field: up to its first zero, never past its end.
template <size_t N>
std::string GetText(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string(field, n);
}

// Name of the shared memory object: $QUORIN_BOARD_NAME, else "/QuorinServerTraceEvent".
std::string BoardName();

// Writer primitives on a mapped block of kBoardSize bytes. The caller serialises
// writers; readers in other processes need no lock.
//
// Clears the count and the index (the ring's bytes stay).
void ClearBoard(uint8_t* block);
// Appends one message: placement after the latest live message, back to the start of
// the ring when it does not fit before the end, every message it covers invalidated.
// The count at offset 0 is raised last, with release order. count is the writer's own
// copy of the count and is advanced. False (nothing written) when the data area is
// smaller than 4 x length or length is 0.
bool WriteMessage(uint8_t* block, int32_t& count, const void* message, size_t length);

// One message as a reader copied it.
struct Message {
  int32_t number = 0;  // its number since the board was cleared
  std::vector<uint8_t> bytes;
  int32_t Type() const;
};

// Decoders: false when the message is not of that type or too short. A connection
// list is cut to the records its bytes hold; a negative count is 0.
bool DecodeEvent(const Message& m, EventTraceRecord& out);
bool DecodeDialed(const Message& m, DialedTraceRecord& out);
bool DecodeState(const Message& m, int32_t& value);
bool DecodeConnections(const Message& m, std::vector<ConnectionRecord>& out);

// The reading side. Opens the block read-only (retried on every poll until the server
// has created it) and on each poll hands over every message published since the last.
// A block there at the first try is read from the count it holds; one that appears
// later is read from its first message still on the board. A count below its position (the server started again and
// cleared the board) moves the position back to that count; a block that was removed
// and created anew is opened again.
class Reader {
 public:
  explicit Reader(std::string name = BoardName());
  // Reads a block in memory instead (tests); nothing is opened or unmapped.
  explicit Reader(const uint8_t* block);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // True when the block is open (opens it when it is not yet).
  bool Open();
  bool IsOpen() const { return block_ != nullptr; }
  // Hands every new message to fn, oldest first. Messages whose index entry or bytes
  // were overwritten before they were read are skipped and counted in Lost().
  // Returns the number of messages handed over.
  int Poll(const std::function<void(const Message&)>& fn);
  // Number of messages consumed so far, counted like the board's count.
  int32_t Position() const { return position_; }
  // Restarts from the first message still on the board (for a full view at start).
  void Rewind();
  int64_t Lost() const { return lost_; }
  const std::string& Name() const { return name_; }

 private:
  bool stillLinked() const;
  int drain(const std::function<void(const Message&)>& fn);
  void close();
  bool readOne(int32_t number, Message& out) const;

  std::string name_;
  const uint8_t* block_ = nullptr;
  bool owned_ = false;
  bool waited_ = false;  // an open failed since the last success
  int fd_ = -1;
  int32_t position_ = 0;
  int64_t lost_ = 0;
};

}  // namespace quorin::board
