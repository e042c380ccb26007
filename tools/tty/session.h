#pragma once
// One session: a program opened the device; we connect, ask for the pool, log in
// when the pool asks, and relay until the program closes the device or the
// server goes away.
#include <string>

#include "tools/tty/options.h"
#include "tools/tty/pty_device_linux.h"

namespace quorin::tty {

enum class SessionEnd {
  kClosedByProgram,  // the program closed the device; DTR dropped, session ended
  kRefused,          // the server refused (no port, login, hour, pool) or could not be reached
  kDropped,          // the server or the network went away while relaying
  kStopped,          // we were asked to stop
};

struct SessionResult {
  SessionEnd end = SessionEnd::kClosedByProgram;
  std::string text;  // the refusal's text, or what went wrong
};

// Runs the session on the device a program holds now. Every end but
// kClosedByProgram hangs the device up, so the program sees it. stopFd is polled
// for a stop request (a signalfd).
SessionResult RunSession(PtyDevice& device, const Options& o, const std::string& password, int stopFd);

// The meaning of a server notice code, for the log.
std::string NoticeMeaning(uint32_t code);

}  // namespace quorin::tty
