#pragma once
#include <string_view>

namespace quorin {

// Only names that stay inside the log folder become log file names.
inline bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace quorin
