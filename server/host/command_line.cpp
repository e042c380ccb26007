/*
 * Finds the run mode by scanning words in place; the argc/argv overload only gathers views for the
 * span overload.
 */
#include "server/host/command_line.h"

namespace quorin {

RunMode ParseRunMode(std::span<const std::string_view> args) {
  size_t words = 0;
  for (std::string_view arg : args) {
    size_t pos = 0;
    while (pos < arg.size()) {
      if (arg[pos] == ' ') {
        ++pos;
        continue;
      }
      size_t end = arg.find(' ', pos);
      if (end == std::string_view::npos) end = arg.size();
      // The count spans all arguments: with ten words seen, an eleventh ends the scan, even if it
      // is "-service".
      if (words++ == kMaxCommandWords) return RunMode::Desktop;
      std::string_view word = arg.substr(pos, end - pos);
      if (word == "-service") return RunMode::Service;
      if (word == "-instserv") return RunMode::Install;
      if (word == "-deleteserv") return RunMode::Uninstall;
      pos = end;
    }
  }
  return RunMode::Desktop;
}

RunMode ParseRunMode(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  // A null entry becomes an empty view, which adds no word.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return ParseRunMode(args);
}

}  // namespace quorin
