#pragma once
// -instserv and -deleteserv: the systemd unit, the quorin group, the data folder's
// access, the firewall rule and the monitor's desktop autostart entry.
#include <sys/types.h>

#include <string>

namespace quorin {

inline constexpr const char* kServiceName = "QuorinSvc";
inline constexpr const char* kServiceUnit = "QuorinSvc.service";
inline constexpr const char* kServiceDisplayName = "Quorin Server";
inline constexpr const char* kServiceDescription =
    "Shares Modems or other COM port devices over a network";
inline constexpr const char* kGroupName = "quorin";
inline constexpr const char* kMonitorProgram = "QuorinSvcMon";
inline constexpr const char* kFirewallRuleName = "Quorin Server Inbound TCP/6000";

// System folders are looked up under $QUORIN_SYSROOT (default "/"), so an install can
// be tried in a scratch tree.
std::string SystemRoot();
std::string ServiceUnitPath();
std::string AutostartEntryPath();
// /etc/pam.d/quorinsvc under the system root.
std::string PamServicePath();
// The unit the quorin-server package installed (/lib or /usr/lib/systemd/system under the
// system root), or "" when there is none.
std::string PackagedUnitPath();

// Text of QuorinSvc.service for a server in programFolder; dataDir is written as the
// unit's QUORIN_DATA_DIR when not empty.
std::string ServiceUnitText(const std::string& programFolder, const std::string& dataDir);
// Text of the monitor's autostart entry.
std::string AutostartEntryText(const std::string& programFolder);

// False when the machine has no X11 or Wayland session type installed.
bool HasGraphicalSession();

// Starts <program folder>/QuorinSvcMon with arg when a display is available and the
// program is there. The monitor's pid, or 0 when it was not started.
pid_t StartMonitor(const char* arg);

// Said when -instserv or -deleteserv meets the package's unit: the package manager owns
// that service, and a second unit in /etc would shadow it.
std::string PackagedServiceRefusal(const std::string& unitPath);

// Each step goes on when an earlier one fails; nothing is reported.
void InstallServer();
void UninstallServer();

}  // namespace quorin
