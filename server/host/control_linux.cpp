#include "server/host/control.h"

#include <cstdio>
#include <cstring>
#include <cerrno>

#include "common/control/control_values.h"
#include "server/board/board.h"
#include "server/config/settings.h"
#include "server/host/host.h"
#include "server/host/metrics_wiring.h"
#include "server/listener/listener.h"

namespace quorin {
namespace {

// The acknowledgement. Should it not go out, the request file goes instead (a missing
// value is no request too), so that one request is never acted on twice.
void acknowledge(const char* name, uint32_t idle) {
  if (control::WriteValue(name, idle)) return;
  const int error = errno;
  const std::string path = control::ControlFolder() + "/" + name;
  if (::remove(path.c_str()) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "QuorinSvc: cannot acknowledge %s: %s\n", name, std::strerror(error));
  }
}

}  // namespace

void ResetControlValues() {
  if (!control::EnsureControlFolder() ||
      !control::WriteValue(control::kCloseConnectionQuery, control::kCloseIdle) ||
      !control::WriteValue(control::kUpdateSettingsQuery, control::kUpdateIdle)) {
    std::fprintf(stderr, "QuorinSvc: cannot reset the control values in %s: %s\n",
                 control::ControlFolder().c_str(), std::strerror(errno));
  }
}

void ReloadEverything(ServerServices& services) {
  ReloadSettings(services);
  ApplyMetricsSettings(*services.metrics);
  services.board->PublishConnections();
  services.settings->LoadLog();
  services.settings->LoadTls();
}

void PollControlValues(ServerServices& services, bool serviceMode) {
  if (auto id = control::ReadValue(control::kCloseConnectionQuery); id && *id != control::kCloseIdle) {
    services.listener->EndById(static_cast<int32_t>(*id));
    services.board->PublishConnections();
    acknowledge(control::kCloseConnectionQuery, control::kCloseIdle);
  }
  const auto code = control::ReadValue(control::kUpdateSettingsQuery);
  if (!code) return;
  if (*code == control::kUpdateReload) {
    ReloadEverything(services);
    acknowledge(control::kUpdateSettingsQuery, control::kUpdateIdle);
  } else if (*code == control::kUpdateStop) {
    // Acknowledged first: the stop ends the loop that would write it.
    acknowledge(control::kUpdateSettingsQuery, control::kUpdateIdle);
    if (!serviceMode) RequestStop();
  }
}

}  // namespace quorin
