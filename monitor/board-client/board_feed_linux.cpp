// The server's board and control values as the monitor reaches them.
#include <chrono>
#include <thread>

#include "monitor/board-client/board_client.h"

namespace quorin::monitor {
namespace {

// A feed with nothing to deliver: Drain() returns false and leaves the caller's vector as it was.
class NoBoard : public BoardFeed {
 public:
  bool Drain(std::vector<std::vector<uint8_t>>&) override { return false; }
};

// Reads give no value and writes report failure, so callers must handle both. SleepMs() does block
// the thread, which keeps wait loops from spinning.
class NoControl : public ControlChannel {
 public:
  std::optional<uint32_t> Read(ControlValue) override { return std::nullopt; }
  bool Write(ControlValue, uint32_t) override { return false; }
  void SleepMs(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace

std::unique_ptr<BoardFeed> OpenServerBoard() { return std::make_unique<NoBoard>(); }
std::unique_ptr<ControlChannel> OpenServerControl() { return std::make_unique<NoControl>(); }

}  // namespace quorin::monitor
