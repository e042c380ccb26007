#pragma once
// The local serial device: a pseudo-terminal whose slave is linked at the
// configured path. Programs open the link; we hold the master.
#include <cstdint>
#include <memory>
#include <string>
#include <termios.h>

#include "common/platform/unique_fd.h"

namespace quorin::tty {

class PtyDevice {
 public:
  // Creates the pty (packet mode, EXTPROC, raw 9600 8N1 like a fresh port), gives
  // the slave group `dialout` and mode 0660, and links it at linkPath. A path that
  // exists and is not a symbolic link is never replaced. Null with the reason in
  // error on failure.
  static std::unique_ptr<PtyDevice> Create(const std::string& linkPath, std::string& error);
  ~PtyDevice();
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  int Master() const { return master_.get(); }
  // Readable when the slave was opened or closed (inotify).
  int Watch() const { return watch_.get(); }
  const std::string& SlavePath() const { return slave_; }

  // After Watch() was readable: reads its events and answers whether a program
  // holds the device now.
  bool TakeOpenEvents();
  // A program holds the device (the master does not report a hang-up). Only
  // meaningful once an open was seen: before the first open the master reports none.
  bool SlaveHeld() const;

  // The slave's settings and output speed, read through the master.
  bool ReadSettings(termios& t, uint32_t& speed) const;
  // Sets EXTPROC again after a program cleared it, so changes are announced in
  // packet mode once more. Only while nobody holds the device.
  void RestoreExtproc();

  // Ends every open of the device with a hang-up (reads return 0, poll reports
  // POLLHUP) and puts a fresh pty with the same settings behind the link, so the
  // next open starts a new session. False with the reason when the new one could
  // not be made (the link then points nowhere).
  bool HangUp(std::string& error);

 private:
  PtyDevice() = default;
  bool open(std::string& error);
  bool link(std::string& error);

  std::string link_;
  std::string slave_;
  UniqueFd master_;
  UniqueFd watch_;
};

}  // namespace quorin::tty
