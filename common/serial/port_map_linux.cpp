#include "common/serial/port_map.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include <dirent.h>

#include "common/config/profile.h"
#include "common/platform/files.h"
#include "common/platform/paths.h"
#include "common/platform/unique_fd.h"

namespace quorin {
namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if (std::toupper(ca) != std::toupper(cb)) return false;
  }
  return true;
}

std::string upperCase(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// One parse of the file: its entries in file order and the first device of each
// COM name (upper case), so a lookup does not walk every port.
struct MapView {
  std::vector<std::pair<std::string, std::string>> entries;
  std::unordered_map<std::string, std::string> byName;
};

// The parse is kept while the file stays the same; any change (a rename over it, a
// rewrite in place, even one that puts its old time back) moves one of these.
struct FileId {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime{};
  struct timespec ctime{};
  bool operator==(const FileId& o) const {
    return present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct Cache {
  std::mutex mu;
  std::string path;
  FileId id;
  std::shared_ptr<const MapView> view;
};
Cache& cache() {
  static Cache c;
  return c;
}

// One stat a call; the file is read again only when it changed.
std::shared_ptr<const MapView> currentMap() {
  Cache& c = cache();
  std::string path = PortMapPath();
  struct stat st{};
  FileId id;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    id = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  std::lock_guard lk(c.mu);
  if (c.view && c.path == path && c.id == id) return c.view;
  auto view = std::make_shared<MapView>();
  if (id.present) {
    std::string text;
    if (ReadWholeFile(path, text)) view->entries = ParsePortMap(text);
  }
  for (const auto& [device, com] : view->entries) view->byName.emplace(upperCase(com), device);
  c.path = std::move(path);
  c.id = id;
  c.view = std::move(view);
  return c.view;
}

// Told from sysfs, never by opening the device: an open raises DTR and RTS on a line
// that may have something attached. The 8250 driver registers placeholder ttyS ports
// whose type is 0 (PORT_UNKNOWN); a tty without a type is no serial-core port.
bool hasRealUart(const std::string& sysRoot, const std::string& name) {
  std::string type;
  if (!ReadWholeFile(JoinPath(sysRoot, "class/tty/" + name + "/type"), type)) return false;
  return std::strtol(type.c_str(), nullptr, 10) != 0;
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Names in dir starting with prefix, sorted naturally (ttyS2 before ttyS10).
std::vector<std::string> listDir(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (n.substr(0, prefix.size()) == prefix) names.emplace_back(n);
  }
  closedir(d);
  auto key = [&](const std::string& n) {
    std::string_view rest = std::string_view(n).substr(prefix.size());
    bool digits = !rest.empty() && rest.size() < 9 &&
                  std::all_of(rest.begin(), rest.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    return std::make_pair(digits ? std::atol(std::string(rest).c_str()) : LONG_MAX, n);
  };
  std::sort(names.begin(), names.end(),
            [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  return names;
}

}  // namespace

bool IsComName(std::string_view name) {
  return name.size() >= 3 && equalsNoCase(name.substr(0, 3), "COM");
}

std::string PortMapPath() { return JoinPath(DataFolder(), "ComPorts.ini"); }

std::vector<std::pair<std::string, std::string>> ParsePortMap(std::string_view text) {
  constexpr ProfileDialect kPortMap{.splitAtLastEquals = true, .hashComments = true};
  std::vector<std::pair<std::string, std::string>> out;
  // Every [SERIALCOMM] section counts, not only the first.
  bool inSection = false;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    const ProfileLine line = ReadProfileLine(text.substr(0, eol), kPortMap);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.kind == ProfileLine::kSection || line.kind == ProfileLine::kBadSection) {
      inSection = line.kind == ProfileLine::kSection && equalsNoCase(line.name, "SERIALCOMM");
      continue;
    }
    if (!inSection || line.kind != ProfileLine::kEntry) continue;
    if (line.name.empty() || line.name.front() != '/' || !IsComName(line.value)) continue;
    out.emplace_back(std::string(line.name), std::string(line.value));
  }
  return out;
}

std::string ResolveComPort(std::string_view comName) {
  if (!IsComName(comName)) return "";
  const auto map = currentMap();
  if (auto it = map->byName.find(upperCase(comName)); it != map->byName.end()) return it->second;
  std::string_view digits = comName.substr(3);
  if (digits.empty() || digits.size() > 6 ||
      !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return "";
  long n = std::atol(std::string(digits).c_str());
  if (n < 1) return "";
  return "/dev/ttyS" + std::to_string(n - 1);
}

std::vector<std::pair<std::string, std::string>> ListComPorts() { return currentMap()->entries; }

std::vector<std::string> ScanSerialDevices(const std::string& devRoot, const std::string& sysRoot) {
  std::vector<std::string> devices;
  std::vector<std::string> seenTargets;
  std::string byId = JoinPath(devRoot, "serial/by-id");
  for (const auto& n : listDir(byId, "")) {
    std::string path = JoinPath(byId, n);
    std::string target = realPath(path);
    if (target.empty()) continue;
    devices.push_back(path);
    seenTargets.push_back(target);
  }
  for (std::string_view prefix : {"ttyUSB", "ttyACM"}) {
    for (const auto& n : listDir(devRoot, prefix)) {
      std::string path = JoinPath(devRoot, n);
      std::string target = realPath(path);
      if (std::find(seenTargets.begin(), seenTargets.end(), target) != seenTargets.end()) continue;
      devices.push_back(path);
    }
  }
  for (const auto& n : listDir(devRoot, "ttyS")) {
    std::string path = JoinPath(devRoot, n);
    if (hasRealUart(sysRoot, n)) devices.push_back(path);
  }
  return devices;
}

std::string FormatPortMap(const std::vector<std::string>& devices) {
  std::string text = "[SERIALCOMM]\n";
  int n = 1;
  for (const auto& d : devices) text += d + "=COM" + std::to_string(n++) + "\n";
  return text;
}

bool EnsurePortMap() {
  std::string path = PortMapPath();
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) return true;
  if (!CreateDataFolder()) return false;
  std::string text = FormatPortMap(ScanSerialDevices());
  // Written under a temporary name and renamed, so a reader never sees half a file.
  // Never through a name someone else left there: it is removed and made anew.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  // link() keeps a map that appeared meanwhile (another process, the monitor).
  if (ok) ok = link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST;
  unlink(tmp.c_str());
  return ok;
}

}  // namespace quorin
