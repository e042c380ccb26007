#pragma once
// The TCP listener: accepts clients and runs one connection thread each.

namespace quorin {

// Starts listening on the port LoadTcpPort last returned. 1 when running, 0 otherwise
// (also 0 when already running).
int StartListener();
// Closes the listening socket and ends the accept thread; connections go on.
void StopListener();

}  // namespace quorin
