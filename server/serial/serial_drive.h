#pragma once
// The port driver interface every connection talks to, and the up-stream
// interface the driver reports through.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/config/pool.h"
#include "common/serial/port_settings.h"

namespace quorin {

class EventLoop;

// What a port served by an event loop tells its owner, on a loop thread.
struct LoopRounds {
  // After each round, as WaitEvents returns it (0 events, 1 failed or closed, 2 timed
  // out); false ends the service.
  std::function<bool(int)> round;
  // Once, after the last round, with the descriptor given back; failed: an up-stream
  // call threw.
  std::function<void(bool failed)> ended;
  // A round cut short of a quiet line is followed by 1 ms for the burst to build up.
  bool settlePause = false;
};

// What the driver asks of its up-stream while output is held up.
enum class FlowEvent : int {
  kPause = 1,     // the device is full: pause the client
  kResume = 2,    // the device takes bytes again
  kLiveness = 3,  // still there? (0: the client is gone, give up)
};

// What a driver call did: err is 0 when it worked, else the errno of the step the
// device refused.
struct [[nodiscard]] DriveResult {
  int err = 0;
  explicit operator bool() const { return err == 0; }
};

// The text of a driver's errno in log records; 0 reads "device gone".
std::string DriveErrorText(int err);

class SerialUpStream {
 public:
  virtual ~SerialUpStream() = default;
  virtual int OnReceive(uint32_t count, const uint8_t* bytes) = 0;  // 0: connection failed
  virtual int OnBreak() = 0;
  virtual int OnLineError(uint32_t errors) = 0;
  virtual int OnEventChar() = 0;
  virtual int OnTransmitEmpty() = 0;
  virtual int OnWriteQueued() = 0;
  virtual int OnModemStatus(uint32_t changedEvents, uint32_t status) = 0;
  virtual int Reserved7() { return 1; }
  virtual int Reserved8() { return 1; }
  virtual int FlowControl(FlowEvent kind) = 0;
  // False when OnTransmitEmpty does nothing: the driver then does not wake its event
  // wait for every write that drains.
  virtual bool WantsTransmitEmpty() const { return true; }

  // Non-zero while the connection has asked its client to pause; read by the driver.
  std::atomic<int32_t> suspended{0};
};

class SerialDrive {
 public:
  virtual ~SerialDrive() = default;
  virtual int SetUpStream(SerialUpStream* up) = 0;
  virtual int Reserved2() { return 1; }
  virtual int Reserved3() { return 1; }
  virtual int Open(const std::string& name, PortSettings& settings, uint32_t& modemStatus,
                   int32_t option) = 0;
  virtual int Close() = 0;
  virtual DriveResult ApplySettings(const PortSettings& settings) = 0;
  // Err: the error that stopped output to the device (as OutputError); bytes a
  // later write of the writer thread fails on are seen by OutputError only.
  virtual DriveResult Write(uint32_t count, const uint8_t* bytes) = 0;
  virtual DriveResult TransmitImmediate(uint8_t byte) = 0;
  virtual DriveResult Escape(EscapeCode code) = 0;
  virtual int Reserved10() { return 0; }
  virtual int Reserved11() { return 0; }
  virtual int WaitEvents() = 0;  // 0 normal round, 1 failed, 2 timed out
  virtual DriveResult Purge(uint32_t flags) = 0;

  // The driver's record of the line settings (what it last set or read).
  virtual PortSettings CurrentSettings() = 0;
  // Reads the port's settings as the device has them; false when the read fails.
  virtual bool GetCommState(PortSettings& out) = 0;
  // Current modem line status (MS_ bits); 0 for a device without modem lines.
  virtual uint32_t GetModemStatus() = 0;
  virtual void SetWaitTimeout(uint32_t ms) = 0;
  // How a read waits for more bytes of a burst: the line's rule (one character time,
  // at least 4 ms), never (every read goes up at once), a fixed 1..100 ms, or until
  // the line has been quiet for 3.5 characters (frame-true).
  virtual void SetGatherDelay(GatherSetting /*setting*/) {}
  // After WaitEvents, on its thread: false when the round's gathering stopped while
  // bytes were still coming (a short first read, a full piece), true otherwise.
  virtual bool RoundSettled() const { return false; }
  // The device the port is (its path), and the errno of its last failed call (0: none):
  // what a log record says of a device that went away.
  virtual std::string DeviceName() { return ""; }
  virtual int LastError() const { return 0; }
  // The errno that stopped output to the device (0 while output works).
  virtual int OutputError() const { return 0; }
  // Serves the port's events on loop instead of a caller's thread waiting in
  // WaitEvents. False when this driver cannot: the caller waits with WaitEvents.
  virtual bool ServeOnLoop(EventLoop& /*loop*/, LoopRounds /*rounds*/) { return false; }
};

using SerialDrivePtr = std::shared_ptr<SerialDrive>;



// Makes a driver other than the real one (for example a fake that has modem lines).
using SerialDriveFactory = std::function<SerialDrivePtr(const std::string&, PortSettings&,
                                                        uint32_t&, int32_t)>;

// Opens the ports connections ask for: the real driver, whose UUCP lock files are kept
// in lockFolder, or the drivers of factory when one is given.
class SerialPorts {
 public:
  explicit SerialPorts(std::string lockFolder = "/run/lock", SerialDriveFactory factory = {});
  // A driver for a port name beginning with "COM" (any case); null when the name is not
  // a COM name or the port cannot be opened (missing, busy); openError then gets the
  // errno of the refused step (0: none known).
  SerialDrivePtr Open(const std::string& name, PortSettings& settings, uint32_t& modemStatus,
                      int32_t option, int* openError = nullptr) const;
  const std::string& LockFolder() const { return lockFolder_; }

 private:
  const std::string lockFolder_;
  const SerialDriveFactory factory_;
};

}  // namespace quorin
