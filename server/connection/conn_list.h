#pragma once
// The connection list: every live connection is a node, the head is the sentinel
// and carries the list lock. Nodes are owned by their connection threads
// (shared_ptr); the list only links them while they live.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quorin {

class PortAuth;

// Why a connection is ended from another thread (numbers as the control requests know them).
enum class ConnectionEnd : int {
  kIdle = 1,
  kReset = 2,
  kHour = 3,
  kCredentials = 4,
  kServerStop = 5
};

class AnyList {
 public:
  virtual ~AnyList() = default;
  AnyList* next = nullptr;
  AnyList* prev = nullptr;
};

class MgrListHead : public AnyList {
 public:
  std::mutex lock;
};

// What the status board shows of one connection.
struct PublishedConnection {
  int32_t id = 0;
  std::string user;
  std::string hostName;
  std::string address;
  std::string port;   // display port name (at most 7 characters)
  std::string pool;   // display pool name
  int64_t startTime = 0;
  uint32_t bytesToPort = 0;
  uint32_t bytesToClient = 0;
  bool closing = false;
};

class TcpProtocol : public AnyList, public std::enable_shared_from_this<TcpProtocol> {
 public:
  // Clears the published texts and sets identifier and start time; called once,
  // before the connection joins the list.
  virtual void Begin(int32_t id, int64_t startTime) = 0;
  // The connection's life; returns 0.
  virtual int Run(PortAuth* auth) = 0;
  // Ends the connection from another thread; when the server stops there is no notice
  // and no REFUSED (the close path still logs CLOSE).
  virtual void EndWithReason(ConnectionEnd reason) = 0;
  virtual int32_t Id() const = 0;
  virtual PublishedConnection Published() const = 0;
};

}  // namespace quorin
