/*
 * Builds the new contents under a hidden temporary name beside the target, because rename is
 * atomic only within one file system. Owner, mode, flush and close all come before the rename,
 * chained through ok. A failure on the way removes the temporary file.
 */
#include "common/platform/atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/platform/unique_fd.h"

namespace quorin {
namespace {

}  // namespace

bool WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  if (path.empty() || path.back() == '/') return false;
  size_t slash = path.rfind('/');
  // "/etc/a.ini" splits into "/etc" and "a.ini"; a bare "a.ini" gets the folder ".".
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  struct stat old{};
  // lstat reports a link itself, so its replacement gets mode, not the target's permissions.
  bool hadOld = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  std::string tmpl = folder + "/." + base + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::string tmpPath(name.data());

  bool ok = WriteAll(fd.get(), bytes);
  if (ok) {
    if (hadOld) {
      if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 &&
          ::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Not allowed to keep the owner or group: the folder's group rules apply.
      }
      // Must follow fchown, which can clear the set-ID bits.
      ok = ::fchmod(fd.get(), old.st_mode & 07777) == 0;
    } else {
      ok = ::fchmod(fd.get(), mode & 07777) == 0;
    }
  }
  ok = ok && ::fsync(fd.get()) == 0;
  // close() stands first so that it runs even when ok is already false.
  ok = fd.close() && ok;
  ok = ok && ::rename(tmpPath.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmpPath.c_str());
    return false;
  }
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());  // the rename is done; a failed flush changes nothing
  return true;
}

}  // namespace quorin
