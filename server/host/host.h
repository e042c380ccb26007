#pragma once
// Process entry, the start and stop order of the server and its event loop.
#include <functional>

namespace quorin {

// Work that other parts of the server plug into the start sequence.
// An empty function is skipped.
struct ServerHooks {
  // At start, after the board's wait and before state 2 is posted. The probe bounds
  // its own wait (2 s) and may go on in the background after it returns.
  std::function<void()> probeDomainController;
  std::function<void()> loadRemoteAccess;
};
void SetServerHooks(ServerHooks hooks);

// Loads the log and TLS settings, creates the board, probes for a domain, posts state
// 2, resets the control values, arms the loop's timers (when a loop runs), loads the
// pools and dial rules files, logs "Service Start" and starts the listener.
void StartServer();
// Logs "Service Stop", posts state 1 and closes the board. Runs once; later calls do
// nothing. Does not stop the listener.
void StopServer();

// Settings reload: LoadTcpPort, listener restart on that port, LoadPools,
// EnsureDialRulesFiles. Open connections keep their pool copies.
void ReloadSettings();

// Asks the running event loop to end; the server then stops. Safe from any thread.
void RequestStop();

// The whole program: QuorinSvc's main.
int HostMain(int argc, char** argv);

}  // namespace quorin
