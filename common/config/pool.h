#pragma once
// The pool record: the in-memory form of one [PoolN] section, with the field
// widths both programs agree on. Texts are zero-terminated and cut to their field.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quorin {

inline constexpr int kMaxPools = 16;
inline constexpr int kMaxPortSlots = 256;   // slots 1..256; slot 0 never filled
inline constexpr int kMaxPoolGatherDelay = 100;  // ms

struct PoolRecord {
  char Name[20];
  char Desc[52];
  int32_t Auth;
  uint8_t NoDialIn;
  uint8_t BlockDialOut;
  char Login[100];
  char Psw[100];
  char Ports[kMaxPortSlots + 1][30];
  char AccessSID[5000];
  int32_t Idle;
  char Comp[50];
  int32_t DefFlow;
  int32_t VirtualPhoneBook;
  char VPBTableName[50];
  char VPBODBC[50];
  char VPBFileName[255];
  char VPBODBCLogin[25];
  char VPBODBCPwd[25];
  int32_t RoundRobin;
  int32_t RrCursor;          // not in the file; the live cursor is in the pool table
  int32_t Sh[7];             // ShSun..ShSat, Sunday first
  int32_t USETAPI;
  int32_t RESETMODEM;
  int32_t RRAS;
  // GatherDelay key: with GatherDelaySet 0 (missing, empty or out of range) the
  // line's own rule; else 0 (no gathering) or a fixed pause of 1..100 ms.
  int32_t GatherDelay;
  uint8_t GatherDelaySet;
};

// Copies text into a fixed field, cut to the field size less one, zero-filled.
template <size_t N>
inline void SetField(char (&field)[N], std::string_view text) {
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), n);
}

template <size_t N>
inline std::string_view FieldView(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

inline bool PoolAllowsHour(const PoolRecord& rec, int weekday /*0=Sunday*/, int hour) {
  if (weekday < 0 || weekday > 6 || hour < 0 || hour > 23) return false;
  return (static_cast<uint32_t>(rec.Sh[weekday]) >> hour) & 1u;
}

}  // namespace quorin
