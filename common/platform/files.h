#pragma once
// Small file chores both programs share: whole-file reads, folder chains, files
// the quorin group may use, names that stay inside their folder, and the clock
// as a file time.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quorin {

// Reads the whole file into out. False when it cannot be opened (errno tells why)
// or a read fails. A link at path is followed only when followLink is set.
bool ReadWholeFile(const std::string& path, std::string& out, bool followLink = true);

// Opens path with flags (open(2); O_CLOEXEC, O_NOFOLLOW and O_NONBLOCK are added) only
// when it is a regular file. A link at path, or a FIFO, device or folder there, is
// refused: nothing it points to is opened, created or waited on. -1 when no file was
// opened; refused then tells such a refusal from other failures (errno).
int OpenRegularFile(const std::string& path, int flags, mode_t mode, bool& refused);

// Creates dir and every missing parent with mode. False when one cannot be made.
bool MakeFolders(const std::string& dir, mode_t mode);

// Hands a newly created file to the quorin group (when we may) and sets its mode,
// whatever the umask says. False when the mode could not be set.
bool ShareWithGroup(int fd, mode_t mode);
// The same for a folder: group quorin (and owner, unless -1), mode 2770, so that new
// files inherit the group. False when the mode could not be set.
bool ShareFolderWithGroup(const std::string& dir, uid_t owner = static_cast<uid_t>(-1));

// Only such names stay inside the folder they are joined to.
inline bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// UTC now as a file time: 100 ns units since 1601-01-01.
int64_t SystemFileTime();

}  // namespace quorin
