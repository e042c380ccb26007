#pragma once
// Board messages and a board in memory for the monitor's tests.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/board-client/board_client.h"

namespace quorin::testing {

inline std::vector<uint8_t> state(int32_t code) {
  std::vector<uint8_t> m(8);
  int32_t v[2] = {3, code};
  std::memcpy(m.data(), v, 8);
  return m;
}

inline std::vector<uint8_t> event(const std::string& comment) {
  std::vector<uint8_t> m(808, 0);
  int32_t type = 1;
  std::memcpy(m.data(), &type, 4);
  std::memcpy(m.data() + 708, comment.data(), std::min<size_t>(comment.size(), 99));
  return m;
}

inline std::vector<uint8_t> connections(int32_t count, int32_t records) {
  std::vector<uint8_t> m(8 + 216 * static_cast<size_t>(records), 0);
  int32_t head[2] = {2, count};
  std::memcpy(m.data(), head, 8);
  for (int32_t i = 0; i < records; ++i) {
    uint8_t* r = m.data() + 8 + 216 * i;
    std::string user = "user" + std::to_string(i);
    std::memcpy(r, user.data(), user.size());
    std::memset(r + 64, 'h', 64);  // a host name that fills its field has no terminator
    int32_t id = 100 + i;
    std::memcpy(r + 200, &id, 4);
  }
  return m;
}

// A type 2 message holding these connections.
inline std::vector<uint8_t> connectionList(const std::vector<monitor::Connection>& list) {
  std::vector<uint8_t> m = connections(static_cast<int32_t>(list.size()), static_cast<int32_t>(list.size()));
  for (size_t i = 0; i < list.size(); ++i) {
    uint8_t* r = m.data() + 8 + 216 * i;
    std::memset(r, 0, 216);
    const monitor::Connection& c = list[i];
    std::memcpy(r, c.user.data(), std::min<size_t>(c.user.size(), 63));
    std::memcpy(r + 64, c.system.data(), std::min<size_t>(c.system.size(), 63));
    std::memcpy(r + 128, c.ip.data(), std::min<size_t>(c.ip.size(), 19));
    std::memcpy(r + 148, c.port.data(), std::min<size_t>(c.port.size(), 19));
    std::memcpy(r + 168, c.pool.data(), std::min<size_t>(c.pool.size(), 23));
    std::memcpy(r + 192, &c.startTime, 8);
    std::memcpy(r + 200, &c.id, 4);
    std::memcpy(r + 204, &c.bytesToPort, 4);
    std::memcpy(r + 208, &c.bytesToClient, 4);
  }
  return m;
}

// A board in memory, written by the server's own writer and read by the common reader.
struct TestBoard {
  std::vector<uint8_t> block = std::vector<uint8_t>(board::kBoardSize, 0);
  int32_t count = 0;
  TestBoard() { board::ClearBoard(block.data()); }
  void Post(const std::vector<uint8_t>& m) { board::WriteMessage(block.data(), count, m.data(), m.size()); }
  // The server started again: the board is cleared and counts from 0.
  void Restart() {
    board::ClearBoard(block.data());
    count = 0;
  }
  std::unique_ptr<board::Reader> Reader() { return std::make_unique<board::Reader>(block.data()); }
};

}  // namespace quorin::testing
