// Relay figures of a server in this process: a client on loopback, ptys as ports.
//   round trip of 16 bytes (p50/p99), throughput each way, set-up time of a Telnet
//   and of a raw client, CPU time and wake-ups per second with 50 idle connections.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "tools/harness/connection_harness.h"

using namespace quorin;
using namespace quorin::testing;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Plays the device on a pty master: echo, swallow, or pour out bytes on request.
class Device {
 public:
  enum Mode { kEcho, kSink, kSource };
  Device(Pty& pty, Mode mode) : pty_(pty), mode_(mode), thread_([this] { Loop(); }) {}
  ~Device() {
    stop_ = true;
    thread_.join();
  }
  uint64_t received() const { return received_.load(); }
  // Source: bytes to pour out after the next byte arrives.
  void Arm(size_t bytes) { armed_ = bytes; }

 private:
  void Loop() {
    std::vector<char> buf(65536, 'x');
    while (!stop_) {
      pollfd p{pty_.master.fd(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(pty_.master.fd(), buf.data(), buf.size());
      if (n <= 0) continue;
      received_ += static_cast<uint64_t>(n);
      if (mode_ == kEcho) {
        Write(buf.data(), static_cast<size_t>(n));
      } else if (mode_ == kSource && armed_ > 0) {
        std::vector<char> out(65536, 'y');
        size_t left = armed_.exchange(0);
        while (left > 0 && !stop_) {
          size_t k = std::min(left, out.size());
          Write(out.data(), k);
          left -= k;
        }
      }
    }
  }
  void Write(const char* p, size_t n) {
    while (n > 0 && !stop_) {
      ssize_t w = write(pty_.master.fd(), p, n);
      if (w < 0) {
        pollfd q{pty_.master.fd(), POLLOUT, 0};
        poll(&q, 1, 50);
        continue;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  Pty& pty_;
  Mode mode_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::atomic<size_t> armed_{0};
  std::thread thread_;
};

Stream TelnetClient(int port) {
  Stream c = Connect(port);
  c.ReadExactly(18);
  c.Send(B({255, 252, 44}));
  return c;
}

void AwaitConnections(int n) {
  auto deadline = Clock::now() + kPatience;
  while (Server::Get().listener().Connections().Count() != n && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Context switches of every thread so far; a thread that has ended keeps what it had at
// the last look (pooled threads end after a while without work).
uint64_t WakeUps() {
  static std::map<std::string, uint64_t> seen;
  static uint64_t total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return total;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string status = ReadFile(std::string("/proc/self/task/") + e->d_name + "/status");
    uint64_t now = 0;
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      size_t at = status.find(key);
      if (at != std::string::npos) now += std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 10);
    }
    uint64_t& last = seen[e->d_name];
    if (now > last) total += now - last;
    last = std::max(last, now);
  }
  closedir(d);
  return total;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  Server& srv = Server::Get();
  if (srv.port() == 0) {
    std::fprintf(stderr, "no listener\n");
    return 1;
  }
  constexpr int kIdle = 50;
  std::vector<Pty> ptys;
  std::vector<std::string> paths, names;
  for (int i = 0; i < kIdle; ++i) {
    ptys.push_back(Pty::Open());
    paths.push_back(ptys.back().path);
    names.push_back("COM" + std::to_string(i + 1));
  }
  srv.MapPorts(paths);
  srv.SetPools({MakePool("Bench", names)});

  // One way each, the test playing the device itself.
  {
    Stream c = TelnetClient(srv.port());
    const Bytes msg(16, 'm');
    std::vector<double> up, down;
    for (int i = 0; i < 500; ++i) {
      auto t0 = Clock::now();
      c.Send(msg);
      if (ptys[0].master.ReadExactly(msg.size()).size() != msg.size()) break;
      auto t1 = Clock::now();
      ptys[0].master.Send(msg);
      if (c.ReadExactly(msg.size()).size() != msg.size()) break;
      auto t2 = Clock::now();
      if (i >= 50) {
        up.push_back(Ms(t1 - t0));
        down.push_back(Ms(t2 - t1));
      }
    }
    if (!up.empty())
      std::printf("one way 16 bytes: client to port p50 %.3f ms p99 %.3f ms; port to client p50 %.3f ms p99 %.3f ms\n",
                  Percentile(up, 0.5), Percentile(up, 0.99), Percentile(down, 0.5), Percentile(down, 0.99));
  }
  AwaitConnections(0);

  // Round trip through an echoing device on COM1.
  {
    Device echo(ptys[0], Device::kEcho);
    Stream c = TelnetClient(srv.port());
    const Bytes msg(16, 'm');
    std::vector<double> rtt;
    for (int i = 0; i < 2000; ++i) {
      auto t0 = Clock::now();
      c.Send(msg);
      if (c.ReadExactly(msg.size()).size() != msg.size()) break;
      if (i >= 100) rtt.push_back(Ms(Clock::now() - t0));  // after warm-up
    }
    if (!rtt.empty())
      std::printf("round trip 16 bytes: p50 %.3f ms, p99 %.3f ms (%zu samples)\n", Percentile(rtt, 0.5),
                  Percentile(rtt, 0.99), rtt.size());
  }
  AwaitConnections(0);

  // Throughput, client to port (COM1 swallows).
  {
    Device sink(ptys[0], Device::kSink);
    Stream c = TelnetClient(srv.port());
    const size_t total = 16u << 20;
    const Bytes block(64 * 1024, 'd');
    auto t0 = Clock::now();
    for (size_t sent = 0; sent < total; sent += block.size()) c.Send(block);
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (sink.received() < total && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double s = Ms(Clock::now() - t0) / 1000.0;
    std::printf("client to port: %.1f MB/s (%llu bytes)\n", static_cast<double>(sink.received()) / s / 1e6,
                static_cast<unsigned long long>(sink.received()));
  }
  AwaitConnections(0);

  // Throughput, port to client (COM1 pours out after one byte).
  {
    Device source(ptys[0], Device::kSource);
    Stream c = TelnetClient(srv.port());
    const size_t total = 16u << 20;
    source.Arm(total);
    auto t0 = Clock::now();
    c.Send("g");
    size_t got = 0;
    while (got < total) {
      Bytes b = c.ReadExactly(std::min<size_t>(65536, total - got));
      if (b.empty()) break;
      got += b.size();
    }
    double s = Ms(Clock::now() - t0) / 1000.0;
    std::printf("port to client: %.1f MB/s (%zu bytes)\n", static_cast<double>(got) / s / 1e6, got);
  }
  AwaitConnections(0);

  // Set-up: from connect until the first byte reaches the port.
  for (bool raw : {false, true}) {
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
      auto t0 = Clock::now();
      Stream c = Connect(srv.port());
      c.ReadExactly(18);
      if (raw) {
        c.ReadExactly(48);
      } else {
        c.Send(B({255, 252, 44}));
      }
      c.Send("s");
      if (ptys[0].master.ReadExactly(1) != "s") break;
      times.push_back(Ms(Clock::now() - t0));
      c.Close();
      AwaitConnections(0);
    }
    if (!times.empty())
      std::printf("set-up %s client: p50 %.1f ms, max %.1f ms\n", raw ? "raw" : "Telnet", Percentile(times, 0.5),
                  *std::max_element(times.begin(), times.end()));
  }

  // 50 idle connections.
  {
    std::vector<Stream> clients;
    for (int i = 0; i < kIdle; ++i) clients.push_back(TelnetClient(srv.port()));
    for (int i = 0; i < kIdle; ++i) {
      clients[static_cast<size_t>(i)].Send("i");
      ptys[static_cast<size_t>(i)].master.ReadExactly(1);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double cpu0 = CpuSeconds();
    uint64_t wake0 = WakeUps();
    const double seconds = 10.0;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double cpu = CpuSeconds() - cpu0;
    uint64_t wakes = WakeUps() - wake0;
    std::printf("%d idle connections: CPU %.2f%% of one core, %.1f wake-ups/s (%d connections listed)\n", kIdle,
                cpu / seconds * 100.0, static_cast<double>(wakes) / seconds, Server::Get().listener().Connections().Count());
  }
  AwaitConnections(0);
  return 0;
}
