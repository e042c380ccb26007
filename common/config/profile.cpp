#include "common/config/profile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/atomic_file.h"

namespace quorin {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// One physical line of a profile file as the reader sees it.
struct LineInfo {
  enum Kind { kOther, kSection, kEntry } kind = kOther;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // entry value, trimmed (quotes still on)
};

LineInfo classify(std::string_view line) {
  LineInfo info;
  std::string_view t = trim(line);
  if (t.empty() || t.front() == ';') return info;
  if (t.front() == '[') {
    // The name runs to the last ']'; a header without one is ignored.
    size_t close = t.rfind(']');
    if (close == std::string_view::npos || close == 0) return info;
    info.kind = LineInfo::kSection;
    info.name = trim(t.substr(1, close - 1));
    return info;
  }
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return info;  // a key without a value reads as missing
  info.kind = LineInfo::kEntry;
  info.name = trim(t.substr(0, eq));
  info.value = trim(t.substr(eq + 1));
  return info;
}

// A value wrapped in a matching pair of quotes comes back without them.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// Splits text into lines; each piece keeps its line end ("\r\n", "\n" or "\r").
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t i = start;
    while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
    if (i < text.size()) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++i;
    }
    lines.push_back(text.substr(start, i - start));
    start = i;
  }
  return lines;
}

std::string_view stripEol(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string_view skipBom(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// Reads a whole file; false when it cannot be opened or read.
bool readFile(const std::string& path, std::string& out, bool& exists) {
  out.clear();
  exists = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  exists = true;
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// Leading white space, optional sign, decimal digits; saturates instead of overflowing.
long long parseLeadingDecimal(std::string_view s, int base0) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (base0 && i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  long long v = 0;
  for (; i < s.size(); ++i) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f') d = lower(c) - 'a' + 10;
    else break;
    v = v * base + d;
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  return neg ? -v : v;
}

int clampInt(long long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

std::string cut(std::string_view s, size_t bufSize) {
  if (bufSize == 0) return {};
  return std::string(s.substr(0, bufSize - 1));
}

bool hasLineBreak(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

}  // namespace

ProfileFile ProfileFile::Load(const std::string& path) {
  std::string text;
  bool exists = false;
  readFile(path, text, exists);
  return Parse(text);
}

ProfileFile ProfileFile::Parse(std::string_view text) {
  ProfileFile pf;
  Section* current = nullptr;
  for (std::string_view line : splitLines(skipBom(text))) {
    LineInfo info = classify(stripEol(line));
    if (info.kind == LineInfo::kSection) {
      pf.sections_.push_back(Section{std::string(info.name), {}, {}});
      pf.sectionIndex_.emplace(lowerCopy(info.name), pf.sections_.size() - 1);
      current = &pf.sections_.back();
    } else if (info.kind == LineInfo::kEntry && current != nullptr && !info.name.empty()) {
      current->entries.emplace_back(std::string(info.name), std::string(unquote(info.value)));
      current->index.emplace(lowerCopy(info.name), current->entries.size() - 1);
    }
  }
  return pf;
}

const ProfileFile::Section* ProfileFile::findSection(std::string_view section) const {
  auto it = sectionIndex_.find(lowerCopy(trim(section)));
  return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

const std::string* ProfileFile::findValue(std::string_view section, std::string_view key) const {
  const Section* s = findSection(section);
  if (s == nullptr) return nullptr;
  auto it = s->index.find(lowerCopy(trim(key)));
  return it == s->index.end() ? nullptr : &s->entries[it->second].second;
}

std::string ProfileFile::GetString(std::string_view section, std::string_view key, size_t bufSize,
                                   std::string_view def) const {
  const std::string* v = findValue(section, key);
  if (v != nullptr) return cut(*v, bufSize);
  while (!def.empty() && isBlank(def.back())) def.remove_suffix(1);  // trailing blanks only
  return cut(def, bufSize);
}

int ProfileFile::GetInt(std::string_view section, std::string_view key, int def) const {
  const std::string* v = findValue(section, key);
  if (v == nullptr || v->empty()) return def;
  return clampInt(parseLeadingDecimal(*v, 0));
}

int ProfileFile::GetProfileInt(std::string_view section, std::string_view key, int def) const {
  const std::string* v = findValue(section, key);
  if (v == nullptr || v->empty()) return def;
  return clampInt(parseLeadingDecimal(*v, 1));
}

std::vector<std::pair<std::string, std::string>> ProfileFile::Entries(
    std::string_view section) const {
  const Section* s = findSection(section);
  if (s == nullptr) return {};
  return s->entries;
}

bool ProfileFile::HasSection(std::string_view section) const {
  return findSection(section) != nullptr;
}

bool WriteProfileString(const std::string& path, std::string_view section,
                        std::optional<std::string_view> key,
                        std::optional<std::string_view> value) {
  // Names and values that would break the line structure could smuggle in other
  // keys or sections: refuse them.
  if (hasLineBreak(section) || (key && hasLineBreak(*key))) return false;
  section = trim(section);
  if (section.empty() || section.find(']') != std::string_view::npos)
    return false;
  if (key) {
    *key = trim(*key);
    if (key->empty() || hasLineBreak(*key) || key->find('=') != std::string_view::npos ||
        key->front() == '[' || key->front() == ';')
      return false;
  }
  if (value && hasLineBreak(*value)) return false;

  std::string text;
  bool exists = false;
  if (!readFile(path, text, exists)) return false;

  std::vector<std::string_view> lines = splitLines(text);
  std::string_view eol = "\n";
  for (std::string_view l : lines) {
    if (l.size() >= 2 && l.substr(l.size() - 2) == "\r\n") { eol = "\r\n"; break; }
    if (!l.empty() && (l.back() == '\n' || l.back() == '\r')) { eol = l.substr(l.size() - 1); break; }
  }

  // Locate the first section of that name: its header line and the end of its body.
  size_t header = lines.size(), bodyEnd = lines.size();
  size_t keyLine = lines.size(), lastEntry = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = stripEol(i == 0 ? skipBom(lines[i]) : lines[i]);
    LineInfo info = classify(l);
    if (header == lines.size()) {
      if (info.kind == LineInfo::kSection && equalNoCase(info.name, section)) {
        header = i;
        lastEntry = i;
      }
      continue;
    }
    if (info.kind == LineInfo::kSection) {
      bodyEnd = i;
      break;
    }
    if (info.kind == LineInfo::kEntry) {
      lastEntry = i;
      if (key && keyLine == lines.size() && equalNoCase(info.name, *key)) keyLine = i;
    }
  }

  std::string out;
  out.reserve(text.size() + 64);
  auto append = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) out.append(lines[i]);
  };
  auto lineEnd = [&](std::string_view l) {
    size_t n = l.size() - stripEol(l).size();
    return n ? l.substr(l.size() - n) : eol;
  };

  if (!key) {
    if (header == lines.size()) return true;  // nothing to remove
    append(0, header);
    append(bodyEnd, lines.size());
  } else if (!value) {
    if (keyLine == lines.size()) return true;
    append(0, keyLine);
    append(keyLine + 1, lines.size());
  } else {
    std::string entry = std::string(*key) + "=" + std::string(*value);
    if (keyLine != lines.size()) {
      // Keep the key as the file spells it.
      LineInfo info = classify(stripEol(lines[keyLine]));
      append(0, keyLine);
      out.append(info.name).append("=").append(*value).append(lineEnd(lines[keyLine]));
      append(keyLine + 1, lines.size());
    } else if (header != lines.size()) {
      append(0, lastEntry);
      std::string_view last = lines[lastEntry];
      out.append(last);
      if (stripEol(last).size() == last.size()) out.append(eol);
      out.append(entry).append(eol);
      append(lastEntry + 1, lines.size());
    } else {
      out = text;
      if (!out.empty() && out.back() != '\n' && out.back() != '\r') out.append(eol);
      if (!lines.empty() && !trim(lines.back()).empty()) out.append(eol);
      out.append("[").append(section).append("]").append(eol).append(entry).append(eol);
    }
  }
  return WriteFileAtomic(path, out, 0660);
}

}  // namespace quorin
