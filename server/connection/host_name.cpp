// The client's address and the reverse lookup of its host name.
#include "server/connection/host_name.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "server/logging/log.h"

namespace quorin {
namespace {

size_t countOf(std::string_view s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

}  // namespace

// Keeps the peer in peer_ and peerLen_ for Start, so it must run before it. Any failure gives an
// empty address.
std::string HostNameResolver::ReadPeer(int socket) {
  peerLen_ = sizeof peer_;
  // A length of 0 marks the peer as unknown, and Start then launches no lookup.
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer_), &peerLen_) != 0) peerLen_ = 0;
  std::string address;
  if (peerLen_ > 0) {
    char host[65] = {};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&peer_), peerLen_, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) == 0) {
      address = host;
      // A mapped address such as ::ffff:a.b.c.d has three dots and three colons; dropping the 7
      // characters of "::ffff:" leaves a.b.c.d.
      if (countOf(address, '.') == 3 && countOf(address, ':') == 3) address.erase(0, 7);
      if (address.size() > 259) address.resize(259);
    }
  }
  return address;
}

void HostNameResolver::Start(const std::string& ip) {
  // The lambda gets copies and a share of the result, never this, so the lookup can finish after
  // the resolver is gone.
  auto result = result_;
  sockaddr_storage peer = peer_;
  socklen_t len = peerLen_;
  // An IPv4 client on the dual-stack socket is looked up by its IPv4 address, so
  // its name comes from the same records as for any IPv4 client.
  if (peer.ss_family == AF_INET6) {
    const auto* six = reinterpret_cast<const sockaddr_in6*>(&peer_);
    if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
      sockaddr_in four{};
      four.sin_family = AF_INET;
      four.sin_port = six->sin6_port;
      // The IPv4 address is the last 4 of the 16 bytes.
      std::memcpy(&four.sin_addr, six->sin6_addr.s6_addr + 12, 4);
      peer = sockaddr_storage{};
      std::memcpy(&peer, &four, sizeof four);
      len = sizeof four;
    }
  }
  if (len == 0) return;
  thread_.Start(LookupThreads(), [result, peer, len, ip] {
    char name[256] = {};
    // Without NI_NAMEREQD a peer that has no name yields its numeric address with rc 0, so the
    // error record is for other failures.
    int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&peer), len, name, sizeof name, nullptr, 0, 0);
    if (rc != 0) {
      LogEvent(LogRecord{
          .ip = ip, .host = "Unknown", .event = "ERROR", .comment = "Failed to resolve client IP"});
      return;
    }
    if (name[0] == '\0') return;
    std::lock_guard<std::mutex> lk(result->mu);
    result->name = name;
    result->resolved = true;
  });
}

bool HostNameResolver::WaitQuick(int ms) {
  if (!thread_.Running() || !thread_.WaitFor(ms)) return false;
  thread_.Release(0);
  return true;
}

bool HostNameResolver::Take(std::string& name) {
  std::lock_guard<std::mutex> lk(result_->mu);
  if (!result_->resolved) return false;
  // Clearing the flag makes each answer available once; name stays untouched when there is none.
  result_->resolved = false;
  name = result_->name;
  return true;
}

}  // namespace quorin
