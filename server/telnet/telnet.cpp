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

void SendTelnetOffer(ClientSender& out) {
  static constexpr uint8_t kOffer[18] = {
      kIac, kDo, kOptComPort,         kIac, kWill, kOptComPort,
      kIac, kDo, kOptBinary,          kIac, kWill, kOptBinary,
      kIac, kDo, kOptSuppressGoAhead, kIac, kWill, kOptSuppressGoAhead,
  };
  out.SendToClient(kOffer, sizeof kOffer);
}

void SendTelnetCommand(ClientSender& out, uint8_t command, uint8_t option) {
  const uint8_t bytes[3] = {kIac, command, option};
  out.SendToClient(bytes, sizeof bytes);
}

void SendAuthenticationRequest(TelnetState& state, ClientSender& out) {
  state.authRequested = 1;
  SendTelnetCommand(out, kDo, kOptAuthentication);
}

void SendWipeBytes(ClientSender& out) {
  std::array<uint8_t, 48> bytes;
  std::memset(bytes.data(), 8, 16);
  std::memset(bytes.data() + 16, ' ', 16);
  std::memset(bytes.data() + 32, 8, 16);
  out.SendToClient(bytes.data(), bytes.size());
}

bool FinishTelnetDetection(TelnetState& state, ClientSender& out) {
  if (state.negotiationFinished) return false;
  state.comPortOption = 0;
  state.negotiationFinished = 1;
  SendWipeBytes(out);
  return true;
}

bool DetectTelnetClient(TelnetState& state, ClientSender& out, const std::function<int()>& readStep,
                        int reads) {
  for (int i = 0; i < reads && !state.negotiationFinished; ++i) {
    if (readStep() == 0) break;  // the client is gone; nothing more will come
  }
  return FinishTelnetDetection(state, out);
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

int ParseNetworkInput(TelnetState& state, uint8_t* buffer, uint32_t& count, TelnetHost& host,
                      TelnetParseReport* report) {
  if (report) *report = TelnetParseReport{};
  const size_t n = count;
  if (n == 0) return 1;
  if (n > kTelnetInputBufferSize) throw std::length_error("telnet input above its buffer size");

  size_t i = 0;
  if (state.skippingSubnegotiation) i = SkipDroppedSubnegotiation(state, buffer, n);

  // Data is copied once into the output area; commands are acted on as found.
  std::array<uint8_t, kTelnetInputBufferSize> output;
  size_t outLen = 0;
  bool openSubnegotiation = false;
  size_t openTail = n;  // of the open subnegotiation: where its unscanned rest starts
  while (!state.skippingSubnegotiation && i + 1 < n) {
    const uint8_t b = buffer[i];
    const uint8_t c = buffer[i + 1];
    if (b != kIac) {
      output[outLen++] = b;
      i += 1;
    } else if (c == kIac) {
      output[outLen++] = kIac;
      i += 2;
    } else if (c == kWill || c == kWont || c == kDo || c == kDont) {
      if (n - i < 3) break;
      HandleTelnetCommand(state, buffer + i, 3, host);
      i += 3;
    } else if (c == kSb) {
      const size_t end = FindSubnegotiationEnd(buffer, i + 2, n, &openTail);
      if (end >= n) {
        openSubnegotiation = true;
        break;
      }
      HandleTelnetCommand(state, buffer + i, end + 2 - i, host);
      i = end + 2;
    } else {
      HandleTelnetCommand(state, buffer + i, 2, host);
      i += 2;
    }
  }
  if (!state.skippingSubnegotiation && i + 1 == n && buffer[i] != kIac) {
    output[outLen++] = buffer[i];
    i += 1;
  }

  if (openSubnegotiation && n - i >= kTelnetInputFullMark) {
    // Nothing will ever make room for it: drop it and skip the rest of it later.
    // A final unpaired IAC is kept, so the skip pairs it with the byte that follows
    // (its SE, or the second half of a doubled IAC).
    state.skippingSubnegotiation = true;
    i = openTail;
    if (report) report->droppedSubnegotiation = true;
  }

  const size_t rest = n - i;
  if (rest > 0 && i > 0) std::memmove(buffer, buffer + i, rest);
  count = static_cast<uint32_t>(rest);

  if (outLen == 0) return 1;
  return host.OnClientData(output.data(), outLen);
}

void HandleTelnetCommand(TelnetState& state, const uint8_t* bytes, size_t len, TelnetHost& host) {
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
    host.OnComPortSubnegotiation(bytes, len);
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
      SendTelnetCommand(host, reply, kOptEcho);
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
        SendTelnetCommand(host, kDont, option);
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
          SendTelnetCommand(host, kDont, kOptBinary);
        }
      } else if (option == kOptSuppressGoAhead) {
        state.suppressGoAhead = 0;
      } else if (option == kOptEcho) {
        refuseEcho(kDont);
      } else if (option != kOptComPort && option != kOptAuthentication) {
        SendTelnetCommand(host, kDont, option);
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
        SendTelnetCommand(host, kWont, option);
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
        SendTelnetCommand(host, kWont, option);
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
