#include "common/platform/paths.h"
#include "common/platform/files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace quorin {
namespace {
std::mutex g_mu;
std::string g_programOverride;
}  // namespace

namespace {
std::string readProgramFolder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

// Read once: the log writer asks for it at every record, and the running program does
// not move (a replaced file leaves the link naming the same folder).
std::string ProgramFolder() {
  {
    std::lock_guard lk(g_mu);
    if (!g_programOverride.empty()) return g_programOverride;
  }
  static const std::string folder = readProgramFolder();
  return folder;
}

std::string DataFolder() {
  const char* env = std::getenv("QUORIN_DATA_DIR");
  std::string dir = (env && *env) ? env : "/var/lib/QuorinSvc";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool CreateDataFolder() {
  std::string dir = DataFolder();
  if (!MakeFolders(dir, 0770)) return false;
  struct stat st{};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

void SetProgramFolderForTest(const std::string& folder) {
  std::lock_guard lk(g_mu);
  g_programOverride = folder;
}

}  // namespace quorin
