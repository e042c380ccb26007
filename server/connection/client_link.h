#pragma once
// The connection's end of its client: the socket, the TLS wrapper around it (plain
// when TLS is off) and the send lock through which every byte to the client leaves.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "common/tls/cssl.h"

namespace quorin {

class ClientLink final {
 public:
  explicit ClientLink(int socket);
  ~ClientLink();
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;

  int Socket() const { return socket_; }
  // Wraps the socket (type 0: plain), which the wrapper owns from then on.
  std::shared_ptr<CSSL_Server> Wrap(int type);
  std::shared_ptr<CSSL_Server> Tls() const;
  void SetReadTimeout(int ms);

  // Sends bytes whole under the send lock. False when the transport failed.
  bool Send(const void* bytes, size_t len);
  bool Send(std::string_view text) { return Send(text.data(), text.size()); }
  bool Send(std::span<const uint8_t> bytes) { return Send(bytes.data(), bytes.size()); }
  // Port data with every 255 doubled, in one locked write; a failure is remembered.
  bool SendPortData(const uint8_t* bytes, uint32_t count);
  // Clear text past the TLS layer, under the send lock.
  void SendRaw(std::string_view text);

  // The client closed its end or was reset, seen without reading its socket.
  bool Gone() const;
  // Closes the TLS layer, or shuts the socket down before there is one: wakes every
  // thread of the connection that waits on the client.
  void Shut();
  // Closes the TLS layer at the end of the connection (after a pause for what is
  // still going out); false when that failed.
  bool Dispose();

  // The client's socket is taken as closed: the read loop ends.
  bool Closed() const { return closed_.load(); }
  void SetClosed(bool closed) { closed_.store(closed); }
  // A write of port data to the client failed.
  bool SendFailed() const { return sendFailed_.load(); }

 private:
  // Sends bytes whole through the transport; the caller holds sendMu_.
  bool WriteWhole(const uint8_t* bytes, size_t len);

  const int socket_;
  bool ownsSocket_ = true;  // until the wrapper takes the socket over
  mutable std::mutex tlsMu_;
  std::shared_ptr<CSSL_Server> tls_;
  std::mutex sendMu_;
  std::vector<uint8_t> sendBuf_;  // doubled port data, built under sendMu_
  std::atomic<bool> closed_{true};
  std::atomic<bool> sendFailed_{false};
};

}  // namespace quorin
