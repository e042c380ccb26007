#pragma once
// Shared pieces of the serial tests: a scratch data folder with a port map, a
// pseudo-terminal standing in for the device, and an up-stream that records calls.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "server/serial/serial_drive.h"

namespace quorin::testing {

// A temporary folder that is QUORIN_DATA_DIR for the life of the object.
class ScratchDataFolder {
 public:
  ScratchDataFolder() {
    char tmpl[] = "/tmp/quorin-serial-XXXXXX";
    path_ = mkdtemp(tmpl);
    setenv("QUORIN_DATA_DIR", path_.c_str(), 1);
  }
  ~ScratchDataFolder() {
    unsetenv("QUORIN_DATA_DIR");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void writePortMap(const std::string& text) {
    // A fresh file each time, so the reader sees a new inode and mtime.
    std::string tmp = path_ + "/ComPorts.ini.new";
    std::ofstream(tmp, std::ios::binary) << text;
    std::filesystem::rename(tmp, path_ + "/ComPorts.ini");
  }

 private:
  std::string path_;
};

// A pty pair; the test keeps the master, the driver opens the slave by path.
class Pty {
 public:
  Pty() {
    int slave = -1;
    char name[128];
    if (openpty(&master_, &slave, name, nullptr, nullptr) == 0) {
      slavePath_ = name;
      close(slave);
      fcntl(master_, F_SETFD, FD_CLOEXEC);
    }
  }
  ~Pty() { closeMaster(); }
  int master() const { return master_; }
  const std::string& slavePath() const { return slavePath_; }
  void closeMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  // Reads until n bytes arrived or a read waits quietMs in vain.
  std::vector<uint8_t> readMaster(size_t n, int quietMs = 2000) {
    std::vector<uint8_t> out;
    while (out.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, quietMs) <= 0) break;
      uint8_t buf[4096];
      ssize_t got = read(master_, buf, std::min(sizeof(buf), n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  bool writeMaster(const std::vector<uint8_t>& bytes) {
    return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int master_ = -1;
  std::string slavePath_;
};

class RecordingUpStream : public SerialUpStream {
 public:
  int OnReceive(uint32_t count, const uint8_t* bytes) override {
    std::lock_guard lk(mu);
    pieces.emplace_back(bytes, bytes + count);
    return receiveResult;
  }
  int OnBreak() override { return ++breaks, 1; }
  int OnLineError(uint32_t) override { return ++lineErrors, 1; }
  int OnEventChar() override { return ++eventChars, 1; }
  int OnTransmitEmpty() override { return ++transmitEmpty, 1; }
  int OnWriteQueued() override { return ++writeQueued, 1; }
  int OnModemStatus(uint32_t, uint32_t) override { return ++modemStatus, 1; }
  int FlowControl(FlowEvent kind) override {
    if (kind == FlowEvent::kPause) {
      ++pauses;
      suspended = 1;  // as the connection does when it asks its client to pause
    }
    if (kind == FlowEvent::kLiveness) ++livenessChecks;
    return kind == FlowEvent::kLiveness ? alive.load() : 1;
  }

  size_t receivedTotal() {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& p : pieces) n += p.size();
    return n;
  }

  std::mutex mu;
  std::vector<std::vector<uint8_t>> pieces;
  int receiveResult = 1;
  std::atomic<int> breaks{0}, lineErrors{0}, eventChars{0}, transmitEmpty{0}, writeQueued{0},
      modemStatus{0}, pauses{0}, livenessChecks{0};
  std::atomic<int> alive{1};
};

}  // namespace quorin::testing
