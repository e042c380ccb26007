/*
 * Free board functions that do nothing: posts are dropped and creation reports success.
 */
#include "server/board/board.h"

namespace quorin::board {

size_t DataAreaSize() { return 0; }
void PostBoardMessage(const void*, size_t) {}
void PublishConnections() {}
void PostServerState(int32_t) {}
bool CreateBoard() { return true; }
void CloseBoard() {}

}  // namespace quorin::board
