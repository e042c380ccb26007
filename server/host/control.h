#pragma once
// The host's side of the control requests and the settings reload (inside server/host).
#include "server/host/services.h"

namespace quorin {

// Creates the control folder when missing and writes the idle values (0 and 100), so
// that a request left from an earlier run is not acted on.
void ResetControlValues();
// One poll of the two request values: close by identifier, reload (300), stop (310;
// a service only acknowledges it). Runs on the loop thread every 300 ms.
void PollControlValues(ServerServices& services, bool serviceMode);
// What a reload request does: ReloadSettings, the connection list to the board, the
// log and TLS settings.
void ReloadEverything(ServerServices& services);

}  // namespace quorin
