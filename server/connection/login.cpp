// The login dialogue of a pool that asks for credentials.
#include <algorithm>
#include <chrono>

#include "server/auth/auth.h"
#include "server/connection/psproto1.h"

namespace quorin {
namespace {

constexpr std::string_view kLoginPrompt = "\r\nlogin: ";
constexpr std::string_view kPasswordPrompt = "\rPassword: ";
constexpr std::string_view kInvalidCredentialsText = "\r\nInvalid credentials\r\n";
constexpr std::string_view kLoginFailedText = "\r\nLogin failed\r\n";
constexpr std::string_view kLoginTimeoutText = "\r\nLogin timeout\r\n";
constexpr size_t kMaxLoginText = 49;
constexpr int kLoginAttempts = 3;

}  // namespace

// The global qualification is needed because this member hides the free function of the same name.
// An authentication request goes out only after a pass, in these two modes, to a Telnet client.
int PSProto1::CheckCredentials(const std::string& login, const std::string& password) {
  int pass = ::quorin::CheckCredentials(*pool_, login, password);
  if (pass &&
      (pool_->Auth.Mode() == AuthMode::kAccount || pool_->Auth.Mode() == AuthMode::kPoolPassword) &&
      TelnetClient())
    SendBytes(AuthenticationRequest(telnet_));
  return pass;
}

// Returns 1 with a line, or 0 when the dialogue's time is up or the read ends. Each return first
// sets the read timeout back to 0.
int PSProto1::ReadLine(std::string& line) {
  for (;;) {
    try {
      size_t eol = loginLine_.find_first_of("\r\n");
      if (eol != std::string::npos) {
        std::string text = loginLine_.substr(0, eol);
        // Telnet clients end lines with CR NUL: the NUL left over from the last
        // line must not swallow this one.
        size_t zero = text.find_last_of('\0');
        if (zero != std::string::npos) text.erase(0, zero + 1);
        // The end of an overlong line is kept, not its start: of 60 characters the first 11 are
        // dropped.
        if (text.size() > kMaxLoginText) text.erase(0, text.size() - kMaxLoginText);
        // A run of CR and LF already in the buffer counts as one line end, so CR LF leaves no
        // empty second line.
        size_t rest = loginLine_.find_first_not_of("\r\n", eol);
        loginLine_.erase(0, rest == std::string::npos ? loginLine_.size() : rest);
        line = std::move(text);
        SetReadTimeout(0);
        return 1;
      }
      if (suspended.load()) flow_.Resume(Sender());
      // Each read waits its own limit, the whole dialogue no longer than its own.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(loginDeadline_ -
                                                                        std::chrono::steady_clock::now());
      // The deadline covers all attempts together; passing it also marks the socket closed.
      if (left.count() <= 0) {
        socketClosed_.store(true);
        SetReadTimeout(0);
        return 0;
      }
      // If a read may take 30000 ms but 12000 remain, it waits 12000.
      SetReadTimeout(static_cast<int>(std::min<int64_t>(timings_.loginReadMs, left.count())));
      if (ReadSocket() == 0) {
        SetReadTimeout(0);
        return 0;
      }
    } catch (...) {
      Log("ERROR", "Crash during GetStrWait");
      if (socketClosed_.load()) {
        SetReadTimeout(0);
        return 0;
      }
    }
  }
}

// The login dialogue; true when the client may go on.
bool PSProto1::RunLogin(const std::string& poolName) {
  // Starts as a timeout, so a client that leaves before its first check is recorded as one. After
  // a wrong password the value stays kInvalid, even if the next read times out.
  enum class Outcome { kTimeout, kOk, kInvalid } outcome = Outcome::kTimeout;
  std::string login, password;
  loginDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings_.loginTotalMs);
  for (int attempt = 1; attempt <= kLoginAttempts; ++attempt) {
    SendText(kLoginPrompt);
    loginLine_.clear();
    echo_.store(true);
    int got = ReadLine(login);
    echo_.store(false);
    if (!got) break;
    // Drops whatever followed the login's line end, so the password is taken only from bytes read
    // later.
    loginLine_.clear();
    SendText(kPasswordPrompt);
    if (!ReadLine(password)) break;
    if (CheckCredentials(login, password)) {
      outcome = Outcome::kOk;
      break;
    }
    outcome = Outcome::kInvalid;
    metrics::CountFailedLogin(poolName);
    bool blocked = NoteFailedLogin();
    // Attempts 1 and 2 invite another try; the third, or a block reported by NoteFailedLogin, gets
    // the final text.
    SendText(attempt < kLoginAttempts && !blocked ? kInvalidCredentialsText : kLoginFailedText);
    SendNotice(kNoticeInvalidCredentials);
    Pause(timings_.noticePauseMs);
    if (blocked) break;
  }
  std::fill(password.begin(), password.end(), '\0');
  std::string_view comment;
  switch (outcome) {
    case Outcome::kTimeout:
      SendText(kLoginTimeoutText);
      comment = "Login timeout";
      // A half-finished dialogue is logged without a user name.
      login.clear();
      break;
    case Outcome::kOk:
      comment = "OK";
      break;
    case Outcome::kInvalid:
      comment = "Invalid Credentials";
      SendNotice(kNoticeInvalidCredentials);
      Pause(timings_.noticePauseMs);
      Pause(250);
      break;
  }
  // The name is passed explicitly because the record gets its user only below, after a successful
  // login.
  LogAs("LOGIN", login, comment, poolName, record_.Snapshot().chosenPort);
  if (outcome != Outcome::kOk) {
    CountRefusal(outcome == Outcome::kTimeout ? metrics::Refusal::kLoginTimeout : metrics::Refusal::kLoginFailed);
    return false;
  }
  // An accepted empty name is stored as one space, so the record's user is not empty after a
  // login.
  record_.SetUser(login.empty() ? " " : login);
  return true;
}

}  // namespace quorin
