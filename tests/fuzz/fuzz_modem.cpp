// The modem command watch with random command lines, phone books and pool switches.
// What reaches the modem must always be the client's bytes plus at most the undo
// and replacement texts, and every replacement must stay within its bound.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "server/modem/modem.h"

namespace {

struct Lookups {
  quorin::ModemPolicy policy;
  std::string rules;
  quorin::PhoneBook book;
};

// Decides one line as the connection does, each lookup only when asked for.
quorin::ModemVerdict decide(const quorin::ModemCommand& command, const Lookups& l) {
  const quorin::PhoneBook* book = nullptr;
  if (quorin::NeedsPhoneBook(command, l.policy) && !l.book.empty()) book = &l.book;
  std::optional<bool> allowed;
  if (quorin::NeedsRulesCheck(command, l.policy, book)) {
    if (!command.number) std::abort();
    allowed = quorin::RulesAllowNumber(l.rules, *command.number);
  }
  return quorin::DecideModemCommand(command, l.policy, book, allowed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  Lookups l;
  l.policy.noDialIn = fdp.ConsumeBool();
  l.policy.blockDialOut = fdp.ConsumeBool();
  l.policy.dialLoggingDisabled = fdp.ConsumeBool();
  l.rules = fdp.ConsumeRandomLengthString(200);
  int entries = fdp.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < entries; ++i) {
    std::string id = fdp.ConsumeRandomLengthString(quorin::kPhoneBookFieldMax);
    std::string real = fdp.ConsumeRandomLengthString(quorin::kPhoneBookFieldMax);
    l.book.push_back({id, real});
  }
  const std::string line = fdp.ConsumeRandomLengthString(100);
  const quorin::ModemVerdict check = decide(quorin::ParseModemCommand(line), l);
  if (check.replacement.size() > quorin::kMaxReplacement) std::abort();
  if (check.erase > line.size()) std::abort();
  if (check.Refused() && !check.replacement.empty()) std::abort();
  if (check.action == quorin::ModemAction::kRewrite && check.replacement.empty()) std::abort();
  if (l.policy.dialLoggingDisabled && (check.Refused() || !check.records.empty())) std::abort();

  quorin::ModemCommandWatch watch;
  size_t total = 0, written = 0;
  while (fdp.remaining_bytes() > 0) {
    std::string chunk = fdp.ConsumeRandomLengthString(80);
    total += chunk.size();
    size_t cut = 0;
    for (const quorin::ModemPiece& piece :
         watch.Cut(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size())) {
      cut += piece.text.size() + piece.end.size();
      written += piece.text.size() + piece.end.size();
      if (piece.command) {
        if (piece.end.empty() || piece.command->length > quorin::kMaxExaminedLine) std::abort();
        written += decide(*piece.command, l).ModemBytes().size();
      }
    }
    // The pieces are the chunk itself, cut and nothing dropped.
    if (cut != chunk.size()) std::abort();
    if (watch.Pending() >= quorin::kCommandLineBufferSize) std::abort();
  }
  if (written < total) std::abort();
  return 0;
}
