/*
 * Converts SIDs between the Sid struct, the dashed text and the packed bytes. Both parsers fill a
 * fresh Sid and hand it out only after the input passes their checks; the writers work from a Sid
 * the caller holds. The six authority bytes run most significant first, so a small authority such
 * as 5 sits in the last byte. Calls share no state except errno, which the buffer form of
 * SidToText sets when room is short.
 */
#include "common/sid/sid.h"

#include <cerrno>
#include <cstdio>

namespace quorin {
namespace {

// Decimal digits only, within 32 bits.
std::optional<uint32_t> parseDecimal(std::string_view s) {
  // Ten digits are enough for 4294967295 and keep the 64-bit sum from overflowing; "4294967296"
  // also has ten and is stopped by the range check after the loop.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xffffffffull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Sid makeSid(uint8_t authority, std::vector<uint32_t> subs) {
  Sid s;
  s.authority = {0, 0, 0, 0, 0, authority};
  s.subAuthorities = std::move(subs);
  return s;
}

}  // namespace

bool IsValidSid(const Sid& sid) {
  return sid.revision == 1 && sid.subAuthorities.size() <= kSidMaxSubAuthorities;
}

// The longest prefix, "S-1-0x" plus twelve hex digits, takes 18 characters, and a sub-authority at
// most 11 (dash and ten digits). The constants leave room above both, so two sub-authorities ask
// for 28 + 24 = 52.
size_t SidTextCapacity(size_t count) { return 28 + 12 * count; }

bool SidToText(const Sid& sid, char* buffer, size_t& capacity) {
  if (!IsValidSid(sid)) return false;
  const size_t needed = SidTextCapacity(sid.subAuthorities.size());
  if (capacity < needed || buffer == nullptr) {
    capacity = needed;
    errno = ENOBUFS;
    return false;
  }
  const auto& a = sid.authority;
  int n;
  // With the top two bytes zero the authority fits 32 bits and is written in decimal,
  // {0,0,0,0,0,5} as "S-1-5". Otherwise all six bytes go out in hex, zeros kept, because
  // SidFromText insists on twelve digits.
  if (a[0] == 0 && a[1] == 0) {
    unsigned long value = (static_cast<unsigned long>(a[2]) << 24) | (static_cast<unsigned long>(a[3]) << 16) |
                          (static_cast<unsigned long>(a[4]) << 8) | a[5];
    n = std::snprintf(buffer, capacity, "S-1-%lu", value);
  } else {
    n = std::snprintf(buffer, capacity, "S-1-0x%02hx%02hx%02hx%02hx%02hx%02hx", static_cast<unsigned short>(a[0]),
                      static_cast<unsigned short>(a[1]), static_cast<unsigned short>(a[2]),
                      static_cast<unsigned short>(a[3]), static_cast<unsigned short>(a[4]),
                      static_cast<unsigned short>(a[5]));
  }
  size_t used = static_cast<size_t>(n);
  for (uint32_t v : sid.subAuthorities) {
    used += static_cast<size_t>(std::snprintf(buffer + used, capacity - used, "-%lu", static_cast<unsigned long>(v)));
  }
  return true;
}

std::string SidToText(const Sid& sid) {
  size_t capacity = SidTextCapacity(sid.subAuthorities.size());
  std::string out(capacity, '\0');
  if (!SidToText(sid, out.data(), capacity)) return {};
  // The string was sized for the worst case; cut it at the terminator that snprintf wrote.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::optional<Sid> SidFromText(std::string_view text) {
  // The letter and the revision are skipped unread, as the text form always
  // carries revision 1.
  size_t first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  size_t third = text.find('-', second + 1);
  if (third == std::string_view::npos) return std::nullopt;

  Sid sid;
  // For "S-1-5-11" the dashes are at 1, 3 and 5, which makes the authority "5" and leaves "11" for
  // the loop below.
  std::string_view authority = text.substr(second + 1, third - second - 1);
  if (authority.size() >= 2 && authority[0] == '0' && (authority[1] == 'x' || authority[1] == 'X')) {
    std::string_view hex = authority.substr(2);
    if (hex.size() != 12) return std::nullopt;
    for (size_t i = 0; i < 6; ++i) {
      int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      sid.authority[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
  } else {
    auto value = parseDecimal(authority);
    if (!value) return std::nullopt;
    sid.authority = {0, 0, static_cast<uint8_t>(*value >> 24), static_cast<uint8_t>(*value >> 16),
                     static_cast<uint8_t>(*value >> 8), static_cast<uint8_t>(*value)};
  }

  std::string_view rest = text.substr(third + 1);
  // Reaching the limit ends the loop before the remainder is looked at, so even malformed text
  // after the eighth number is accepted. Before that, an empty piece, as in "S-1-5-", fails in
  // parseDecimal.
  while (sid.subAuthorities.size() < kSidTextMaxSubAuthorities) {
    size_t dash = rest.find('-');
    auto value = parseDecimal(rest.substr(0, dash));
    if (!value) return std::nullopt;
    sid.subAuthorities.push_back(*value);
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  return sid;
}

std::optional<Sid> SidFromBytes(const uint8_t* bytes, size_t len) {
  if (bytes == nullptr || len < 8) return std::nullopt;
  Sid sid;
  sid.revision = bytes[0];
  const size_t count = bytes[1];
  // The count byte comes from the input, so the length is checked before any sub-authority is
  // read. Bytes beyond the counted ones are ignored.
  if (len < 8 + 4 * count) return std::nullopt;
  for (size_t i = 0; i < 6; ++i) sid.authority[i] = bytes[2 + i];
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = bytes + 8 + 4 * i;
    sid.subAuthorities.push_back(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                 static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
  }
  if (!IsValidSid(sid)) return std::nullopt;
  return sid;
}

// Does not call IsValidSid, and the count is narrowed to one byte. S-1-5-11 becomes 12 bytes: 01
// 01, 00 00 00 00 00 05, 0B 00 00 00.
std::vector<uint8_t> SidToBytes(const Sid& sid) {
  std::vector<uint8_t> out(8 + 4 * sid.subAuthorities.size());
  out[0] = sid.revision;
  out[1] = static_cast<uint8_t>(sid.subAuthorities.size());
  for (size_t i = 0; i < 6; ++i) out[2 + i] = sid.authority[i];
  size_t at = 8;
  for (uint32_t v : sid.subAuthorities) {
    for (int shift = 0; shift < 32; shift += 8) out[at++] = static_cast<uint8_t>(v >> shift);
  }
  return out;
}

Sid AuthenticatedUsersSid() { return makeSid(5, {11}); }
// The leading 1 or 2 keeps a user and a group with the same number apart.
Sid UnixUserSid(uint32_t uid) { return makeSid(22, {1, uid}); }
Sid UnixGroupSid(uint32_t gid) { return makeSid(22, {2, gid}); }

}  // namespace quorin
