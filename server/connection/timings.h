#pragma once
// The waits of a connection. Tests shorten them; the server keeps the defaults.
#include "server/telnet/telnet.h"

namespace quorin {

struct ConnectionTimings {
  int loginReadMs = 30000;      // silence allowed per read of the login dialogue
  int loginTotalMs = 90000;     // the whole login dialogue, all attempts
  int eventWaitMs = 10000;      // one round of port events
  int noticePauseMs = 300;      // after the server notice of a refusal
  int tlsRefusalPauseMs = 500;  // after "Server Requires SSL..."
  int handshakeMs = 10000;      // whole TLS handshake
  int endNoticeMs = 5000;       // for the notice of an ended connection to go out
  int detectReads = kTelnetDetectReads;
  int detectReadMs = 1;
};

// Sleeps ms milliseconds (nothing for 0 or less).
void Pause(int ms);

}  // namespace quorin
