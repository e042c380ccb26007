#include "tools/tty/report.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <systemd/sd-journal.h>

namespace quorin::tty {
namespace {

std::string g_link;

// Standard error goes to the journal already (systemd says so in JOURNAL_STREAM):
// then write there directly, with the priority, instead of as plain text.
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st{};
  return fstat(2, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

void SetReportLink(const std::string& link) { g_link = link; }

void Report(Level level, const std::string& text) {
  static const bool journal = stderrIsJournal();
  if (journal) {
    sd_journal_send("MESSAGE=%s: %s", g_link.c_str(), text.c_str(), "PRIORITY=%d",
                    static_cast<int>(level), "QUORIN_TTY_LINK=%s", g_link.c_str(), nullptr);
    return;
  }
  const char* tag = level == Level::kError ? "error: " : level == Level::kWarning ? "warning: " : "";
  std::fprintf(stderr, "QuorinTty %s: %s%s\n", g_link.c_str(), tag, text.c_str());
  std::fflush(stderr);
}

}  // namespace quorin::tty
