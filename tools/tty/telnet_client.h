#pragma once
// Client side of the Telnet stream with the COM-port option: bytes from the server
// in, decoded data, COM-port messages and the replies the negotiation owes out.
// Nothing here touches a socket, so it can be driven with byte strings alone.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorin::tty {

// One subnegotiation of option 44 from the server, value bytes with doubled 255 collapsed.
struct ComPortMessage {
  uint8_t code = 0;
  std::vector<uint8_t> value;
  // How many bytes of Decoded::data came before it, so text and notices keep their order.
  size_t dataOffset = 0;
};

// What one Feed call decoded.
struct Decoded {
  std::vector<uint8_t> data;             // bytes for the local device
  std::vector<ComPortMessage> messages;  // COM-port answers, notifications and notices
  std::vector<uint8_t> replies;          // negotiation answers to send back
};

class TelnetClient {
 public:
  // The opening the client sends at once: WILL COM-PORT-OPTION, and BINARY and
  // SUPPRESS-GO-AHEAD both ways. The server's own offer is then only acknowledged.
  std::vector<uint8_t> Opening();

  // Decodes the next bytes from the server. A command cut by the end of a read is
  // kept and finished by the next call.
  Decoded Feed(const uint8_t* bytes, size_t len);

  // The server agreed to COM-PORT-OPTION (it sent DO or WILL 44).
  bool ComPortAgreed() const { return comPortAgreed_; }

 private:
  enum class State { kData, kIac, kOption, kSb, kSbIac };
  void negotiate(uint8_t command, uint8_t option, Decoded& out);
  void finishSubnegotiation(Decoded& out);

  State state_ = State::kData;
  uint8_t command_ = 0;
  std::vector<uint8_t> sb_;     // option byte, code and value of the subnegotiation
  bool sbOverflow_ = false;     // longer than any message of the option: dropped
  std::array<bool, 256> weWill_{};
  std::array<bool, 256> weDo_{};
  bool comPortAgreed_ = false;
};

// IAC SB 44 code value IAC SE, every value byte 255 doubled.
std::vector<uint8_t> ComPortCommand(uint8_t code, const uint8_t* value, size_t len);
std::vector<uint8_t> ComPortCommand(uint8_t code, uint8_t value);
// 4-byte values in network byte order (SET-BAUDRATE).
std::vector<uint8_t> ComPortCommand32(uint8_t code, uint32_t value);
// The pool request: COM number (0 for none) and the pool name in 30 bytes.
std::vector<uint8_t> PoolRequest(uint8_t portNumber, std::string_view poolName);
// Local data toward the server: every 255 doubled, appended to out.
void AppendEscaped(std::vector<uint8_t>& out, const uint8_t* bytes, size_t len);

// Value of a 4-byte big-endian (answers) or little-endian (server notices) value; 0 when short.
uint32_t BigEndian32(const std::vector<uint8_t>& value);
uint32_t LittleEndian32(const std::vector<uint8_t>& value);

}  // namespace quorin::tty
