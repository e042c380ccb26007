#include "server/connection/client_input.h"

#include <algorithm>
#include <string>

#include "server/connection/client_link.h"
#include "server/connection/connection_log.h"
#include "server/logging/log.h"

namespace quorin {
namespace {
constexpr uint32_t kFastClientRead = 16384;
constexpr uint32_t kFirstInputBuffer = kReadBlockSize;
}  // namespace

void ClientInput::Reserve(uint32_t want) {
  const uint32_t needed = count_ + want;
  if (needed <= capacity_) return;
  uint32_t size = std::max(capacity_ * 2, kFirstInputBuffer);
  while (size < needed) size *= 2;
  size = std::min(size, kTelnetInputBufferSize);
  ReadBuffer bigger = size == kReadBlockSize ? LendReadBlock() : OwnedReadBuffer(size);
  if (count_ > 0) std::copy_n(buffer_.get(), count_, bigger.get());
  buffer_ = std::move(bigger);
  capacity_ = size;
}

void ClientInput::WarnInputFull() {
  if (fullWarned_) return;
  fullWarned_ = true;
  const ConnectionFields f = log_.Fields();
  LogEvent(LogRecord{.ip = f.address, .host = f.hostName, .event = "WARNING",
                     .comment = "Incoming TCP buffer is almost full"});
}

void ClientInput::ReleaseIdleBuffer() {
  if (count_ != 0 || capacity_ > kReadBlockSize) return;
  buffer_.reset();
  capacity_ = 0;
}

ReadOutcome ClientInput::Read(bool timeoutCloses, bool fast, bool ready) {
  if (count_ >= kTelnetInputFullMark) {
    // The parser drops an oversized subnegotiation, so the buffer cannot stay
    // this full; should it anyway, end the connection instead of waiting forever.
    WarnInputFull();
    link_.SetClosed(true);
    return ReadOutcome::kClosed;
  }
  auto tls = link_.Tls();
  if (!tls) {
    link_.SetClosed(true);
    return ReadOutcome::kClosed;
  }
  // A pool that turned gathering off wants speed: its client is read in larger
  // pieces, which also reach the device in larger writes.
  const uint32_t room = kTelnetInputBufferSize - count_;
  const uint32_t want = std::min(room, fast ? fastRead_ : kTelnetMaxRead);
  const auto failed = [&](bool timedOut) {
    if (!timedOut || timeoutCloses) link_.SetClosed(true);
    return timedOut ? ReadOutcome::kTimedOut : ReadOutcome::kClosed;
  };
  if (!ready && count_ == 0 && capacity_ <= kReadBlockSize && tls->Type() == 0) {
    // Nothing left to parse: the lent block goes back for the wait.
    ReleaseIdleBuffer();
    const int w = tls->WaitReadable();
    if (w <= 0) return failed(w == 0);
  }
  Reserve(want);
  uint8_t* at = buffer_.get() + count_;
  int n = tls->Read(at, static_cast<int>(want));
  if (n <= 0) return failed(n < 0 && tls->LastReadTimedOut());
  // A fast client that fills its reads gets larger ones, up to kFastClientRead; one that
  // sends little keeps a small buffer.
  if (fast && static_cast<uint32_t>(n) == want && fastRead_ < kFastClientRead) fastRead_ *= 2;
  echoed_.clear();
  if (echo_.load() && at[0] != telnet::kIac) echoed_.assign(reinterpret_cast<const char*>(at), static_cast<size_t>(n));
  count_ += static_cast<uint32_t>(n);
  return ReadOutcome::kData;
}

void ClientInput::FinishRead() {
  if (events_.DroppedSubnegotiation()) WarnInputFull();
  if (!echoed_.empty()) link_.Send(echoed_.data(), echoed_.size());
  echoed_.clear();
}

}  // namespace quorin
