#pragma once
// Process entry, the start and stop order of the server and its event loop.
#include <functional>

namespace quorin {

// Work that other parts of the server plug into the start sequence and the loop.
// An empty function is skipped.
struct ServerHooks {
  std::function<void()> probeDomainController;  // at start, before state 2 is posted
  std::function<void()> loadRemoteAccess;
  std::function<void()> resetControlValues;
  std::function<void()> pollControlValues;  // every 300 ms on the loop thread
};
void SetServerHooks(ServerHooks hooks);

// Loads the settings, creates the board, arms the loop's timers (when a loop runs),
// loads the pools, logs "Service Start" and starts the listener.
void StartServer();
// Logs "Service Stop", posts state 1 and closes the board. Runs once; later calls do
// nothing. Does not stop the listener.
void StopServer();

// Asks the running event loop to end; the server then stops. Safe from any thread.
void RequestStop();

// The whole program: QuorinSvc's main.
int HostMain(int argc, char** argv);

}  // namespace quorin
