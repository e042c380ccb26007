#include "common/platform/read_blocks.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorin {
namespace {

// Lends out every spare block, so that the counts a test sees are its own.
std::vector<ReadBuffer> EmptyTheList() {
  std::vector<ReadBuffer> held;
  while (SpareReadBlocks() > 0) held.push_back(LendReadBlock());
  return held;
}

TEST(ReadBlocks, ALentBlockGoesBackAndIsLentAgainAnOwnedBufferIsFreed) {
  const auto held = EmptyTheList();
  uint8_t* first = nullptr;
  {
    ReadBuffer b = LendReadBlock();
    first = b.get();
    b[0] = 1;
    b[kReadBlockSize - 1] = 2;
    EXPECT_EQ(SpareReadBlocks(), 0u);
  }
  EXPECT_EQ(SpareReadBlocks(), 1u);
  ReadBuffer again = LendReadBlock();
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(SpareReadBlocks(), 0u);
  {
    ReadBuffer owned = OwnedReadBuffer(4096);
    owned[4095] = 3;
  }
  EXPECT_EQ(SpareReadBlocks(), 0u);
  // Moved from owned to lent and back: each goes where it came from.
  ReadBuffer swap = OwnedReadBuffer(2048);
  swap = std::move(again);
  EXPECT_EQ(SpareReadBlocks(), 0u);
  swap.reset();
  EXPECT_EQ(SpareReadBlocks(), 1u);
}

TEST(ReadBlocks, TheListKeepsABoundedNumberAndThreadsShareIt) {
  {
    std::vector<ReadBuffer> many;
    for (int i = 0; i < 200; ++i) many.push_back(LendReadBlock());
  }
  EXPECT_GT(SpareReadBlocks(), 0u);
  EXPECT_LE(SpareReadBlocks(), 64u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        ReadBuffer b = LendReadBlock();
        b[i % kReadBlockSize] = static_cast<uint8_t>(i);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(SpareReadBlocks(), 64u);
}

}  // namespace
}  // namespace quorin
