#pragma once
// The TCP listener: accepts clients, runs each on a thread of the connection pool
// (which a relaying connection gives back to the pool) and owns the list of live
// connections.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "server/connection/conn_list.h"

namespace quorin {

class SettingsStore;

// Connection identifiers: from first, wrapping past INT32_MAX, never 0.
class ConnectionIds {
 public:
  explicit ConnectionIds(int32_t first = 1) : next_(first == 0 ? 1 : first) {}
  int32_t Next();

 private:
  std::atomic<int32_t> next_;
};

// Makes the connection object for each accepted socket. When it returns nothing the
// socket is closed.
using ConnectionFactory = std::function<std::shared_ptr<TcpProtocol>(int socket)>;

class Listener {
 public:
  // settings gives the [TCPIP] port at every start; listChanged runs (on the
  // connection's thread) after a connection has left the list.
  Listener(std::shared_ptr<const SettingsStore> settings, ConnectionFactory factory,
           std::function<void()> listChanged = {}, int32_t firstId = 1);
  // Stops listening; connections go on until they end.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts listening on the settings' port. 1 when running, 0 otherwise (also 0 when
  // already running).
  int Start();
  // Closes the listening socket and ends the accept thread; connections go on.
  void Stop();
  // After a settings reload: keeps the listening socket (and every client waiting in
  // its backlog) when the port did not change, else moves to the new port. Starts the
  // listener when it was not running. 1 when listening afterwards.
  int Restart();
  // Port the listener is bound to (useful when the settings asked for port 0); 0 when stopped.
  int ListeningPort() const;

  // Ends every open connection (their close paths log CLOSE, finish dial records and
  // free ports and lock files) and waits for them, at most `limit`. Stop the listener
  // first so that no new ones come. Answers how many were still open at the limit.
  int EndAll(std::chrono::milliseconds limit);
  // Ends the connection with this identifier (reason 2). 1 when it was found.
  int EndById(int32_t id);
  const ConnectionList& Connections() const;

  struct State;  // inside the listener's threads

 private:
  int startLocked();
  void stopLocked();
  std::shared_ptr<const SettingsStore> settings_;
  std::shared_ptr<State> state_;  // shared with the accept and connection threads
};

// Soft limit of open descriptors up to the hard limit: every client costs a few.
// Done once by the first start; false with errno when the limit could not be changed.
bool RaiseDescriptorLimit();

}  // namespace quorin
