#pragma once
// What the client sends, read and taken apart: the input buffer, the Telnet state
// of the connection and the echo of a login name.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/platform/read_blocks.h"
#include "server/telnet/telnet.h"

namespace quorin {

class ClientLink;
class ConnectionLog;

enum class ReadOutcome { kData, kTimedOut, kClosed };

class ClientInput {
 public:
  ClientInput(ClientLink& link, ConnectionLog& log) : link_(link), log_(log) {}

  // One read from the client, in larger pieces when fast; kData when bytes wait to be
  // parsed. A timeout closes the link when timeoutCloses.
  // ready: an event loop found the client readable, so no wait before the read.
  ReadOutcome Read(bool timeoutCloses, bool fast, bool ready = false);
  // A plain client with nothing left to parse gives its lent block back while it is
  // waited for: an idle client holds none.
  void ReleaseIdleBuffer();
  // Parses what waits, up to the next COM-port subnegotiation: true when more is left
  // to parse once the events are carried out (no read in between).
  bool Parse() { return ParseNetworkInput(telnet_, buffer_.get(), count_, events_); }
  const TelnetEvents& Events() const { return events_; }
  // After the last parse of a read: the warning for a dropped subnegotiation and the
  // echo of what was read.
  void FinishRead();

  TelnetState& Telnet() { return telnet_; }
  const TelnetState& Telnet() const { return telnet_; }
  bool ComPortAgreed() const { return telnet_.comPortOption.load() != 0; }
  void SetEcho(bool on) { echo_.store(on); }

 private:
  // The full input buffer is worth one WARNING per connection, not one per read.
  void WarnInputFull();

  ClientLink& link_;
  ConnectionLog& log_;
  TelnetState telnet_;
  // Room for count_ + want bytes, grown up to kTelnetInputBufferSize.
  void Reserve(uint32_t want);

  // Made on the first read and grown as reads need it. Not cleared: only its first
  // count_ bytes are ever read. A first-size buffer is a lent block, given back while
  // a plain client with nothing left to parse is waited for: an idle client holds none.
  ReadBuffer buffer_;
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
  uint32_t fastRead_ = kTelnetMaxRead;  // the next read's size when reads are fast
  bool fullWarned_ = false;
  std::atomic<bool> echo_{false};
  std::string echoed_;   // what the last read brought, to echo (the parser works in place)
  TelnetEvents events_;  // of the last parse, kept warm
};

}  // namespace quorin
