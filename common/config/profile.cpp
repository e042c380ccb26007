/*
 * Reads INI text into an indexed object in memory and edits such files line by line. Both sides
 * classify lines through ReadProfileLine, so the editor finds the same sections and keys as the
 * reader. Reading goes from bytes to lines to sections, and lower-case indexes lead to the first
 * of several equal names. Writing does not pass through ProfileFile: it checks the whole batch of
 * edits, reads the file raw, changes a list of lines that keep their own ends, and hands the
 * joined text to WriteFileAtomic only when something differs.
 */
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

// A fixed ASCII set instead of isspace, so neither the locale nor bytes above 127 (negative as
// char) change the result.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The result is a view into the caller's text and lives no longer than it. Text of blanks alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds A to Z only. Bytes of multi-byte characters pass unchanged, so names that differ in the
// case of an accented letter stay different.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Must fold like lowerCopy: applyEdit matches names with this one, the ProfileFile indexes with
// the other, and both have to pick the same line.
bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A value wrapped in a matching pair of quotes comes back without them.
std::string_view unquote(std::string_view v) {
  // The size test keeps a lone quote from counting as its own partner. One pair goes at most:
  // "'a'" inside double quotes keeps its single quotes.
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
      // "\r\n" is one line end, not two: "a\r\nb" gives "a\r\n" and "b".
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++i;
    }
    // No byte is dropped, so joining the pieces gives the text back exactly; WriteProfileStrings
    // relies on this when it compares old and new text.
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
  // Left in place, the mark would stand before the '[' of a header on the first line, and that
  // section would not be recognised.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// Reads a whole file; false when it cannot be opened or read.
bool readFile(const std::string& path, std::string& out, bool& exists) {
  out.clear();
  exists = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that does not exist is a success with empty text and exists false, which lets a write
  // create it. Any other open error is a failure.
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
  // Only one sign is taken; the index moves past it whether it is '+' or '-'.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  // Hex is accepted only when base0 is set: "0x1F" then gives 31, while without it the 'x' ends
  // the number and the result is 0.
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
    // The cap is one above INT_MAX so that -2147483648 can still be formed by the negation below.
    // Capping after each digit also keeps v * base + d far inside long long, however many digits
    // follow.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  return neg ? -v : v;
}

// Brings the parser's range of -2147483648 to 2147483648 into int; only the positive end needs to
// move, to 2147483647.
int clampInt(long long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// bufSize counts a terminating zero as a C buffer would, so 255 keeps at most 254 bytes. Zero is
// handled first because bufSize - 1 would wrap to a huge length.
std::string cut(std::string_view s, size_t bufSize) {
  if (bufSize == 0) return {};
  return std::string(s.substr(0, bufSize - 1));
}

// A lone '\r' counts too, since splitLines ends a line there.
bool hasLineBreak(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

}  // namespace

// name and value are views into the given line, so that line must outlive the result and must not
// be changed while they are in use.
ProfileLine ReadProfileLine(std::string_view line, const ProfileDialect& dialect) {
  ProfileLine info;
  std::string_view t = trim(line);
  // Without hashComments a line such as "#a=b" is an ordinary entry with the key "#a".
  if (t.empty() || t.front() == ';' || (dialect.hashComments && t.front() == '#')) return info;
  if (t.front() == '[') {
    // The name runs to the last ']'.
    size_t close = t.rfind(']');
    if (close == std::string_view::npos || close == 0) {
      info.kind = ProfileLine::kBadSection;
      return info;
    }
    // Text after the last ']' is ignored: "[Pool1] x" names the section "Pool1".
    info.kind = ProfileLine::kSection;
    info.name = trim(t.substr(1, close - 1));
    return info;
  }
  // "x=y=z" splits into "x" and "y=z" by default, and into "x=y" and "z" with splitAtLastEquals.
  size_t eq = dialect.splitAtLastEquals ? t.rfind('=') : t.find('=');
  if (eq == std::string_view::npos) return info;  // a key without a value reads as missing
  info.kind = ProfileLine::kEntry;
  info.name = trim(t.substr(0, eq));
  info.value = trim(t.substr(eq + 1));
  return info;
}

ProfileFile ProfileFile::Load(const std::string& path) {
  std::string text;
  bool exists = false;
  // The result is not looked at: a missing file leaves text empty, and every lookup on the object
  // then gives its default.
  readFile(path, text, exists);
  return Parse(text);
}

ProfileFile ProfileFile::Parse(std::string_view text) {
  ProfileFile pf;
  // Points at the last element of sections_. A push_back may move the elements, so it is set anew
  // after each one.
  Section* current = nullptr;
  for (std::string_view line : splitLines(skipBom(text))) {
    ProfileLine info = ReadProfileLine(stripEol(line));
    if (info.kind == ProfileLine::kSection) {
      pf.sections_.push_back(Section{std::string(info.name), {}, {}});
      // emplace does not overwrite, so the first section of a name owns the index. A later one of
      // the same name is stored with its entries, but lookups do not reach it.
      pf.sectionIndex_.emplace(lowerCopy(info.name), pf.sections_.size() - 1);
      current = &pf.sections_.back();
    } else if (info.kind == ProfileLine::kEntry && current != nullptr && !info.name.empty()) {
      // Quotes come off after trimming, so blanks inside them survive. Entries above the first
      // header or with an empty name are skipped, and a '[' line without its ']' leaves the
      // current section open.
      current->entries.emplace_back(std::string(info.name), std::string(unquote(info.value)));
      // The first of several equal keys wins lookups, while Entries still lists them all.
      current->index.emplace(lowerCopy(info.name), current->entries.size() - 1);
    }
  }
  return pf;
}

// The argument is trimmed and folded just as Parse treated the stored names. The pointer leads
// into sections_ and is valid only as long as the object is.
const ProfileFile::Section* ProfileFile::findSection(std::string_view section) const {
  auto it = sectionIndex_.find(lowerCopy(trim(section)));
  return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

// Null means the key is missing, which is not the same as a pointer to an empty string; GetString
// depends on that difference.
const std::string* ProfileFile::findValue(std::string_view section, std::string_view key) const {
  const Section* s = findSection(section);
  if (s == nullptr) return nullptr;
  auto it = s->index.find(lowerCopy(trim(key)));
  return it == s->index.end() ? nullptr : &s->entries[it->second].second;
}

std::string ProfileFile::GetString(std::string_view section, std::string_view key, size_t bufSize,
                                   std::string_view def) const {
  const std::string* v = findValue(section, key);
  // A key that is present but empty gives "", not def.
  if (v != nullptr) return cut(*v, bufSize);
  while (!def.empty() && isBlank(def.back())) def.remove_suffix(1);  // trailing blanks only
  return cut(def, bufSize);
}

// Text without a leading number gives 0, not def: "abc" reads as 0, and so does "0x10" because hex
// is off here.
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

namespace {

// Checks and trims one edit; false when it would break the line structure (names
// and values with line breaks could smuggle in other keys or sections).
bool normalise(std::string_view& section, std::optional<std::string_view>& key,
               const std::optional<std::string_view>& value) {
  // Checked before trimming, since trim would quietly drop a line break at either end instead of
  // refusing it.
  if (hasLineBreak(section) || (key && hasLineBreak(*key))) return false;
  section = trim(section);
  if (section.empty() || section.find(']') != std::string_view::npos) return false;
  if (key) {
    *key = trim(*key);
    // Such keys would not read back as written: "a=b" with value "c" gives the line "a=b=c", which
    // is key "a" with value "b=c". A leading '[' reads as a header and a leading ';' as a comment.
    if (key->empty() || key->find('=') != std::string_view::npos || key->front() == '[' ||
        key->front() == ';')
      return false;
  }
  return !(value && hasLineBreak(*value));
}

// The file as lines, each keeping its own line end, and the line end new lines get.
struct Lines {
  std::vector<std::string> lines;
  // Stays in force for an empty file or one whose only line has no end.
  std::string eol = "\n";
};

Lines toLines(const std::string& text) {
  Lines out;
  for (std::string_view l : splitLines(text)) out.lines.emplace_back(l);
  for (const std::string& l : out.lines) {
    // "\r\n" is tested first because it also ends in '\n'. The first line that has an end decides
    // for the file, so mixed files keep their lines and only new ones follow it.
    if (l.size() >= 2 && l.compare(l.size() - 2, 2, "\r\n") == 0) { out.eol = "\r\n"; break; }
    if (!l.empty() && (l.back() == '\n' || l.back() == '\r')) { out.eol = l.substr(l.size() - 1); break; }
  }
  return out;
}

void applyEdit(Lines& f, std::string_view section, std::optional<std::string_view> key,
               std::optional<std::string_view> value) {
  std::vector<std::string>& lines = f.lines;
  // One past the last line serves as "not found". For bodyEnd it is also the right end when the
  // section is the last one, so the erase below runs to the end of the file.
  const size_t none = lines.size();
  // Locate the first section of that name: its header line and the end of its body.
  size_t header = none, bodyEnd = none, keyLine = none, lastEntry = none;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view raw = lines[i];
    ProfileLine info = ReadProfileLine(stripEol(i == 0 ? skipBom(raw) : raw));
    if (header == none) {
      if (info.kind == ProfileLine::kSection && equalNoCase(info.name, section)) {
        header = i;
        // With no entries in the section, a new key goes directly below the header.
        lastEntry = i;
      }
      continue;
    }
    if (info.kind == ProfileLine::kSection) {
      bodyEnd = i;
      break;
    }
    if (info.kind == ProfileLine::kEntry) {
      // New keys follow the last entry, which leaves blank lines and comments before the next
      // header where they are.
      lastEntry = i;
      if (key && keyLine == none && equalNoCase(info.name, *key)) keyLine = i;
    }
  }
  auto lineEnd = [&](std::string_view l) {
    // A line keeps its own end; only a last line without one takes the file's.
    size_t n = l.size() - stripEol(l).size();
    return std::string(n ? l.substr(l.size() - n) : std::string_view(f.eol));
  };

  // Without a key the value is ignored, and the section goes from its header up to the next
  // header, comments included.
  if (!key) {
    if (header != none)
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(header),
                  lines.begin() + static_cast<std::ptrdiff_t>(bodyEnd));
  } else if (!value) {
    if (keyLine != none) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(keyLine));
  } else if (keyLine != none) {
    // Keep the key as the file spells it.
    ProfileLine info = ReadProfileLine(stripEol(lines[keyLine]));
    // info.name points into the line being replaced, which works because the new text is complete
    // before it is assigned. "idle = 30\r\n" with value 15 becomes "idle=15\r\n".
    lines[keyLine] = std::string(info.name) + "=" + std::string(*value) + lineEnd(lines[keyLine]);
  } else if (header != none) {
    std::string& last = lines[lastEntry];
    // The last line of a file may lack an end, and the new key would otherwise run on in the same
    // line. It must come before the insert, which can move the strings and leave this reference
    // invalid.
    if (stripEol(last).size() == last.size()) last.append(f.eol);
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastEntry) + 1,
                 std::string(*key) + "=" + std::string(*value) + f.eol);
  } else {
    if (!lines.empty()) {
      std::string& last = lines.back();
      // back() needs a non-empty line. splitLines yields no empty pieces, and each line added here
      // holds at least its end.
      if (last.back() != '\n' && last.back() != '\r') last.append(f.eol);
      // A blank line sets the new section apart unless the file already ends with one.
      if (!trim(last).empty()) lines.push_back(f.eol);
    }
    lines.push_back("[" + std::string(section) + "]" + f.eol);
    lines.push_back(std::string(*key) + "=" + std::string(*value) + f.eol);
  }
}

}  // namespace

bool WriteProfileString(const std::string& path, std::string_view section,
                        std::optional<std::string_view> key,
                        std::optional<std::string_view> value) {
  // The batch form owns its strings, so the views are copied. An absent key or value stays absent,
  // because nullopt means removal.
  ProfileEdit e{std::string(section), key ? std::optional<std::string>(std::string(*key)) : std::nullopt,
                value ? std::optional<std::string>(std::string(*value)) : std::nullopt};
  return WriteProfileStrings(path, {e});
}

bool WriteProfileStrings(const std::string& path, const std::vector<ProfileEdit>& edits) {
  // All edits are checked before the file is opened, so a bad one late in the batch cannot leave
  // the earlier ones applied.
  for (const ProfileEdit& e : edits) {
    std::string_view section = e.section;
    std::optional<std::string_view> key, value;
    if (e.key) key = *e.key;
    if (e.value) value = *e.value;
    if (!normalise(section, key, value)) return false;
  }
  std::string text;
  bool exists = false;
  // A file that exists but cannot be read stops here; going on would replace it with the new keys
  // alone.
  if (!readFile(path, text, exists)) return false;
  Lines f = toLines(text);
  bool changed = false;
  for (const ProfileEdit& e : edits) {
    std::string_view section = e.section;
    std::optional<std::string_view> key, value;
    if (e.key) key = *e.key;
    if (e.value) value = *e.value;
    // Repeated for its trimming, as the views of the first pass are gone. The edits have not
    // changed, so it cannot fail now.
    normalise(section, key, value);
    size_t before = f.lines.size();
    // Removing from a file without lines does nothing, and leaving changed false keeps a missing
    // file from being created.
    if ((!key || !value) && before == 0) continue;
    applyEdit(f, section, key, value);
    changed = true;
  }
  // Removing what is not there leaves the file as it was, not even rewritten.
  std::string out;
  out.reserve(text.size() + 64);
  for (const std::string& l : f.lines) out.append(l);
  // Setting a value that is already there in the same form gives equal text, and the file is left
  // alone.
  if (!changed || (out == text && exists)) return true;
  return WriteFileAtomic(path, out, 0660);
}

}  // namespace quorin
