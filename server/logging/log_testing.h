#pragma once
// Seams of the log writer for tests: the clock of the dial records and the status
// board the records go to.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/platform/files.h"

namespace quorin {

// 64-bit file time: 100 ns units since 1601-01-01 UTC.
using FileTimeClock = std::function<int64_t()>;
// Replaces the clock of StartDialRecord/FinishDialRecord; an empty function restores
// the system clock.
void SetDialClockForTest(FileTimeClock clock);
// SystemFileTime() of common/platform/files.h is the system clock.

// Routes board records to post instead of the board, with dataAreaSize standing in for
// board::DataAreaSize(). An empty post restores the board.
using BoardPost = std::function<void(const void* message, size_t length)>;
void SetBoardForTest(BoardPost post, size_t dataAreaSize);

// Forgets every pending dial record.
void ClearDialRecordsForTest();

}  // namespace quorin
