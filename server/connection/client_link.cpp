/*
 * Sends the connection's outgoing bytes through one transport wrapper held as a shared pointer.
 * Wrap installs it; before that, and after Dispose, data sends fail and the client counts as gone.
 * Methods that use the wrapper take their own share through Tls(), so it outlives its removal from
 * the member. Where both locks are held, sendMu_ is taken before tlsMu_.
 */
#include "server/connection/client_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "server/connection/timings.h"
#include "server/telnet/telnet.h"

namespace quorin {

namespace {
// A doubling buffer grown past this by a burst is given back at the next small send.
constexpr size_t kKeptSendBuffer = 8192;
}  // namespace

ClientLink::ClientLink(int socket) : socket_(socket) {}

ClientLink::~ClientLink() {
  Dispose();
  if (ownsSocket_ && socket_ >= 0) close(socket_);
}

std::shared_ptr<CSSL_Server> ClientLink::Wrap(int type) {
  auto tls = std::make_shared<CSSL_Server>(socket_, type);
  {
    std::lock_guard<std::mutex> lk(tlsMu_);
    tls_ = tls;
  }
  // Cleared only once the wrapper exists, so the destructor closes the descriptor itself only when
  // no wrapper took it over.
  ownsSocket_ = false;
  return tls;
}

std::shared_ptr<CSSL_Server> ClientLink::Tls() const {
  std::lock_guard<std::mutex> lk(tlsMu_);
  return tls_;
}

void ClientLink::SetReadTimeout(int ms) {
  if (auto t = Tls()) t->SetReadTimeout(ms);
}

bool ClientLink::WriteWhole(const uint8_t* bytes, size_t len) {
  auto tls = Tls();
  if (!tls) return false;
  // Write sends everything or fails; a positive answer means all bytes went out.
  while (len > 0) {
    // Write takes an int, so longer data goes out in steps of at most 1073741824 bytes: 3 GiB
    // takes three.
    int chunk = static_cast<int>(std::min<size_t>(len, 1u << 30));
    if (tls->Write(bytes, chunk) <= 0) return false;
    bytes += chunk;
    len -= static_cast<size_t>(chunk);
  }
  return true;
}

bool ClientLink::Send(const void* bytes, size_t len) {
  if (len == 0) return true;
  std::lock_guard<std::mutex> lk(sendMu_);
  return WriteWhole(static_cast<const uint8_t*>(bytes), len);
}

bool ClientLink::SendPortData(const uint8_t* bytes, uint32_t count) {
  bool ok;
  {
    std::lock_guard<std::mutex> lk(sendMu_);
    if (std::memchr(bytes, telnet::kIac, count) == nullptr) {
      ok = WriteWhole(bytes, count);
    } else {
      // One buffer of twice the size at most, so one locked write sends it all.
      const size_t most = static_cast<size_t>(count) * 2;
      // clear() keeps the capacity, so only the swap gives memory back. After 50000 bytes the
      // buffer holds at least 100000; a later escaped send of 3000 needs 6000, within 8192, and
      // frees it first.
      if (most <= kKeptSendBuffer && sendBuf_.capacity() > kKeptSendBuffer) std::vector<uint8_t>().swap(sendBuf_);
      sendBuf_.clear();
      sendBuf_.reserve(most);
      AppendEscapedIac(sendBuf_, bytes, count);
      ok = WriteWhole(sendBuf_.data(), sendBuf_.size());
    }
  }
  if (!ok) sendFailed_.store(true);
  return ok;
}

void ClientLink::SendRaw(std::string_view text) {
  if (auto tls = Tls()) {
    std::lock_guard<std::mutex> lk(sendMu_);
    tls->RawSend(text.data(), static_cast<int>(text.size()));
  }
}

bool ClientLink::Gone() const {
  auto tls = Tls();
  if (!tls || tls->Socket() < 0) return true;
  pollfd p{tls->Socket(), POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void ClientLink::Shut() {
  if (auto t = Tls()) {
    t->Close();
  } else if (socket_ >= 0) {
    shutdown(socket_, SHUT_RDWR);
  }
}

bool ClientLink::Dispose() {
  std::shared_ptr<CSSL_Server> tls;
  {
    std::lock_guard<std::mutex> send(sendMu_);
    std::lock_guard<std::mutex> lk(tlsMu_);
    // Taking the pointer out under both locks waits for a running send, and a repeated call, such
    // as the destructor's, finds nothing and returns true.
    tls = std::move(tls_);
  }
  if (!tls) return true;
  try {
    tls->Close();
    Pause(100);
    tls.reset();
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace quorin
