#include "server/telnet/telnet.h"

#include <array>
#include <cstring>
#include <stdexcept>

namespace quorin {

using namespace telnet;

void TelnetState::Reset() {
  telnetClient = 0;
  negotiationFinished = 0;
  comPortOption = 0;
  binary = 0;
  suppressGoAhead = 0;
  echoState = 2;
  authRequested = 0;
  skippingSubnegotiation = false;
}

std::span<const uint8_t> TelnetOffer() {
  static constexpr uint8_t kOffer[18] = {
      kIac, kDo, kOptComPort,         kIac, kWill, kOptComPort,
      kIac, kDo, kOptBinary,          kIac, kWill, kOptBinary,
      kIac, kDo, kOptSuppressGoAhead, kIac, kWill, kOptSuppressGoAhead,
  };
  return kOffer;
}

std::array<uint8_t, 3> TelnetCommand(uint8_t command, uint8_t option) { return {kIac, command, option}; }

std::array<uint8_t, 3> AuthenticationRequest(TelnetState& state) {
  state.authRequested = 1;
  return TelnetCommand(kDo, kOptAuthentication);
}

std::span<const uint8_t> WipeBytes() {
  static constexpr auto kWipe = [] {
    std::array<uint8_t, 48> bytes{};
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = k >= 16 && k < 32 ? ' ' : 8;
    return bytes;
  }();
  return kWipe;
}

bool FinishTelnetDetection(TelnetState& state) {
  if (state.negotiationFinished) return false;
  state.comPortOption = 0;
  state.negotiationFinished = 1;
  return true;
}

bool DetectTelnetClient(TelnetState& state, const std::function<int()>& readStep, int reads) {
  for (int i = 0; i < reads && !state.negotiationFinished; ++i) {
    if (readStep() == 0) break;  // the client is gone; nothing more will come
  }
  return FinishTelnetDetection(state);
}

void TelnetEvents::Add(Kind kind, const uint8_t* bytes, size_t len) {
  list_.push_back(Event{kind, static_cast<uint32_t>(store_.size()), static_cast<uint32_t>(len)});
  store_.insert(store_.end(), bytes, bytes + len);
}

void TelnetEvents::AddReply(uint8_t command, uint8_t option) {
  const auto bytes = TelnetCommand(command, option);
  Add(Kind::kReply, bytes.data(), bytes.size());
}

namespace {

// Position of the IAC of the IAC SE that ends a subnegotiation whose body starts
// at `from`, or `n` when it has not arrived. A doubled IAC is data and is skipped
// whole, so 255 255 240 inside a value does not end it. When it has not arrived,
// *tail is where the unscanned rest starts: n - 1 when the last byte is an IAC
// still waiting for its partner, else n.
size_t FindSubnegotiationEnd(const uint8_t* buf, size_t from, size_t n, size_t* tail) {
  size_t k = from;
  while (k + 1 < n) {
    if (buf[k] != kIac) {
      ++k;
    } else if (buf[k + 1] == kSe) {
      return k;
    } else {
      k += 2;
    }
  }
  *tail = k < n && buf[k] == kIac ? k : n;
  return n;
}

// Skips the tail of a dropped subnegotiation. Returns how many bytes at the front
// belong to it; clears the skipping mark when its IAC SE was among them. A final
// lone IAC is kept: it may be the start of the IAC SE.
size_t SkipDroppedSubnegotiation(TelnetState& state, const uint8_t* buf, size_t n) {
  size_t k = 0;
  while (k < n) {
    if (buf[k] != kIac) {
      ++k;
    } else if (k + 1 >= n) {
      return k;
    } else if (buf[k + 1] == kSe) {
      state.skippingSubnegotiation = false;
      return k + 2;
    } else {
      k += 2;
    }
  }
  return n;
}

}  // namespace

bool ParseNetworkInput(TelnetState& state, uint8_t* buffer, uint32_t& count, TelnetEvents& events) {
  events.list_.clear();
  events.store_.clear();
  const size_t n = count;
  size_t i = events.resumeAt_;
  events.resumeAt_ = TelnetEvents::kDone;
  if (i == TelnetEvents::kDone) {
    // A new parse.
    events.data_.clear();
    events.dropped_ = false;
    if (n == 0) return false;
    if (n > kTelnetInputBufferSize) throw std::length_error("telnet input above its buffer size");
    i = state.skippingSubnegotiation ? SkipDroppedSubnegotiation(state, buffer, n) : 0;
  }

  // Data runs are copied once, in pieces between commands.
  std::vector<uint8_t>& output = events.data_;
  bool openSubnegotiation = false;
  size_t openTail = n;  // of the open subnegotiation: where its unscanned rest starts
  size_t run = i;       // start of the data run not yet copied
  auto flush = [&](size_t end) {
    if (end > run) output.insert(output.end(), buffer + run, buffer + end);
  };
  while (!state.skippingSubnegotiation && i + 1 < n) {
    const uint8_t b = buffer[i];
    if (b != kIac) {
      // The common case: a stretch of plain data up to the next IAC.
      const void* iac = std::memchr(buffer + i + 1, kIac, n - i - 1);
      const size_t end = iac ? static_cast<size_t>(static_cast<const uint8_t*>(iac) - buffer) : n;
      i = end == n ? n - 1 : end;  // the last byte is taken after the loop
      continue;
    }
    const uint8_t c = buffer[i + 1];
    flush(i);
    if (c == kIac) {
      output.push_back(kIac);
      i += 2;
    } else if (c == kWill || c == kWont || c == kDo || c == kDont) {
      if (n - i < 3) {
        run = i;
        break;
      }
      HandleTelnetCommand(state, buffer + i, 3, events);
      i += 3;
    } else if (c == kSb) {
      const size_t end = FindSubnegotiationEnd(buffer, i + 2, n, &openTail);
      if (end >= n) {
        openSubnegotiation = true;
        run = i;
        break;
      }
      const size_t found = events.list_.size();
      HandleTelnetCommand(state, buffer + i, end + 2 - i, events);
      i = end + 2;
      if (events.list_.size() > found && i < n) {
        // A COM-port subnegotiation: carried out before the rest is parsed.
        events.resumeAt_ = i;
        return true;
      }
    } else {
      HandleTelnetCommand(state, buffer + i, 2, events);
      i += 2;
    }
    run = i;
  }
  if (!state.skippingSubnegotiation && i + 1 == n && buffer[i] != kIac) i += 1;
  flush(i);
  if (openSubnegotiation && n - i >= kTelnetInputFullMark) {
    // Nothing will ever make room for it: drop it and skip the rest of it later.
    // A final unpaired IAC is kept, so the skip pairs it with the byte that follows
    // (its SE, or the second half of a doubled IAC).
    state.skippingSubnegotiation = true;
    i = openTail;
    events.dropped_ = true;
  }

  const size_t rest = n - i;
  if (rest > 0 && i > 0) std::memmove(buffer, buffer + i, rest);
  count = static_cast<uint32_t>(rest);
  return false;
}

void HandleTelnetCommand(TelnetState& state, const uint8_t* bytes, size_t len, TelnetEvents& events) {
  if (len < 2) return;
  const uint8_t command = bytes[1];
  if (command == kSb) {
    if (len < 3 || bytes[2] != kOptComPort) return;
    // A client that speaks the option before answering the offer has agreed to
    // it: some clients take our DO as the answer to a WILL they never sent.
    if (!state.negotiationFinished) {
      state.comPortOption = 1;
      state.negotiationFinished = 1;
    }
    events.Add(TelnetEvents::Kind::kComPort, bytes, len);
    return;
  }
  if (command != kWill && command != kWont && command != kDo && command != kDont) return;
  if (len < 3) return;
  const uint8_t option = bytes[2];
  state.telnetClient = 1;

  // The client's answer about ECHO: refused once, ignored afterwards.
  auto refuseEcho = [&](uint8_t reply) {
    if (state.echoState == 2) {
      state.echoState = 0;
      events.AddReply(reply, kOptEcho);
    }
  };

  switch (command) {
    case kWill:
      if (option == kOptComPort) {
        if (!state.comPortOption) {
          state.comPortOption = 1;
          state.negotiationFinished = 1;
        }
      } else if (option == kOptBinary) {
        state.binary = 1;
      } else if (option == kOptSuppressGoAhead) {
        state.suppressGoAhead = 1;
      } else if (option == kOptEcho) {
        refuseEcho(kDont);
      } else if (option == kOptAuthentication && state.authRequested) {
        // The answer to our own DO: nothing to say back.
      } else {
        // An option offered unasked is refused, or the client waits for an answer.
        events.AddReply(kDont, option);
      }
      break;
    case kWont:
      if (option == kOptComPort && state.comPortOption) {
        state.comPortOption = 0;
        state.negotiationFinished = 1;
      } else if (!state.negotiationFinished) {
        state.comPortOption = 0;
        state.negotiationFinished = 1;
      } else if (option == kOptBinary) {
        if (state.binary) {
          state.binary = 0;
          events.AddReply(kDont, kOptBinary);
        }
      } else if (option == kOptSuppressGoAhead) {
        state.suppressGoAhead = 0;
      } else if (option == kOptEcho) {
        refuseEcho(kDont);
      } else if (option != kOptComPort && option != kOptAuthentication) {
        events.AddReply(kDont, option);
      }
      break;
    case kDo:
      if (option == kOptComPort) {
        state.comPortOption = 1;
        state.negotiationFinished = 1;
      } else if (option == kOptBinary) {
        state.binary = 1;
      } else if (option == kOptSuppressGoAhead) {
        state.suppressGoAhead = 1;
      } else if (option == kOptEcho) {
        refuseEcho(kWont);
      } else {
        events.AddReply(kWont, option);
      }
      break;
    case kDont:
      if (option == kOptComPort) {
        if (!state.negotiationFinished) {
          state.comPortOption = 0;
          state.negotiationFinished = 1;
        }
      } else if (option == kOptBinary) {
        state.binary = 0;
      } else if (option == kOptSuppressGoAhead) {
        state.suppressGoAhead = 0;
      } else if (option == kOptEcho) {
        refuseEcho(kWont);
      } else {
        events.AddReply(kWont, option);
      }
      break;
  }
}

void AppendEscapedIac(std::vector<uint8_t>& out, const uint8_t* bytes, size_t len) {
  for (size_t k = 0; k < len; ++k) {
    out.push_back(bytes[k]);
    if (bytes[k] == kIac) out.push_back(kIac);
  }
}

std::vector<uint8_t> EscapeIac(const uint8_t* bytes, size_t len) {
  std::vector<uint8_t> out;
  out.reserve(len * 2);
  AppendEscapedIac(out, bytes, len);
  return out;
}

}  // namespace quorin
