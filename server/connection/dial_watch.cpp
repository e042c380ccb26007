#include "server/connection/dial_watch.h"

#include <optional>
#include <string>

#include "common/phonebook/phonebook.h"
#include "common/platform/paths.h"
#include "server/config/settings.h"
#include "server/connection/client_link.h"
#include "server/connection/connection_log.h"
#include "server/connection/port_lease.h"
#include "server/connection/services.h"
#include "server/connection/timings.h"
#include "server/telnet/comport.h"
#include "server/logging/log.h"

namespace quorin {

void DialWatch::Write(const uint8_t* bytes, size_t len) {
  const std::vector<ModemPiece> pieces = watch_.Cut(bytes, len);

  // Every record carries the freshest host name the lookup has found.
  auto fields = [this] {
    log_.UpdateHostName();
    return log_.Fields();
  };
  auto logEvent = [this](std::string_view event, std::string_view phone, std::string_view comment) {
    log_.LogPhone(event, phone, comment);
  };
  auto write = [&](const ModemRecord& r) {
    if (r.kind == ModemRecord::Kind::kEvent) return logEvent(r.event, r.phone, r.comment);
    const ConnectionFields f = fields();
    if (r.kind == ModemRecord::Kind::kBlockedDial) {
      LogDialedCall(LogTimestamp(), "BLOCKED", r.phone, f.user, f.hostName, f.address, f.chosenPort,
                    f.poolName, std::nullopt, std::nullopt);
    } else {
      StartDialRecord(lease_.DialId(), f.poolName, f.user, f.hostName, f.address, r.phone, f.chosenPort);
    }
  };

  std::optional<ModemPolicy> policy;
  // The lookups are made only when the line asks for them: the book loads only for a
  // dial, and the rules file is read (and a refused one reported) only when it decides.
  auto decide = [&](const ModemCommand& command) {
    if (!policy) {
      const std::shared_ptr<const LogSettings> settings = services_.settings->Log();
      policy = ModemPolicy{.noDialIn = lease_.Pool().NoDialIn != 0, .blockDialOut = lease_.Pool().BlockDialOut != 0,
                           .dialLoggingDisabled = settings && settings->disableDialLogging != 0};
    }
    PhoneBook loaded;
    const PhoneBook* book = nullptr;
    if (NeedsPhoneBook(command, *policy) && LoadPhoneBook(lease_.Pool(), loaded) == 1) book = &loaded;
    std::optional<bool> allowed;
    if (NeedsRulesCheck(command, *policy, book)) {
      const std::string path = DialRulesPath(DataFolder(), FieldView(lease_.Pool().Name));
      bool refused = false;
      allowed = IsNumberAllowed(path, *command.number, &refused);
      if (refused) logEvent("ERROR", "", "Dial rules file refused (link or not a regular file): " + path);
    }
    return DecideModemCommand(command, *policy, book, allowed);
  };

  // The pieces go out together, in one write, flushed early only for a refusal notice.
  std::string pending;
  auto flush = [&] {
    SerialDrive* driver = lease_.Driver();
    if (driver && !pending.empty())
      (void)driver->Write(static_cast<uint32_t>(pending.size()),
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
        link_.Send(ServerNoticeReply(verdict.action == ModemAction::kRefuseAnswer ? kNoticeAnswerRefused
                                                                                   : kNoticeNumberNotAllowed));
        Pause(services_.timings.noticePauseMs);
      }
      const std::string undo = verdict.ModemBytes();
      if (!undo.empty() && !send(undo)) break;
    }
    if (!send(piece.end)) break;
  }
  flush();
}

}  // namespace quorin
