#pragma once
// The two request values through which a monitor asks the server to act: files
// <data folder>/control/CloseConnectionQuery and UpdateSettingsQuery, each holding one
// 32-bit number, 4 bytes little-endian. A missing file or any other length is no value;
// every write replaces the file in one step.
#include <cstdint>
#include <optional>
#include <string>

namespace quorin::control {

inline constexpr const char* kCloseConnectionQuery = "CloseConnectionQuery";
inline constexpr const char* kUpdateSettingsQuery = "UpdateSettingsQuery";

inline constexpr uint32_t kCloseIdle = 0;     // CloseConnectionQuery: no request pending
inline constexpr uint32_t kUpdateIdle = 100;  // UpdateSettingsQuery: no request pending
inline constexpr uint32_t kUpdateReload = 300;
inline constexpr uint32_t kUpdateStop = 310;

// <data folder>/control
std::string ControlFolder();
// Creates the control folder when missing: mode 2770, group quorin where it exists.
bool EnsureControlFolder();

// The value, or nothing when the file is missing, unreadable or not 4 bytes long.
std::optional<uint32_t> ReadValue(const std::string& name);
// Replaces the value atomically. False (errno set) on failure.
bool WriteValue(const std::string& name, uint32_t value);

// The requester's side, with the bounded waits a monitor uses before it writes.
enum class RequestResult {
  kSent,     // written
  kDropped,  // an earlier update request is still pending; nothing written
  kFailed,   // the control folder cannot be written (errno set)
};
// Waits up to about 4 s (400 x 10 ms) for an earlier close request to be taken, then
// writes id, also when the earlier one is still there.
RequestResult RequestClose(uint32_t id);
// Waits up to about 200 ms (200 x 1 ms) for the idle value 100; writes code only then.
RequestResult RequestUpdate(uint32_t code);
// Waits until the value reads idle (or is missing), at most timeoutMs. True when it did.
bool WaitForIdle(const std::string& name, uint32_t idle, int timeoutMs);

}  // namespace quorin::control
