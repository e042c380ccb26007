#pragma once
// The connection list: every live connection is a node of an intrusive list. Nodes
// are owned by whatever runs them (shared_ptr: a connection thread, the relay's loop);
// the list only links them while they live. The listener owns the list.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  // The connection's life: 0 once it has ended, or kContinues when the rest of it
  // runs elsewhere (an event loop); it then hands itself to finish at its end.
  virtual int Run(PortAuth* auth) = 0;
  static constexpr int kContinues = 1;
  // Set by the listener before Run: what a connection that continued calls once, last.
  std::function<void(std::shared_ptr<TcpProtocol>)> finish;
  // Ends the connection from another thread; when the server stops there is no notice
  // and no REFUSED (the close path still logs CLOSE).
  virtual void EndWithReason(ConnectionEnd reason) = 0;
  virtual int32_t Id() const = 0;
  virtual PublishedConnection Published() const = 0;
};

// The live connections, newest first, under one lock. fn of ForEach must not call
// back into the list.
class ConnectionList {
 public:
  void Add(TcpProtocol& c) {
    std::lock_guard lk(mu_);
    c.next = head_.next;
    c.prev = &head_;
    if (head_.next) head_.next->prev = &c;
    head_.next = &c;
  }
  void Remove(TcpProtocol& c) {
    std::lock_guard lk(mu_);
    if (c.prev) c.prev->next = c.next;
    if (c.next) c.next->prev = c.prev;
    c.next = c.prev = nullptr;
  }
  void ForEach(const std::function<void(const TcpProtocol&)>& fn) const {
    std::lock_guard lk(mu_);
    for (const AnyList* n = head_.next; n; n = n->next) fn(static_cast<const TcpProtocol&>(*n));
  }
  // Shares of every connection (to end them outside the lock).
  std::vector<std::shared_ptr<TcpProtocol>> All() const {
    std::vector<std::shared_ptr<TcpProtocol>> out;
    std::lock_guard lk(mu_);
    for (AnyList* n = head_.next; n; n = n->next) out.push_back(static_cast<TcpProtocol*>(n)->shared_from_this());
    return out;
  }
  // The connection with this identifier, or nullptr.
  std::shared_ptr<TcpProtocol> Find(int32_t id) const {
    std::lock_guard lk(mu_);
    for (AnyList* n = head_.next; n; n = n->next) {
      auto* c = static_cast<TcpProtocol*>(n);
      if (c->Id() == id) return c->shared_from_this();
    }
    return nullptr;
  }
  int Count() const {
    std::lock_guard lk(mu_);
    int count = 0;
    for (const AnyList* n = head_.next; n; n = n->next) ++count;
    return count;
  }

 private:
  mutable std::mutex mu_;
  AnyList head_;  // sentinel
};

}  // namespace quorin
