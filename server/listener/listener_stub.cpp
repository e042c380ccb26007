// Placeholder until the listener lands: accepts nothing.
#include "server/listener/listener.h"

namespace quorin {
int StartListener() { return 0; }
void StopListener() {}
}  // namespace quorin
