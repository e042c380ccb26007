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

// What a pool asks of a client before it gets a port. Mode 1 (login and
// password) and every unknown number admit nobody.
enum class AuthMode : uint8_t { kNone, kNobody, kAccount, kPoolPassword };

// The Auth key: the number as stored, kept so that a save writes back what was
// read, and what it means. Zero bytes read as 0, no login.
class PoolAuth {
 public:
  PoolAuth() = default;
  explicit PoolAuth(int32_t stored) : stored_(stored), mode_(Decode(stored)) {}
  int32_t Stored() const { return stored_; }
  AuthMode Mode() const { return mode_; }
  bool operator==(const PoolAuth& o) const { return stored_ == o.stored_; }

 private:
  static AuthMode Decode(int32_t stored) {
    switch (stored) {
      case 0:
        return AuthMode::kNone;
      case 2:
        return AuthMode::kAccount;
      case 3:
        return AuthMode::kPoolPassword;
      default:
        return AuthMode::kNobody;
    }
  }
  int32_t stored_;
  AuthMode mode_;
};

// Receive gathering: the line's own pause (one character time), none, a fixed one,
// or frame-true (a piece goes once the line has been quiet for 3.5 characters).
enum class GatherMode : uint8_t { kByRule, kOff, kFixed, kFrame };

// The GatherDelay key. Zero bytes read as the line's own rule.
class GatherSetting {
 public:
  GatherSetting() = default;
  static GatherSetting ByRule() { return GatherSetting(GatherMode::kByRule, 0); }
  static GatherSetting Off() { return GatherSetting(GatherMode::kOff, 0); }
  static GatherSetting Frame() { return GatherSetting(GatherMode::kFrame, 0); }
  // The key's number: 0 off, 1..100 a fixed pause, anything else the line's own rule.
  static GatherSetting FromKeyValue(int32_t ms) {
    if (ms == 0) return Off();
    if (ms < 0 || ms > kMaxPoolGatherDelay) return ByRule();
    return GatherSetting(GatherMode::kFixed, ms);
  }
  GatherMode Mode() const { return mode_; }
  int32_t FixedMs() const { return ms_; }  // 0 unless fixed
  bool operator==(const GatherSetting& o) const { return mode_ == o.mode_ && ms_ == o.ms_; }

 private:
  GatherSetting(GatherMode mode, int32_t ms) : mode_(mode), ms_(ms) {}
  GatherMode mode_;
  int32_t ms_;
};

struct PoolRecord {
  char Name[20];
  char Desc[52];
  PoolAuth Auth;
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
  GatherSetting GatherDelay;  // missing, empty or out of range: the line's own rule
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
