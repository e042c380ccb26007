/*
 * Asks a client for its login name and password, checks them against the leased pool's record and
 * turns away addresses with too many failed logins. The connection calls RefuseIfThrottled before
 * it takes a port, and Run once a port is open and the pool asks for credentials. Each wrong
 * answer in Run is counted by NoteFailedLogin in the throttle, which may end the dialogue early
 * and makes RefuseIfThrottled refuse the address while the block lasts. Neither method closes the
 * connection: the caller does that from the result.
 */
#include "server/connection/login_dialogue.h"

#include <algorithm>

#include "server/auth/auth.h"
#include "server/config/settings.h"
#include "server/connection/client_link.h"
#include "server/connection/connection_log.h"
#include "server/connection/port_lease.h"
#include "server/metrics/metrics.h"
#include "server/telnet/comport.h"
#include "server/throttle/throttle.h"

namespace quorin {
namespace {

constexpr std::string_view kLoginPrompt = "\r\nlogin: ";
constexpr std::string_view kPasswordPrompt = "\rPassword: ";
constexpr std::string_view kInvalidCredentialsText = "\r\nInvalid credentials\r\n";
constexpr std::string_view kLoginFailedText = "\r\nLogin failed\r\n";
constexpr std::string_view kLoginTimeoutText = "\r\nLogin timeout\r\n";
constexpr std::string_view kBlockedText = "\r\nLogin failed\r\n";
constexpr int kLoginAttempts = 3;

std::string minutesText(int64_t seconds) {
  // Rounds up, so a block with time left never reads as 0 minutes: 60 s gives 119 / 60 = 1, 61 s
  // gives 120 / 60 = 2.
  int64_t minutes = (seconds + 59) / 60;
  return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

}  // namespace

LoginThrottle& LoginDialogue::Throttle() {
  // Configured on each use, so changed settings count from the next check without a reconnect.
  throttle_.Configure(settings_.Throttle());
  return throttle_;
}

void LoginDialogue::Notice(uint32_t code) { link_.Send(ServerNoticeReply(code)); }

bool LoginDialogue::RefuseIfThrottled() {
  const std::string address = log_.Fields().address;
  // Without a known address there is nothing to look up, so the client goes on to the normal
  // login.
  if (address.empty()) return false;
  int64_t left = Throttle().BlockedSeconds(address);
  if (left <= 0) return false;
  log_.UpdateHostName();
  log_.Log("FAIL", "Address " + address + " blocked after failed logins, " + minutesText(left) + " left");
  link_.Send(kBlockedText);
  Notice(kNoticeInvalidCredentials);
  Pause(timings_.noticePauseMs);
  return true;
}

bool LoginDialogue::NoteFailedLogin() {
  const std::string address = log_.Fields().address;
  if (address.empty()) return false;
  LoginThrottle& table = Throttle();
  if (!table.RecordFailure(address)) return false;
  metrics::CountAddressBlocked();
  log_.Log("FAIL", "Address " + address + " blocked after failed logins for " +
                       minutesText(table.BlockedSeconds(address)));
  return true;
}

int LoginDialogue::CheckCredentials(const std::string& login, const std::string& password) {
  const PoolRecord& pool = lease_.Pool();
  // The qualified name is needed: the member of the same name hides the free function.
  int pass = ::quorin::CheckCredentials(pool, login, password);
  if (pass && (pool.Auth.Mode() == AuthMode::kAccount || pool.Auth.Mode() == AuthMode::kPoolPassword) &&
      telnet_.telnetClient.load() != 0)
    link_.Send(AuthenticationRequest(telnet_));
  return pass;
}

bool LoginDialogue::Run(const std::string& poolName) {
  enum class Outcome { kTimeout, kOk, kInvalid } outcome = Outcome::kTimeout;
  std::string login, password;
  // One deadline for the whole dialogue: a new attempt does not bring new time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings_.loginTotalMs);
  for (int attempt = 1; attempt <= kLoginAttempts; ++attempt) {
    link_.Send(kLoginPrompt);
    lines_.Discard();
    lines_.SetEcho(true);
    bool got = lines_.ReadLine(login, deadline, timings_.loginReadMs);
    lines_.SetEcho(false);
    if (!got) break;
    lines_.Discard();
    link_.Send(kPasswordPrompt);
    if (!lines_.ReadLine(password, deadline, timings_.loginReadMs)) break;
    if (CheckCredentials(login, password)) {
      outcome = Outcome::kOk;
      break;
    }
    // Stays set if a later attempt runs out of time, so one wrong password followed by silence
    // ends as Invalid Credentials, not as a timeout.
    outcome = Outcome::kInvalid;
    metrics::CountFailedLogin(poolName);
    bool blocked = NoteFailedLogin();
    // Only a client that gets another prompt is told its credentials were invalid; the third
    // failure, or one that blocks the address, reads as final.
    link_.Send(attempt < kLoginAttempts && !blocked ? kInvalidCredentialsText : kLoginFailedText);
    Notice(kNoticeInvalidCredentials);
    Pause(timings_.noticePauseMs);
    if (blocked) break;
  }
  std::fill(password.begin(), password.end(), '\0');
  std::string_view comment;
  switch (outcome) {
    case Outcome::kTimeout:
      link_.Send(kLoginTimeoutText);
      comment = "Login timeout";
      login.clear();
      break;
    case Outcome::kOk:
      comment = "OK";
      break;
    case Outcome::kInvalid:
      comment = "Invalid Credentials";
      Notice(kNoticeInvalidCredentials);
      Pause(timings_.noticePauseMs);
      Pause(250);
      break;
  }
  log_.LogAs("LOGIN", login, comment, poolName, log_.Fields().chosenPort);
  if (outcome != Outcome::kOk) {
    metrics::CountRefusal(outcome == Outcome::kTimeout ? metrics::Refusal::kLoginTimeout : metrics::Refusal::kLoginFailed,
                          log_.Fields().poolName);
    return false;
  }
  // A pool may accept an empty login name; the record then holds a single space.
  log_.Record().SetUser(login.empty() ? " " : login);
  return true;
}

}  // namespace quorin
