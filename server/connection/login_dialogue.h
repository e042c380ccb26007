#pragma once
// The login dialogue of a pool that asks for credentials, and the failed-login
// throttle that may turn an address away before it.
#include <chrono>
#include <string>

#include "server/connection/timings.h"
#include "server/telnet/telnet.h"

namespace quorin {

class ClientLink;
class LoginThrottle;
class SettingsStore;
class ConnectionLog;
class PortLease;

// Where the dialogue's lines come from: the client's data while no relay runs.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line as typed (without its end, at most 49 characters kept); each read
  // waits at most readMs, the whole line no longer than deadline. False when the
  // client is gone or time is up.
  virtual bool ReadLine(std::string& line, std::chrono::steady_clock::time_point deadline,
                        int readMs) = 0;
  // Forgets what was typed ahead.
  virtual void Discard() = 0;
  // Echoes what the client types (its login name).
  virtual void SetEcho(bool on) = 0;
};

class LoginDialogue {
 public:
  LoginDialogue(ClientLink& link, LineSource& lines, ConnectionLog& log, const PortLease& lease,
                TelnetState& telnet, LoginThrottle& throttle, const SettingsStore& settings,
                const ConnectionTimings& timings)
      : link_(link), lines_(lines), log_(log), lease_(lease), telnet_(telnet), throttle_(throttle),
        settings_(settings), timings_(timings) {}

  // An address blocked after failed logins: refused with its text and notice. True
  // when it was.
  bool RefuseIfThrottled();
  // The prompts, up to three attempts and the LOGIN record; true when the client may
  // go on (its user name is then in the record).
  bool Run(const std::string& poolName);

 private:
  int CheckCredentials(const std::string& login, const std::string& password);
  // The throttle with the [TCPIP] settings of now.
  LoginThrottle& Throttle();
  // Counts a failed login of the address; true when the address is now blocked.
  bool NoteFailedLogin();
  void Notice(uint32_t code);

  ClientLink& link_;
  LineSource& lines_;
  ConnectionLog& log_;
  const PortLease& lease_;
  TelnetState& telnet_;
  LoginThrottle& throttle_;
  const SettingsStore& settings_;
  const ConnectionTimings& timings_;
};

}  // namespace quorin
