// The connection's side of the modem command watch: it carries out the verdicts
// with its pool, its log fields and its port.
#include <optional>
#include <string>

#include "common/phonebook/phonebook.h"
#include "common/platform/paths.h"
#include "server/connection/psproto1.h"
#include "server/logging/log.h"

namespace quorin {

void PSProto1::WriteWatched(const uint8_t* bytes, size_t len) {
  const std::vector<ModemPiece> pieces = commandWatch_.Cut(bytes, len);

  // Every record carries the freshest host name the lookup has found.
  auto fields = [this] {
    UpdateHostName();
    return record_.Snapshot();
  };
  auto logEvent = [&](std::string_view event, std::string_view phone, std::string_view comment) {
    const ConnectionFields f = fields();
    LogEvent(LogRecord{.ip = f.address, .host = f.hostName, .pool = f.poolName, .port = f.chosenPort,
                       .event = event, .user = f.user, .phone = phone, .comment = comment});
  };
  auto write = [&](const ModemRecord& r) {
    if (r.kind == ModemRecord::Kind::kEvent) return logEvent(r.event, r.phone, r.comment);
    const ConnectionFields f = fields();
    if (r.kind == ModemRecord::Kind::kBlockedDial) {
      LogDialedCall(LogTimestamp(), "BLOCKED", r.phone, f.user, f.hostName, f.address, f.chosenPort,
                    f.poolName, std::nullopt, std::nullopt);
    } else {
      StartDialRecord(driverId_.load(), f.poolName, f.user, f.hostName, f.address, r.phone, f.chosenPort);
    }
  };

  std::optional<ModemPolicy> policy;
  // The lookups are made only when the line asks for them: the book loads only for a
  // dial, and the rules file is read (and a refused one reported) only when it decides.
  auto decide = [&](const ModemCommand& command) {
    if (!policy) {
      const std::shared_ptr<const LogSettings> settings = GetLogSettings();
      policy = ModemPolicy{.noDialIn = pool_->NoDialIn != 0, .blockDialOut = pool_->BlockDialOut != 0,
                           .dialLoggingDisabled = settings && settings->disableDialLogging != 0};
    }
    PhoneBook loaded;
    const PhoneBook* book = nullptr;
    if (NeedsPhoneBook(command, *policy) && LoadPhoneBook(*pool_, loaded) == 1) book = &loaded;
    std::optional<bool> allowed;
    if (NeedsRulesCheck(command, *policy, book)) {
      const std::string path = DialRulesPath(DataFolder(), FieldView(pool_->Name));
      bool refused = false;
      allowed = IsNumberAllowed(path, *command.number, &refused);
      if (refused) logEvent("ERROR", "", "Dial rules file refused (link or not a regular file): " + path);
    }
    return DecideModemCommand(command, *policy, book, allowed);
  };

  // The pieces go out together, in one write, flushed early only for a refusal notice.
  std::string pending;
  auto flush = [&] {
    if (driver_ && !pending.empty())
      (void)driver_->Write(static_cast<uint32_t>(pending.size()),
                           reinterpret_cast<const uint8_t*>(pending.data()));
    pending.clear();
  };
  // False once the connection is closing: the rest of the walk is dropped.
  auto send = [&](std::string_view piece) {
    pending += piece;
    return !closing_.load();
  };

  for (const ModemPiece& piece : pieces) {
    if (!piece.text.empty() && !send(piece.text)) break;
    if (piece.end.empty()) break;
    if (piece.command) {
      const ModemVerdict verdict = decide(*piece.command);
      for (const ModemRecord& r : verdict.records) write(r);
      if (verdict.Refused()) {
        flush();
        SendNotice(verdict.action == ModemAction::kRefuseAnswer ? kNoticeAnswerRefused
                                                                : kNoticeNumberNotAllowed);
        Pause(timings_.noticePauseMs);
      }
      const std::string undo = verdict.ModemBytes();
      if (!undo.empty() && !send(undo)) break;
    }
    if (!send(piece.end)) break;
  }
  flush();
}

}  // namespace quorin
