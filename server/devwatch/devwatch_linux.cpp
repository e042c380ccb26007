#include "server/devwatch/devwatch.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/platform/atomic_file.h"
#include "common/serial/port_map.h"
#include "server/logging/log.h"

namespace quorin {
namespace {

std::mutex g_mapMu;  // one addition at a time: each takes the next number

std::string realPathOf(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

int comNumber(const std::string& com) {
  int n = 0;
  for (size_t i = 3; i < com.size() && i < 9; ++i) {
    if (com[i] < '0' || com[i] > '9') return 0;
    n = n * 10 + (com[i] - '0');
  }
  return n;
}

bool startsSection(const std::string& line) {
  size_t i = line.find_first_not_of(" \t");
  return i != std::string::npos && line[i] == '[';
}

bool isSerialSection(const std::string& line) {
  std::string up;
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r') up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up == "[SERIALCOMM]";
}

// The file with line inserted at the end of its [SERIALCOMM] section (made when missing).
std::string withLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  std::string out, l;
  bool inSection = false, done = false;
  while (std::getline(in, l)) {
    if (!done && inSection && startsSection(l)) {
      out += line;
      done = true;
    }
    if (startsSection(l)) inSection = isSerialSection(l);
    out += l + "\n";
  }
  if (!done) {
    if (!inSection) out += "[SERIALCOMM]\r\n";
    out += line;
  }
  return out;
}

// The deepest folder above path that exists ("/" at worst).
std::string nearestExistingAncestor(const std::string& path) {
  std::string up = path;
  while (up.size() > 1) {
    size_t slash = up.find_last_of('/');
    up = slash == 0 || slash == std::string::npos ? "/" : up.substr(0, slash);
    struct stat st{};
    if (stat(up.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return up;
  }
  return "/";
}

}  // namespace

std::string SerialByIdFolder() {
  const char* env = std::getenv("QUORIN_SERIAL_BY_ID");
  return env && *env ? env : "/dev/serial/by-id";
}

std::string AddDeviceToPortMap(const std::string& device) {
  std::lock_guard lk(g_mapMu);
  std::string target = realPathOf(device);
  if (target.empty()) return "";
  struct stat st{};
  if (stat(target.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return "";
  int highest = 0;
  for (const auto& [dev, com] : ListComPorts()) {
    if (dev == device || realPathOf(dev) == target) return "";
    highest = std::max(highest, comNumber(com));
  }
  std::string path = PortMapPath();
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string com = "COM" + std::to_string(highest + 1);
  if (!WriteFileAtomic(path, withLine(text.str(), device + "=" + com + "\r\n"), 0644)) return "";
  return com;
}

struct DeviceWatch::State {
  int stopFd = -1;
  std::thread thread;
};

DeviceWatch::DeviceWatch() : s_(std::make_unique<State>()) {}
DeviceWatch::~DeviceWatch() { Stop(); }

bool DeviceWatch::Start(const std::string& folder, Added added) {
  Stop();
  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return false;
  s_->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s_->stopFd < 0) {
    close(in);
    return false;
  }
  // Armed before Start returns: a link made right after is seen.
  auto watches = std::make_shared<std::pair<int, int>>(-1, -1);  // folder, nearest ancestor
  // The folder comes with the first USB serial device: until then the nearest existing
  // ancestor is watched, and re-chosen whenever something is made in it.
  auto arm = [in, folder, watches] {
    int& wd = watches->first;
    int& parentWd = watches->second;
    if (wd >= 0) return;
    constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
    // A folder (or one between it and the ancestor) can be made while the watch moves:
    // look again once the ancestor is watched, until nothing changed in between.
    for (int round = 0; round < 32; ++round) {
      wd = inotify_add_watch(in, folder.c_str(), kMask);
      if (wd >= 0) break;
      std::string up = nearestExistingAncestor(folder);
      int w = inotify_add_watch(in, up.c_str(), kMask);
      if (parentWd >= 0 && parentWd != w) inotify_rm_watch(in, parentWd);
      parentWd = w;
      if (w >= 0 && access(folder.c_str(), F_OK) != 0 && nearestExistingAncestor(folder) == up) return;
    }
    if (wd >= 0 && parentWd >= 0 && parentWd != wd) inotify_rm_watch(in, parentWd);
    if (wd >= 0) parentWd = -1;
  };
  arm();
  s_->thread = std::thread([in, stop = s_->stopFd, folder, added = std::move(added), watches, arm] {
    int& wd = watches->first;
    int& parentWd = watches->second;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      pollfd fds[2] = {{stop, POLLIN, 0}, {in, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents) break;
      ssize_t n = read(in, buf, sizeof buf);
      for (ssize_t off = 0; n > 0 && off < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->wd == wd && e->len > 0) {
          std::string device = folder + "/" + e->name;
          std::string com = AddDeviceToPortMap(device);
          if (!com.empty() && added) added(device, com);
        } else if ((e->wd == wd || e->wd == parentWd) && e->wd >= 0) {
          if (e->mask & IN_IGNORED) {
            // The folder went (its last device unplugged), or the ancestor did.
            if (e->wd == wd) wd = -1;
            if (e->wd == parentWd) parentWd = -1;
          } else if (e->wd == wd) {
            continue;
          }
          bool had = wd >= 0;
          arm();
          // Links made before the watch took hold are not lost.
          if (!had && wd >= 0) {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
              std::string device = entry.path().string();
              std::string com = AddDeviceToPortMap(device);
              if (!com.empty() && added) added(device, com);
            }
          }
        }
      }
    }
    close(in);
  });
  return true;
}

void DeviceWatch::Stop() {
  if (s_->stopFd < 0) return;
  uint64_t one = 1;
  (void)!write(s_->stopFd, &one, sizeof one);
  if (s_->thread.joinable()) s_->thread.join();
  close(s_->stopFd);
  s_->stopFd = -1;
}

std::unique_ptr<DeviceWatch> StartServerDeviceWatch() {
  auto watch = std::make_unique<DeviceWatch>();
  watch->Start(SerialByIdFolder(), [](const std::string& device, const std::string& com) {
    LogEvent(LogRecord{.port = com, .comment = "New serial device " + device + " added as " + com});
  });
  return watch;
}

}  // namespace quorin
