#pragma once
// Process entry, the start and stop order of the server and its event loop.
#include <functional>

#include "server/host/services.h"

namespace quorin {

class PoolTable;

// Settings reload: the [TCPIP] port, listener restart on that port, the pools and
// their dial rules files. Open connections keep their pool copies.
void ReloadSettings(ServerServices& services);

// Asks whether a directory answers (the domain member flag) the first time the
// pools have one with account logins; nothing before.
void ProbeDirectoryForPools(const PoolTable& pools);

// Asks the running event loop to end; the server then stops. Safe from any thread.
void RequestStop();

// The whole program: QuorinSvc's main.
int HostMain(int argc, char** argv);

}  // namespace quorin
