/*
 * Passes a state text to sd_notify, looked up at run time; when the library cannot be loaded, the
 * notice is dropped and stderr told once.
 */
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/dynlib/dynlib.h"
#include "server/host/notify.h"

namespace quorin {

void NotifyServiceManager(const std::string& state) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return;
  static DynamicLibrary library(QUORIN_SYSTEMD_SONAME);
  static decltype(&::sd_notify) notify = nullptr;
  if (!library.Load({Slot("sd_notify", notify)})) {
    static std::once_flag told;
    std::call_once(told, [] { std::fprintf(stderr, "QuorinSvc: no notices to systemd: %s\n", library.Error().c_str()); });
    return;
  }
  // The 0 leaves NOTIFY_SOCKET in the environment, so later notices still find it.
  notify(0, state.c_str());
}

}  // namespace quorin
