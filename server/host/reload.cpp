#include <atomic>

#include "server/auth/auth.h"
#include "server/config/settings.h"
#include "server/host/host.h"
#include "server/listener/listener.h"

namespace quorin {

void ProbeDirectoryForPools(const PoolTable& pools) {
  // Only account logins ask the directory: a server without them never loads the
  // directory client (and the TLS stack it brings). The first table with one probes,
  // once for the life of the process.
  static std::atomic<bool> probed{false};
  if (probed.load()) return;
  for (int n = 1; n <= kMaxPools; ++n) {
    auto pool = pools.Share(n);
    if (pool && pool->Auth.Mode() == AuthMode::kAccount) {
      if (!probed.exchange(true)) ProbeDomainMember();
      return;
    }
  }
}

void ReloadSettings(ServerServices& services) {
  SettingsStore& settings = *services.settings;
  settings.LoadTcpPort();
  // Open connections are not touched; only new ones see the new port and pools.
  services.listener->Restart();
  settings.Pools().Load();
  EnsureDialRulesFiles(settings.Pools());
  ProbeDirectoryForPools(settings.Pools());
}

}  // namespace quorin
