// The modem command watch with random command lines, phone books and pool switches.
// What reaches the modem must always be the client's bytes plus at most the undo
// and replacement texts, and every replacement must stay within its bound.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "server/modem/modem.h"

namespace {

class Host : public quorin::ModemWatchHost {
 public:
  bool NoDialIn() override { return noDialIn; }
  bool BlockDialOut() override { return block; }
  bool DialLoggingDisabled() override { return disabled; }
  bool LoadPhoneBook(quorin::PhoneBook& out) override {
    out = book;
    return !book.empty();
  }
  bool IsNumberAllowed(std::string_view number) override { return quorin::RulesAllowNumber(rules, number); }
  void LogEvent(std::string_view, std::string_view, std::string_view) override {}
  void LogBlockedDial(std::string_view) override {}
  void StartDialRecord(std::string_view) override {}
  void NoticeRefusal(uint32_t code) override {
    if (code != 1 && code != 2) std::abort();
  }
  void WriteToModem(const uint8_t*, size_t len) override {
    if (len == 0) std::abort();
    written += len;
  }
  bool Closing() override { return false; }

  bool noDialIn = false, block = false, disabled = false;
  std::string rules;
  quorin::PhoneBook book;
  size_t written = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  Host host;
  host.noDialIn = fdp.ConsumeBool();
  host.block = fdp.ConsumeBool();
  host.disabled = fdp.ConsumeBool();
  host.rules = fdp.ConsumeRandomLengthString(200);
  int entries = fdp.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < entries; ++i) {
    std::string id = fdp.ConsumeRandomLengthString(quorin::kPhoneBookFieldMax);
    std::string real = fdp.ConsumeRandomLengthString(quorin::kPhoneBookFieldMax);
    host.book.push_back({id, real});
  }
  const std::string line = fdp.ConsumeRandomLengthString(100);
  quorin::ModemCheck check = quorin::CheckModemCommand(line, host);
  if (check.replacement.size() > quorin::kMaxReplacement) std::abort();
  if (check.erase > line.size()) std::abort();
  if (!check.allowed && !check.replacement.empty()) std::abort();

  quorin::ModemCommandWatch watch;
  size_t total = 0;
  while (fdp.remaining_bytes() > 0) {
    std::string chunk = fdp.ConsumeRandomLengthString(80);
    total += chunk.size();
    watch.Write(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), host);
    if (watch.Pending() >= quorin::kCommandLineBufferSize) std::abort();
  }
  if (host.written < total) std::abort();
  return 0;
}
