#pragma once
// CommDriver: SerialDrive over a Linux tty opened for non-blocking I/O.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/read_blocks.h"
#include "server/serial/dcb.h"
#include "server/serial/serial_drive.h"

struct termios;

namespace quorin {

// Timings of the driver; tests shorten them.
struct CommDriverKnobs {
  uint32_t writeRoundMs = 10;        // pause of a blocked Write between tries
  uint32_t writeStallRounds = 701;   // rounds without progress before staged bytes are dropped
  uint32_t modemPollMs = 50;         // modem line sampling while waiting (devices with lines)
  std::string lockFolder = "/run/lock";  // of the UUCP lock files
};

class CommDriver : public SerialDrive {
 public:
  explicit CommDriver(const CommDriverKnobs& knobs = {});
  ~CommDriver() override;
  CommDriver(const CommDriver&) = delete;
  CommDriver& operator=(const CommDriver&) = delete;

  int SetUpStream(SerialUpStream* up) override;
  int Open(const std::string& name, PortSettings& settings, uint32_t& modemStatus,
           int32_t option) override;
  int Close() override;
  DriveResult ApplySettings(const PortSettings& settings) override;
  DriveResult Write(uint32_t count, const uint8_t* bytes) override;
  DriveResult TransmitImmediate(uint8_t byte) override;
  DriveResult Escape(EscapeCode code) override;
  int WaitEvents() override;
  DriveResult Purge(uint32_t flags) override;
  PortSettings CurrentSettings() override;
  bool GetCommState(PortSettings& out) override;
  uint32_t GetModemStatus() override;
  void SetWaitTimeout(uint32_t ms) override;
  void SetGatherDelay(GatherSetting setting) override;

  // Opens a device path directly (Open resolves the COM name to one).
  int OpenDevice(const std::string& path, PortSettings& settings, uint32_t& modemStatus);
  // The record itself, and the errno of the last refused system call (0: none).
  Dcb CurrentDcb();
  int LastError() const override { return lastError_.load(); }
  int OutputError() const override { return outputError_.load(); }
  std::string DeviceName() override;
  bool RoundSettled() const override { return settled_; }
  bool ServeOnLoop(EventLoop& loop, LoopRounds rounds) override;
  // Pauses taken by receive gathering since the port opened.
  uint32_t GatherPauses() const { return gatherPauses_.load(); }

  static constexpr size_t kStagingSize = 256;
  static constexpr size_t kReceiveSize = 32768;  // the most one round reads
  static constexpr size_t kFirstReceiveSize = kReadBlockSize;

 private:
  class FdUse;
  class LoopPump;
  // What one look at the modem lines and the line counters found.
  struct LineLook {
    uint32_t changed = 0, status = 0, lineErrors = 0;
    bool brk = false;
  };
  LineLook lookLines(int fd);
  // The up-stream calls of a round once its bytes are read, in their order: the
  // round's result, or -1 when nothing happened and the wait goes on.
  int deliver(const LineLook& l, bool read, bool hangup, bool txEmpty, int err, size_t total);
  // A gathering read in steps, so that an event loop can wait between them.
  enum class GatherWait { kDone, kPause, kInput };  // kPause: a plain pause; kInput: input or time
  enum class GatherWake { kTimeout, kInput, kHangup, kStop };
  struct GatherRun {
    GatherSetting setting;
    size_t total = 0, got = 0;
    uint32_t rounds = 0, pause = 0;
    bool first = true, wholeGap = false;
    std::chrono::steady_clock::time_point limit{};
    std::chrono::steady_clock::duration gap{};
    int err = 0;
  };
  GatherWait gatherBegin(int fd, GatherRun& g, std::chrono::steady_clock::duration& wait);
  GatherWait gatherNext(int fd, GatherRun& g, GatherWake woke, std::chrono::steady_clock::duration& wait);
  GatherWait ruleRead(int fd, GatherRun& g, std::chrono::steady_clock::duration& wait);
  GatherWait frameRead(int fd, GatherRun& g, std::chrono::steady_clock::duration& wait);
  bool acquireFd(int& fd);
  void releaseFd();
  void closeFdLocked();
  int fail(int err);  // keeps err as the last error, returns it
  int failOutput(int err);  // fail, and the first such err as the output error
  // current: the tty's settings when the caller has just read them (saves reading again).
  int applyDcb(int fd, const Dcb& dcb, const struct termios* current = nullptr);
  int readDevice(int fd, Dcb& into, bool withParityCheck, const struct termios* current = nullptr);
  uint32_t readModemStatus(int fd);
  void writerMain();
  void startWriter();
  // mu_ held; full: the device refused more for now (EAGAIN).
  size_t writeDirectLocked(int fd, const uint8_t* bytes, size_t count, bool& full);
  // Waits up to ms for the device to take output again; false on timeout or close.
  bool awaitRoom(int fd, uint32_t ms);
  void reportTxEmpty();  // wakes WaitEvents for an empty transmitter, once until seen
  int gather(int fd, size_t& total);
  // A first-size receive buffer goes back to the shared blocks once its round is over.
  void returnLentBlock() {
    if (receiveSize_ != kFirstReceiveSize) return;
    receive_.reset();
    receiveSize_ = 0;
  }
  // Reads into receive_ after total; got is what this read added.
  int readMore(int fd, size_t& total, size_t& got);

  const CommDriverKnobs knobs_;
  std::atomic<SerialUpStream*> up_{nullptr};
  std::atomic<uint32_t> waitTimeoutMs_{5000};
  // Not an atomic: a padded struct would need libatomic under clang. Read once a round.
  mutable std::mutex gatherMu_;
  GatherSetting gathering_ = GatherSetting::ByRule();  // under gatherMu_
  std::atomic<uint32_t> gatherPauses_{0};
  std::atomic<int> lastError_{0};
  std::atomic<int> outputError_{0};

  // Port descriptor; closed when the last user leaves after Close.
  std::mutex fdMu_;
  int fd_ = -1;
  int fdUsers_ = 0;
  bool closed_ = true;
  std::string lockFile_;  // UUCP lock we own, removed with the descriptor
  std::string device_;    // path of the open device

  // The close event (readable from Close on) and the drained-writer event, made when
  // first waited on: a port served by the relay's loop needs neither (a descriptor
  // less each, with thousands of ports). -1 while not made; poll then skips them.
  int stopEvent();
  int wakeEvent();
  // fdMu_ held: makes slot's event, already set when what it tells of has happened.
  int lazyEvent(std::atomic<int>& slot, bool happened);
  std::atomic<int> stopFd_{-1};
  std::atomic<int> wakeFd_{-1};
  std::atomic<bool> closing_{false};  // Close has begun
  int pumpTimer_ = -1;                // under fdMu_: the loop's timer of this port, which Close sets off

  // Staging buffer, guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  uint8_t staging_[kStagingSize]{};
  size_t fill_ = 0;
  bool stop_ = false;
  bool writerBusy_ = false;  // the writer holds bytes it has not written yet
  bool writerDead_ = true;   // output stopped: no port, or the writer ended
  bool writerStarted_ = false;
  std::mutex writerMu_;      // guards writer_ (started by Write, joined by Close)
  std::thread writer_;
  std::atomic<bool> txEmpty_{false};

  std::mutex recordMu_;
  Dcb record_{};

  // Serial thread only.
  // Not cleared, and grown when a read fills it. A first-size buffer is lent for one
  // round and given back before the next wait, so a waiting port holds none; a grown
  // one is kept while the burst lasts.
  ReadBuffer receive_;
  size_t receiveSize_ = 0;
  bool settled_ = true;  // the last round's gathering ended on a quiet line
  bool hasModemLines_ = false;
  bool hasIcount_ = false;
  uint32_t lastModem_ = 0;
  uint32_t emptyReads_ = 0;  // readable rounds that found nothing, in a row
  struct Counts {
    int cts = 0, dsr = 0, rng = 0, dcd = 0, brk = 0, frame = 0, overrun = 0, parity = 0,
        bufOverrun = 0;
  } lastCounts_;
};

// Keeps the port descriptor alive for the length of one operation.
class CommDriver::FdUse {
 public:
  explicit FdUse(CommDriver& d) : d_(d) { ok_ = d_.acquireFd(fd_); }
  ~FdUse() {
    if (ok_) d_.releaseFd();
  }
  FdUse(const FdUse&) = delete;
  FdUse& operator=(const FdUse&) = delete;
  explicit operator bool() const { return ok_; }
  int fd() const { return fd_; }

 private:
  CommDriver& d_;
  int fd_ = -1;
  bool ok_ = false;
};

// Modem status (MS_ bits) from TIOCMGET line bits.
uint32_t ModemStatusFromLines(int tiocmLines);
// Change events (EV_ bits) between two modem status values.
uint32_t ModemChangeEvents(uint32_t before, uint32_t after);

}  // namespace quorin
