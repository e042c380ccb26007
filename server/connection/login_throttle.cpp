// Failed-login throttling of the connection: the address of a client that failed too
// often is refused before a port is taken, like a failed login.
#include <string>

#include "server/connection/psproto1.h"
#include "server/telnet/comport.h"
#include "server/throttle/throttle.h"

namespace quorin {

namespace {
constexpr std::string_view kBlockedText = "\r\nLogin failed\r\n";

std::string minutesText(int64_t seconds) {
  int64_t minutes = (seconds + 59) / 60;
  return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}
}  // namespace

bool PSProto1::RefuseIfThrottled() {
  const std::string address = record_.Snapshot().address;
  if (address.empty()) return false;
  int64_t left = SharedLoginThrottle().BlockedSeconds(address);
  if (left <= 0) return false;
  UpdateHostName();
  Log("FAIL", "Address " + address + " blocked after failed logins, " + minutesText(left) + " left");
  SendText(kBlockedText);
  SendNotice(kNoticeInvalidCredentials);
  Pause(timings_.noticePauseMs);
  return true;
}

bool PSProto1::NoteFailedLogin() {
  const std::string address = record_.Snapshot().address;
  if (address.empty()) return false;
  LoginThrottle& table = SharedLoginThrottle();
  if (!table.RecordFailure(address)) return false;
  metrics::CountAddressBlocked();
  Log("FAIL", "Address " + address + " blocked after failed logins for " +
                  minutesText(table.BlockedSeconds(address)));
  return true;
}

}  // namespace quorin
