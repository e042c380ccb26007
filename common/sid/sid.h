#pragma once
// Security identifiers: a plain binary form, the "S-1-..." text form, and the
// binary layout directories store (objectSid).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

inline constexpr int kSidMaxSubAuthorities = 15;
// A text read with SidFromText keeps at most this many sub-authorities.
inline constexpr int kSidTextMaxSubAuthorities = 8;

struct Sid {
  uint8_t revision = 1;
  std::array<uint8_t, 6> authority{};
  std::vector<uint32_t> subAuthorities;

  bool operator==(const Sid&) const = default;
};

// Revision 1 and at most 15 sub-authorities.
bool IsValidSid(const Sid& sid);

// Characters that SidToText needs for a SID with `count` sub-authorities,
// the terminating zero included.
size_t SidTextCapacity(size_t count);

// Writes the text form into buffer. False for an invalid SID; false with the
// needed capacity written back to `capacity` and errno set to ENOBUFS when the
// buffer is too small.
bool SidToText(const Sid& sid, char* buffer, size_t& capacity);
// The text form, or the empty text for an invalid SID.
std::string SidToText(const Sid& sid);

// Reads "S-1-<authority>-<n>-...": the authority in decimal or as "0x" and
// twelve hex digits, then one to eight sub-authorities (more are ignored).
// Nothing when the text does not parse.
std::optional<Sid> SidFromText(std::string_view text);

// The binary layout of a SID as directories and Windows store it: revision,
// count, six authority bytes, then the sub-authorities little-endian.
std::optional<Sid> SidFromBytes(const uint8_t* bytes, size_t len);
std::vector<uint8_t> SidToBytes(const Sid& sid);

// Well-known identifiers.
Sid AuthenticatedUsersSid();         // S-1-5-11
Sid UnixUserSid(uint32_t uid);       // S-1-22-1-<uid>
Sid UnixGroupSid(uint32_t gid);      // S-1-22-2-<gid>

}  // namespace quorin
