/*
 * Decodes the server's Telnet stream and builds the commands sent back. Feed is a byte-wise state
 * machine whose state outlives the call, so a command may be split at any point between reads. It
 * sorts its input into plain data, COM-port messages and negotiation replies, and the caller must
 * send those replies. Opening should run before the first Feed, since it records the offers that
 * negotiate checks before answering.
 */
#include "tools/tty/telnet_client.h"

#include <algorithm>

#include "server/telnet/comport.h"
#include "server/telnet/telnet.h"

namespace quorin::tty {
namespace {

namespace t = quorin::telnet;

// No message of the option from the server is longer than this (the signature is
// the longest); anything longer is not ours to read.
constexpr size_t kSubnegotiationLimit = 512;

bool supported(uint8_t option) {
  return option == t::kOptComPort || option == t::kOptBinary || option == t::kOptSuppressGoAhead;
}

void appendCommand(std::vector<uint8_t>& out, uint8_t command, uint8_t option) {
  out.insert(out.end(), {t::kIac, command, option});
}

}  // namespace

std::vector<uint8_t> TelnetClient::Opening() {
  std::vector<uint8_t> out;
  // Recorded as offered, so the server's DO is taken as agreement and gets no second WILL.
  weWill_[t::kOptComPort] = true;
  appendCommand(out, t::kWill, t::kOptComPort);
  for (uint8_t option : {t::kOptBinary, t::kOptSuppressGoAhead}) {
    weWill_[option] = weDo_[option] = true;
    appendCommand(out, t::kWill, option);
    appendCommand(out, t::kDo, option);
  }
  return out;
}

// Answers only what changes our side, so neither end can start a loop of replies.
void TelnetClient::negotiate(uint8_t command, uint8_t option, Decoded& out) {
  switch (command) {
    case t::kDo:
      // Noted before the reply is chosen, because the usual agreement to our opening needs no
      // reply at all.
      if (option == t::kOptComPort) comPortAgreed_ = true;
      // An unsupported option is refused each time it is asked for, and nothing is stored about
      // it.
      if (!supported(option)) {
        appendCommand(out.replies, t::kWont, option);
      } else if (!weWill_[option]) {
        weWill_[option] = true;
        appendCommand(out.replies, t::kWill, option);
      }
      break;
    case t::kWill:
      if (option == t::kOptComPort) comPortAgreed_ = true;
      if (!supported(option)) {
        appendCommand(out.replies, t::kDont, option);
      } else if (!weDo_[option]) {
        weDo_[option] = true;
        appendCommand(out.replies, t::kDo, option);
      }
      break;
    case t::kDont:
      // After Opening, a first DONT for an offered option is answered with WONT and clears the
      // flag; a repeated one finds it cleared and stays unanswered.
      if (weWill_[option]) {
        weWill_[option] = false;
        appendCommand(out.replies, t::kWont, option);
      }
      break;
    case t::kWont:
      if (weDo_[option]) {
        weDo_[option] = false;
        appendCommand(out.replies, t::kDont, option);
      }
      break;
  }
}

void TelnetClient::finishSubnegotiation(Decoded& out) {
  // Two bytes are the minimum, option and code; the value may be empty. Other options and overlong
  // messages are dropped. The offset counts the data of the Feed call in which the message ends,
  // even if it began in an earlier one.
  if (!sbOverflow_ && sb_.size() >= 2 && sb_[0] == t::kOptComPort) {
    out.messages.push_back({sb_[1], std::vector<uint8_t>(sb_.begin() + 2, sb_.end()), out.data.size()});
  }
  sb_.clear();
  sbOverflow_ = false;
}

Decoded TelnetClient::Feed(const uint8_t* bytes, size_t len) {
  Decoded out;
  // Each input byte yields at most one data byte, so len is enough.
  out.data.reserve(len);
  for (size_t i = 0; i < len; ++i) {
    const uint8_t b = bytes[i];
    switch (state_) {
      case State::kData:
        if (b == t::kIac) {
          state_ = State::kIac;
        } else {
          out.data.push_back(b);
        }
        break;
      case State::kIac:
        if (b == t::kIac) {
          // A doubled 255 in plain data stands for one data byte.
          out.data.push_back(b);
          state_ = State::kData;
        } else if (b == t::kWill || b == t::kWont || b == t::kDo || b == t::kDont) {
          command_ = b;
          state_ = State::kOption;
        } else if (b == t::kSb) {
          sb_.clear();
          sbOverflow_ = false;
          state_ = State::kSb;
        } else {
          state_ = State::kData;  // NOP, GA and the like carry nothing for us
        }
        break;
      case State::kOption:
        negotiate(command_, b, out);
        state_ = State::kData;
        break;
      case State::kSb:
        if (b == t::kIac) {
          // A 255 cannot be judged alone: the next byte tells whether it ends the message or
          // belongs to the value.
          state_ = State::kSbIac;
        } else if (sb_.size() < kSubnegotiationLimit) {
          sb_.push_back(b);
        } else {
          sbOverflow_ = true;
        }
        break;
      case State::kSbIac:
        if (b == t::kSe) {
          finishSubnegotiation(out);
          state_ = State::kData;
        } else {
          // A doubled 255 is one value byte; anything else after IAC inside a
          // subnegotiation is malformed and kept as it stands.
          if (sb_.size() < kSubnegotiationLimit) {
            sb_.push_back(t::kIac);
            if (b != t::kIac && sb_.size() < kSubnegotiationLimit) sb_.push_back(b);
          } else {
            sbOverflow_ = true;
          }
          state_ = State::kSb;
        }
        break;
    }
  }
  return out;
}

std::vector<uint8_t> ComPortCommand(uint8_t code, const uint8_t* value, size_t len) {
  std::vector<uint8_t> out{t::kIac, t::kSb, t::kOptComPort, code};
  // Only the value is escaped. A single value of 255 gives IAC SB 44 code 255 255 IAC SE.
  AppendEscaped(out, value, len);
  out.insert(out.end(), {t::kIac, t::kSe});
  return out;
}

std::vector<uint8_t> ComPortCommand(uint8_t code, uint8_t value) {
  return ComPortCommand(code, &value, 1);
}

std::vector<uint8_t> ComPortCommand32(uint8_t code, uint32_t value) {
  // 9600 is 0x2580 and becomes the bytes 0, 0, 37, 128.
  const uint8_t v[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return ComPortCommand(code, v, sizeof(v));
}

std::vector<uint8_t> PoolRequest(uint8_t portNumber, std::string_view poolName) {
  // Starts as zeros, so a short name is padded with them; a name longer than the field is cut.
  uint8_t value[comport::kPoolRequestSize] = {};
  value[0] = portNumber;
  const size_t n = std::min(poolName.size(), comport::kPoolNameSize);
  std::copy_n(poolName.begin(), n, value + 1);
  return ComPortCommand(comport::kPoolRequest, value, sizeof(value));
}

void AppendEscaped(std::vector<uint8_t>& out, const uint8_t* bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    out.push_back(bytes[i]);
    // The bytes 65, 255 become 65, 255, 255, so the server does not take the data byte for a
    // command.
    if (bytes[i] == t::kIac) out.push_back(t::kIac);
  }
}

uint32_t BigEndian32(const std::vector<uint8_t>& v) {
  if (v.size() < 4) return 0;
  // Widened before the shift: a byte of 128 or more moved up by 24 would not fit a signed int.
  // Bytes after the fourth are ignored.
  return (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3];
}

uint32_t LittleEndian32(const std::vector<uint8_t>& v) {
  // A short value gives 0, which the caller cannot tell from a real 0.
  if (v.size() < 4) return 0;
  return (uint32_t{v[3]} << 24) | (uint32_t{v[2]} << 16) | (uint32_t{v[1]} << 8) | v[0];
}

}  // namespace quorin::tty
