#pragma once
// The run mode chosen by QuorinSvc's command line.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

enum class RunMode { Desktop, Service, Install, Uninstall };

inline constexpr size_t kMaxCommandWords = 10;

// Splits the arguments (program name excluded) at spaces into at most ten words and
// returns the mode of the first word that is exactly "-service", "-instserv" or
// "-deleteserv"; every other word is ignored. No such word: desktop mode.
RunMode ParseRunMode(std::span<const std::string_view> args);
RunMode ParseRunMode(int argc, const char* const* argv);

}  // namespace quorin
