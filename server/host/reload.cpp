#include "server/config/settings.h"
#include "server/host/host.h"
#include "server/listener/listener.h"

namespace quorin {

void ReloadSettings() {
  LoadTcpPort();
  // Open connections are not touched; only new ones see the new port and pools.
  RestartListener();
  Pools().Load();
  EnsureDialRulesFiles();
}

}  // namespace quorin
