#pragma once
// The TCP listener: accepts clients and runs one connection thread each.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "server/connection/conn_list.h"

namespace quorin {

// Starts listening on the port LoadTcpPort last returned. 1 when running, 0 otherwise
// (also 0 when already running).
int StartListener();
// Closes the listening socket and ends the accept thread; connections go on.
void StopListener();
// After a settings reload: keeps the listening socket (and every client waiting in its
// backlog) when the port did not change, else moves to the new port. Starts the
// listener when it was not running. 1 when listening afterwards.
int RestartListener();
// Ends every open connection (their close paths log CLOSE, finish dial records and
// free ports and lock files) and waits for them, at most `limit`. Stop the listener
// first so that no new ones come. Answers how many were still open at the limit.
int EndAllConnections(std::chrono::milliseconds limit);
// Soft limit of open descriptors up to the hard limit: every client costs a few.
// Done once by StartListener; false with errno when the limit could not be changed.
bool RaiseDescriptorLimit();
// Port the listener is bound to (useful when the settings asked for port 0); 0 when stopped.
int ListeningPort();

// Walks the connection list under the list lock, newest first. fn must not call back
// into the list.
void ForEachConnection(const std::function<void(const TcpProtocol&)>& fn);
// Ends the connection with this identifier (reason 2). 1 when it was found.
int EndConnectionById(int32_t id);
// Number of connections in the list.
int ConnectionCount();

// Next connection identifier: from 1, wrapping past INT32_MAX, never 0.
int32_t NextConnectionId();
void SetNextConnectionIdForTest(int32_t next);

// Makes the connection object for each accepted socket; the host hands it over before
// the listener starts. Without one (or when it returns nothing) the socket is closed.
using ConnectionFactory = std::function<std::shared_ptr<TcpProtocol>(int socket)>;
void SetConnectionFactory(ConnectionFactory factory);
inline void SetConnectionFactoryForTest(ConnectionFactory factory) { SetConnectionFactory(std::move(factory)); }

}  // namespace quorin
