#pragma once
// The port map: which device stands behind each COM name. Kept in
// <data folder>/ComPorts.ini, section [SERIALCOMM], one "<device path>=<COM name>"
// line per port, in file order. An unmapped COMn is /dev/ttyS<n-1>.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorin {

// Device path for a COM name (any letter case); "" when the name is not a COM name.
std::string ResolveComPort(std::string_view comName);

// The mapped ports in file order: (device path, COM name).
std::vector<std::pair<std::string, std::string>> ListComPorts();

// Creates ComPorts.ini from the machine's serial devices when it is missing.
// True when the file exists afterwards.
bool EnsurePortMap();

// Pieces of the above, open for tests and for the monitor.
std::string PortMapPath();
// Parses the text of a port map file: (device path, COM name) in file order.
std::vector<std::pair<std::string, std::string>> ParsePortMap(std::string_view text);
// The machine's serial devices under devRoot ("/dev"): serial/by-id links first,
// then ttyUSB*, ttyACM*, and ttyS* with a real UART (as sysRoot's class/tty/<name>/type
// tells; no device is opened); a device reached through a by-id link is not listed twice.
std::vector<std::string> ScanSerialDevices(const std::string& devRoot = "/dev",
                                           const std::string& sysRoot = "/sys");
// The file text for these devices, numbered COM1, COM2, ... in order.
std::string FormatPortMap(const std::vector<std::string>& devices);
// True when name begins with "COM" in any letter case.
bool IsComName(std::string_view name);

}  // namespace quorin
