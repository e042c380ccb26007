#pragma once
// The connection's pool and the port it holds: choosing a port of the pool, opening
// it (the driver takes the device's lock file), holding it and handing it back.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/config/pool.h"
#include "server/serial/serial_drive.h"
#include "server/telnet/comport.h"

namespace quorin {

class ConnectionLog;
class SerialPorts;
class SettingsStore;

class PortLease {
 public:
  PortLease(ConnectionLog& log, SettingsStore& settings, const SerialPorts& ports);
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;

  // Takes pool n's record and remembers n; false when the pool does not exist.
  bool AdoptPool(int n);
  // Points the lease at pool n's round-robin cursor (a cursor above 256 is reset to 1).
  void UsePoolCursor(int n);
  const PoolRecord& Pool() const { return *pool_; }
  // What the OPEN record says of the connection's encryption ("" without TLS).
  void SetEncryption(std::string note) { encryption_ = std::move(note); }

  // The client's pool request: takes its pool and port, answers with a kPoolResult code.
  // comPortAgreed: the client speaks the COM-port option (the pool's default flow
  // control is then left to it).
  uint8_t AnswerPoolRequest(const PoolAsk& ask, bool comPortAgreed);
  // Takes and opens a port of the pool; its name, empty when none.
  std::string ChoosePort(bool comPortAgreed);
  // Opens the named port if it stands in the pool.
  bool OpenNamedPort(const std::string& name, bool comPortAgreed);
  // Creates the driver for the port and logs OPEN. True when the port opened.
  bool OpenPort(const std::string& name, bool comPortAgreed);

  SerialDrive* Driver() const { return driver_.get(); }
  const SerialDrivePtr& DriverPtr() const { return driver_; }
  // Identifies the port's dial record.
  const void* DialId() const { return driverId_.load(); }
  // What the last attempts found: a refused pool request, a port, an unknown pool.
  bool Refused() const { return refused_; }
  void SetRefused() { refused_ = true; }
  bool PortFound() const { return portFound_; }
  // True once after an unknown pool was asked for.
  bool TakeInvalidPool() { return std::exchange(invalidPool_, false); }
  bool InvalidPool() const { return invalidPool_; }

  // Explains a failure of the port in the log, once per connection.
  void LogPortError(const std::string& what, int err);
  // Marks the port's error as told (a lost device says it itself).
  void SetErrorTold() { errorTold_.store(true); }
  // The steps of handing the port back, in the close path's order: the device is
  // closed, the driver let go (once its thread has ended), a borrowed port returned.
  void CloseDevice();
  void DropDriver() { driver_.reset(); }
  void ReturnBorrowed();
  // Closes the driver at the end of the connection; false when that failed.
  bool Dispose();

 private:
  ConnectionLog& log_;
  SettingsStore& settings_;  // the pool table
  const SerialPorts& ports_;
  // The pool as loaded when the connection took it, shared with the other connections
  // (13 kB a copy); a reload meanwhile leaves it as it was.
  std::shared_ptr<const PoolRecord> pool_;
  int poolNumber_ = 1;
  std::atomic<int32_t>* cursor_ = nullptr;
  std::string encryption_;
  bool refused_ = false;
  bool portFound_ = false;
  bool invalidPool_ = false;
  bool borrowed_ = false;
  SerialDrivePtr driver_;
  std::atomic<const void*> driverId_{nullptr};
  PortSettings openSettings_{};
  uint32_t openModemStatus_ = 0;
  std::atomic<bool> errorTold_{false};
};

// Remote-access takeover of ports has no counterpart here: nothing is loaded and
// no port was ever held for incoming calls.
void LoadRemoteAccess();
int RemoteAccessPort(const std::string& portName, bool allowIncoming, bool queryOnly);

}  // namespace quorin
