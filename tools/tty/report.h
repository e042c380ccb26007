#pragma once
// Where QuorinTty tells what happens: the journal when systemd runs it (with a
// priority and the device's link as a field), standard error otherwise.
#include <string>

namespace quorin::tty {

// syslog priorities.
enum class Level { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// The link path named in every line (and in the journal field QUORIN_TTY_LINK).
void SetReportLink(const std::string& link);
void Report(Level level, const std::string& text);

}  // namespace quorin::tty
