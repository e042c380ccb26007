#pragma once
// Machine-bound protection of the secrets in the settings file (pool passwords,
// database passwords). Protected values read back only on the machine whose key
// file made them. Secret values are never logged.
#include <optional>
#include <string>
#include <string_view>

namespace quorin {

inline constexpr std::string_view kProtectedPrefix = "QP1:";

// Path of the machine key: "<data folder>/machine.key".
std::string MachineKeyPath();

// Protected form of plain: "QP1:" and upper-case hex of nonce | ciphertext | tag.
// Creates the machine key on first need. Empty when no key can be read or made.
std::string ProtectSecret(std::string_view plain);

// The plain secret of a stored value. A value not in protected form is the plain
// secret itself; a protected value that does not decrypt (other machine's key,
// altered text, no key) gives nullopt.
std::optional<std::string> UnprotectSecret(std::string_view stored);

}  // namespace quorin
