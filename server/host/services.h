#pragma once
// What the host builds at start and hands to the parts that need them.
#include <functional>
#include <memory>

namespace quorin {

class SettingsStore;
class LogWriter;
class Listener;

struct ServerServices {
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<LogWriter> log;
  std::shared_ptr<Listener> listener;
};

// Builds the settings store, the log writer (files, ODBC, the journal, the board) and
// the listener, and installs the store and the writer where the process-wide front
// doors find them. Nothing is loaded or started yet. journalByDefault: records go to
// the journal unless [LOG] says otherwise.
ServerServices BuildServices(bool journalByDefault);

}  // namespace quorin
