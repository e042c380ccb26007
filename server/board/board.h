#pragma once
// The server's side of the status board: creates the shared block, appends messages
// under the writer lock, publishes the connection list and the server state.
// Lock order: a connection list lock (inside the snapshot source) before the writer lock.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorin::board {

// A connection as the board shows it; texts are cut to their fields when posted.
struct ConnectionEntry {
  int32_t id = 0;
  std::string user;
  std::string hostName;
  std::string address;
  std::string port;
  std::string pool;
  int64_t startTime = 0;
  uint32_t bytesToPort = 0;
  uint32_t bytesToClient = 0;
};

// Where the connection list comes from: the host hands over a function that copies
// the live, not closing connections, newest first. Without one the list is empty.
using ConnectionSnapshot = std::function<std::vector<ConnectionEntry>()>;

// The server's board: one shared block, one writer.
class Board {
 public:
  Board() = default;
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Creates (or opens) the shared block, mode 0640 with group quorin where it exists,
  // and clears its count and index. False, with the reason on stderr, on failure.
  bool Create();
  // Unmaps the block. Its name stays, so monitors keep reading it and a restarted
  // server writes into the same block.
  void Close();

  // Size of the data area a message must fit four times into. 0 while no block exists.
  size_t DataAreaSize() const;
  // Appends one message (event trace type 1, connection list type 2, state type 3,
  // dialed type 4). Dropped without notice while no block exists or when it is too big.
  void Post(const void* message, size_t length);

  // Sets the list's source and starts the thread that posts deferred publications.
  void SetConnectionSnapshot(ConnectionSnapshot snapshot);
  // The list changed: takes a snapshot and posts it. At once when the last publication
  // ended at least a pause ago, else once that pause is over, folding every change
  // made meanwhile into that one; so a list of n connections costs O(n) per pause, not
  // per change, and the latest list is on the board at most kMaxPublishPause (plus the
  // time one publication takes) after a change. The pause is kPublishPausePerEntry for
  // each connection of the last list.
  // Safe from any thread; two publications never interleave, so the board always ends
  // with the latest list.
  void PublishConnections();
  // Publishes at once (the heartbeat); a publication that was due goes with it.
  void PublishConnectionsNow();
  // Publishes at once only when a publication is due (before the server says it stops).
  void FlushConnections();
  // Posts the given list (at most 1204 entries fit; a longer list is dropped).
  void PublishConnections(const std::vector<ConnectionEntry>& connections);
  // Posts a server state message (0 alive, 1 stopping, 2 started, 4 removed).
  void PostServerState(int32_t value);

  static constexpr std::chrono::microseconds kPublishPausePerEntry{10};
  static constexpr std::chrono::milliseconds kMaxPublishPause{50};

 private:
  using Clock = std::chrono::steady_clock;
  void publishNow();
  void publisherMain();

  // The writer lock guards the view and the writer's count.
  mutable std::mutex writerMu_;
  uint8_t* view_ = nullptr;
  int32_t count_ = 0;
  // Orders whole publications (snapshot, then post); taken before any list lock.
  std::mutex publishMu_;
  std::mutex sourceMu_;
  ConnectionSnapshot snapshot_;
  // A deferred publication: due at lastStart_ + pause_, posted by publisher_.
  std::mutex pendingMu_;
  std::condition_variable pendingCv_;
  bool pending_ = false;
  bool quit_ = false;
  Clock::time_point lastStart_{};  // when the last publication began, then when it ended
  Clock::duration pause_{};        // grows with the last list
  std::thread publisher_;
};

// Removes the block's name (uninstall).
void RemoveBoard();

}  // namespace quorin::board
