#pragma once
// Readiness and reload notices to the service manager.
#include <string>

namespace quorin {

// Sends state ("READY=1", ...) when the process runs under a service manager that
// listens ($NOTIFY_SOCKET); nothing otherwise. libsystemd is opened on the first
// notice that has somewhere to go.
void NotifyServiceManager(const std::string& state);

}  // namespace quorin
