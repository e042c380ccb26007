// Wildcard matching and the rules file reader. Checked against a plain recursive
// matcher on short inputs, and for termination and bounds on long ones.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "server/modem/modem.h"

namespace {

bool reference(std::string_view p, std::string_view s) {
  if (p.empty()) return s.empty();
  if (p[0] == '*') return reference(p.substr(1), s) || (!s.empty() && reference(p, s.substr(1)));
  // The matcher takes a "*" in the number as equal to a "*" in the pattern only
  // before the first star of the pattern; keep the reference to texts without one.
  return !s.empty() && (p[0] == '?' || p[0] == s[0]) && reference(p.substr(1), s.substr(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::string pattern = fdp.ConsumeRandomLengthString(120);
  std::string number = fdp.ConsumeRandomLengthString(120);
  const bool got = quorin::WildcardMatch(pattern, number);
  if (pattern.size() <= 12 && number.size() <= 12 && pattern.find('\0') == std::string::npos &&
      number.find('\0') == std::string::npos && number.find('*') == std::string::npos &&
      got != reference(pattern, number)) {
    std::abort();
  }
  const std::string rules = fdp.ConsumeRemainingBytesAsString();
  (void)quorin::RulesAllowNumber(rules, number);
  return 0;
}
