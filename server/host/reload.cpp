#include "server/config/settings.h"
#include "server/host/host.h"
#include "server/listener/listener.h"

namespace quorin {

void ReloadSettings(ServerServices& services) {
  SettingsStore& settings = *services.settings;
  settings.LoadTcpPort();
  // Open connections are not touched; only new ones see the new port and pools.
  services.listener->Restart();
  settings.Pools().Load();
  EnsureDialRulesFiles(settings.Pools());
}

}  // namespace quorin
