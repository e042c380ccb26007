#pragma once
// Replacing a file in one step: readers see the old or the new contents, never a mix.
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quorin {

// Writes bytes to a temporary file in the same folder, flushes it to disk and renames
// it over path. An existing file keeps its mode, owner and group (the group at least,
// when the owner cannot be kept); a new file gets mode. A symbolic link at path is
// replaced, not followed. Returns false on failure; path is then unchanged.
bool WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace quorin
