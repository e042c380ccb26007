#pragma once
// The client's address and the reverse lookup of its name. The lookup runs on
// its own thread and writes only into a shared result, so a late answer never
// lands in a connection that has gone.
#include <memory>
#include <mutex>
#include <string>

#include <sys/socket.h>

#include "server/connection/bounded_thread.h"

namespace quorin {

class HostNameResolver {
 public:
  HostNameResolver() : result_(std::make_shared<Result>()) {}

  // Reads the socket's peer; its numeric address, "" when unknown. An IPv4 client
  // on the dual-stack socket loses its IPv4-mapped prefix.
  std::string ReadPeer(int socket);
  // Starts the lookup of the peer read last; ip names the client in the record of
  // a failed lookup.
  void Start(const std::string& ip);
  // Waits up to ms for a lookup that is still running, then joins it. True when it
  // had finished in time (a fresh answer may then be taken).
  bool WaitQuick(int ms);
  // Takes an answer that came since the last call; false when there is none.
  bool Take(std::string& name);
  // Waits up to ms for the lookup thread, then lets it go.
  void Release(int ms) { thread_.Release(ms); }

 private:
  struct Result {
    std::mutex mu;
    bool resolved = false;
    std::string name;
  };
  sockaddr_storage peer_{};
  socklen_t peerLen_ = 0;
  const std::shared_ptr<Result> result_;
  BoundedThread thread_;
};

}  // namespace quorin
