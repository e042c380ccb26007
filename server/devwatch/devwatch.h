#pragma once
// New serial devices while the server runs: links that appear in /dev/serial/by-id
// are added to the port map under the next free COM name.
#include <functional>
#include <memory>
#include <string>

namespace quorin {

// The folder watched: $QUORIN_SERIAL_BY_ID when set, else /dev/serial/by-id.
std::string SerialByIdFolder();

// Adds device to the port map as COM<highest + 1> unless it, or the device it leads
// to, is mapped already. The COM name given, or "" when nothing was added.
std::string AddDeviceToPortMap(const std::string& device);

class DeviceWatch {
 public:
  using Added = std::function<void(const std::string& device, const std::string& comName)>;
  DeviceWatch();
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;
  // Watches folder (which may appear later) on a thread of its own; every new link
  // is offered to AddDeviceToPortMap and reported through added when it was added.
  bool Start(const std::string& folder, Added added);
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The server's watch of SerialByIdFolder(), each addition logged; it stops when
// destroyed.
std::unique_ptr<DeviceWatch> StartServerDeviceWatch();

}  // namespace quorin
