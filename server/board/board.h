#pragma once
// The status board the monitor reads. Until the shared-memory board exists these
// calls accept records and drop them; callers already go through this one place.
#include <cstddef>
#include <cstdint>

namespace quorin::board {

// Size of the data area a record must fit four times into (see the log writer).
// Returns 0 while no board exists.
size_t DataAreaSize();
// Appends one message (event trace type 1, connection list type 2, state type 3, dialed type 4).
void PostBoardMessage(const void* message, size_t length);
// Builds and posts the connection list from the listener's list.
void PublishConnections();
// Posts a server state message (0 alive, 1 stopped, 2 started, 4 removed).
void PostServerState(int32_t value);
bool CreateBoard();
void CloseBoard();

}  // namespace quorin::board
