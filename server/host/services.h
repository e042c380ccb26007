#pragma once
// What the host builds at start and hands to the parts that need them.
#include <functional>
#include <memory>

namespace quorin {

class SettingsStore;
class LogWriter;
class Listener;
class DeviceWatch;
class SerialPorts;
class LoginThrottle;
namespace board {
class Board;
}
namespace metrics {
class Endpoint;
}

struct ServerServices {
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<LogWriter> log;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<board::Board> board;
  std::shared_ptr<DeviceWatch> devices;  // while the server runs
  std::shared_ptr<metrics::Endpoint> metrics;
  std::shared_ptr<const SerialPorts> ports;
  std::shared_ptr<LoginThrottle> throttle;  // failed logins per address  // the serial drivers, with /run/lock
};

// Builds the settings store, the status board, the log writer (files, ODBC, the
// journal, the board) and the listener, and installs the store, the board and the
// writer where the process-wide front doors find them. Nothing is loaded or started yet. journalByDefault: records go to
// the journal unless [LOG] says otherwise.
ServerServices BuildServices(bool journalByDefault);

}  // namespace quorin
