// The dial rules file: one wildcard pattern per line, read afresh for every dial.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "common/platform/files.h"
#include "common/platform/unique_fd.h"
#include "server/modem/modem.h"

namespace quorin {
namespace {

constexpr size_t kMaxRulesRead = 9998;
constexpr size_t kMaxRule = 98;

// Rules files refused so far: each is news once, until it opens again.
std::mutex g_refusedMu;
std::set<std::string> g_refused;

void noteRefusal(const std::string& path, bool refused, bool* news) {
  std::lock_guard lk(g_refusedMu);
  if (!refused) {
    if (!g_refused.empty()) g_refused.erase(path);
    return;
  }
  const bool first = g_refused.insert(path).second;
  if (news) *news = first;
}

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view number) {
  // Both end at their first NUL, as zero-terminated texts do.
  pattern = pattern.substr(0, pattern.find('\0'));
  number = number.substr(0, number.find('\0'));
  auto p = [&](size_t i) { return i < pattern.size() ? pattern[i] : '\0'; };
  auto s = [&](size_t j) { return j < number.size() ? number[j] : '\0'; };

  size_t i = 0, j = 0;
  while (p(i) == '?' || p(i) == s(j)) {
    if (s(j) == '\0') return p(i) == '\0';
    ++i;
    ++j;
  }
  if (p(i) != '*') return false;

  // One remembered star: on a mismatch the pattern restarts after it and the
  // number one character later than the previous attempt began.
  size_t star = i, attempt = j;
  for (;;) {
    if (p(i) == '*') {
      star = i++;
      if (p(i) == '\0') return true;
      attempt = j;
      continue;
    }
    if (s(j) == '\0') return p(i) == '\0';
    if (p(i) == '?' || p(i) == s(j)) {
      ++i;
      ++j;
      continue;
    }
    i = star + 1;
    j = ++attempt;
  }
}

bool RulesAllowNumber(std::string_view content, std::string_view number) {
  content = content.substr(0, kMaxRulesRead);
  size_t i = 0;
  while (i < content.size()) {
    // Control bytes and bytes above 127 at the start of a line are no part of the rule.
    while (i < content.size()) {
      auto c = static_cast<uint8_t>(content[i]);
      if (c == '\r' || c == '\n' || (c >= 32 && c <= 127)) break;
      ++i;
    }
    size_t end = content.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = content.size();
    std::string_view rule = content.substr(i, std::min(end - i, kMaxRule));
    if (!rule.empty() && WildcardMatch(rule, number)) return true;
    i = end + 1;
  }
  return false;
}

bool IsNumberAllowed(const std::string& rulesFile, std::string_view number, bool* newlyRefused) {
  if (newlyRefused) *newlyRefused = false;
  if (rulesFile.empty()) return true;
  // The data folder is the quorin group's: a link planted at the name must not make
  // root create or read a file elsewhere.
  bool refused = false;
  UniqueFd fd(OpenRegularFile(rulesFile, O_RDONLY | O_CREAT, 0660, refused));
  noteRefusal(rulesFile, refused, newlyRefused);
  if (!fd.valid()) return true;
  char buf[kMaxRulesRead];
  ssize_t n;
  do {
    n = read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return true;
  return RulesAllowNumber(std::string_view(buf, static_cast<size_t>(n)), number);
}

std::string DialRulesPath(const std::string& dataFolder, std::string_view pool) {
  if (!IsPlainFileName(pool)) return {};
  return dataFolder + "/" + std::string(pool) + "_dialrules.txt";
}

}  // namespace quorin
