// Figures of the serial driver on a pseudo-terminal:
//   serial_bench [seconds]
// - bytes per second through Write into the device, with a reader on the other side,
//   for the connection's 512-byte pieces and for pieces that fit the staging buffer;
// - wake-ups of an idle open port: WaitEvents rounds and context switches per second.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/serial/comm_driver_linux.h"

namespace {

using Clock = std::chrono::steady_clock;

class Up : public quorin::SerialUpStream {
 public:
  int OnReceive(uint32_t, const uint8_t*) override { return 1; }
  int OnBreak() override { return 1; }
  int OnLineError(uint32_t) override { return 1; }
  int OnEventChar() override { return 1; }
  int OnTransmitEmpty() override { return 1; }
  int OnWriteQueued() override {
    suspended = 0;  // the connection resumes its client once the bytes are queued
    return 1;
  }
  int OnModemStatus(uint32_t, uint32_t) override { return 1; }
  int FlowControl(quorin::FlowEvent kind) override {
    if (kind == quorin::FlowEvent::kPause) suspended = 1;
    return 1;
  }
};

// Voluntary plus involuntary context switches of all threads of this process.
long contextSwitches() {
  long total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atol(line.substr(line.find(':') + 1).c_str());
    }
  }
  closedir(d);
  return total;
}

struct Port {
  int master = -1;
  std::string slave;
  std::string dataDir;
  Port() {
    int s = -1;
    char name[128];
    if (openpty(&master, &s, name, nullptr, nullptr) != 0) std::exit(1);
    close(s);
    slave = name;
    char tmpl[] = "/tmp/quorin-serial-bench-XXXXXX";
    dataDir = mkdtemp(tmpl);
    setenv("QUORIN_DATA_DIR", dataDir.c_str(), 1);
    std::ofstream(dataDir + "/ComPorts.ini") << "[SERIALCOMM]\n" << slave << "=COM1\n";
  }
  ~Port() {
    close(master);
    std::filesystem::remove_all(dataDir);
  }
};

void throughput(double seconds, size_t piece) {
  Port port;
  quorin::CommDriverKnobs knobs;
  knobs.lockFolder = port.dataDir;
  auto d = std::make_shared<quorin::CommDriver>(knobs);
  quorin::PortSettings s{};
  uint32_t ms = 0;
  if (d->Open("COM1", s, ms, 0) != 1) {
    std::printf("open failed\n");
    return;
  }
  Up up;
  d->SetUpStream(&up);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    uint8_t buf[65536];
    while (!done) {
      pollfd p{port.master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(port.master, buf, sizeof(buf));
      if (n > 0) received += static_cast<uint64_t>(n);
    }
  });
  std::vector<uint8_t> data(piece, 'q');
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  uint64_t sent = 0;
  while (Clock::now() < end) {
    (void)d->Write(static_cast<uint32_t>(piece), data.data());
    sent += piece;
  }
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  d->Close();
  done = true;
  reader.join();
  std::printf("write %4zu-byte pieces: %10.0f bytes/s queued, %10.0f bytes/s received\n", piece,
              sent / took, received.load() / took);
}

void idleWakeups(double seconds) {
  Port port;
  quorin::CommDriverKnobs knobs;
  knobs.lockFolder = port.dataDir;
  auto d = std::make_shared<quorin::CommDriver>(knobs);
  quorin::PortSettings s{};
  uint32_t ms = 0;
  if (d->Open("COM1", s, ms, 0) != 1) {
    std::printf("open failed\n");
    return;
  }
  Up up;
  d->SetUpStream(&up);
  d->SetWaitTimeout(10000);  // as the connection sets it
  std::atomic<long> rounds{0};
  long before = contextSwitches();
  std::thread waiter([&] {
    for (int i = 0; i < 1000000; ++i) {
      int r = d->WaitEvents();
      ++rounds;
      if (r == 1) break;
    }
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  long after = contextSwitches();
  long roundsSeen = rounds.load();
  d->Close();
  waiter.join();
  std::printf("idle open port: %.2f WaitEvents rounds/s, %.2f context switches/s (%.1f s)\n",
              roundsSeen / seconds, (after - before) / seconds, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0) seconds = 3.0;
  throughput(seconds, 512);
  throughput(seconds, 256);
  throughput(seconds, 4096);
  idleWakeups(seconds);
  return 0;
}
