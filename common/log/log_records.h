#pragma once
// Records the server hands to the status board for each log event and each dialed
// call. Both programs read these bytes, so the layouts are fixed: 32-bit header
// words, then zero-terminated texts of 100 bytes each.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorin {

inline constexpr size_t kTraceTextSize = 100;
inline constexpr int32_t kEventTraceKind = 1;
inline constexpr int32_t kDialedTraceKind = 4;

// Texts in the order IP, System, Pool, Port, Event, Users, Phone, Comment.
struct EventTraceRecord {
  int32_t kind;
  int32_t unused;
  char ip[kTraceTextSize];
  char system[kTraceTextSize];
  char pool[kTraceTextSize];
  char port[kTraceTextSize];
  char event[kTraceTextSize];
  char users[kTraceTextSize];
  char phone[kTraceTextSize];
  char comment[kTraceTextSize];
};

// Texts in the order Duration, Phone, Users, System, IP, Port, Pool, Timestamp, BSent, BRecive.
struct DialedTraceRecord {
  int32_t kind;
  int32_t value;  // always 808
  char duration[kTraceTextSize];
  char phone[kTraceTextSize];
  char users[kTraceTextSize];
  char system[kTraceTextSize];
  char ip[kTraceTextSize];
  char port[kTraceTextSize];
  char pool[kTraceTextSize];
  char timestamp[kTraceTextSize];
  char bsent[kTraceTextSize];
  char brecive[kTraceTextSize];
};

static_assert(sizeof(EventTraceRecord) == 808);
static_assert(sizeof(DialedTraceRecord) == 1008);
static_assert(offsetof(EventTraceRecord, ip) == 8);
static_assert(offsetof(DialedTraceRecord, duration) == 8);

// Copies text into a trace field, cut to 99 characters, zero-filled.
inline void SetTraceText(char (&field)[kTraceTextSize], std::string_view text) {
  size_t n = text.size() < kTraceTextSize - 1 ? text.size() : kTraceTextSize - 1;
  std::memset(field, 0, kTraceTextSize);
  std::memcpy(field, text.data(), n);
}

}  // namespace quorin
