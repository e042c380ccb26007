#pragma once
// Inside the log writer: log files that were refused because a link or something
// other than a regular file stands at their name.
#include <string>
#include <vector>

namespace quorin {

// Paths refused since the last call, each once until it takes a line again.
std::vector<std::string> TakeRefusedLogFiles();

}  // namespace quorin
