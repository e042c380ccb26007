#pragma once
// Profile (INI) files: read the whole file once into an object and query it with
// the lookup rules the settings have always had; write one key at a time while
// keeping every other line of the file exactly as it was.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorin {

// One line of a profile file as the readers see it, without its line end.
struct ProfileLine {
  // kBadSection: a '[' line without its ']'; profile files ignore it.
  enum Kind { kOther, kSection, kBadSection, kEntry } kind = kOther;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // entry value, trimmed (quotes still on)
};
// Files of another make that share the line rules: the port map splits at the
// last '=' (device paths may hold one) and takes '#' lines as comments too.
struct ProfileDialect {
  bool splitAtLastEquals = false;
  bool hashComments = false;
};
ProfileLine ReadProfileLine(std::string_view line, const ProfileDialect& dialect = {});

class ProfileFile {
 public:
  // A missing or unreadable file reads as an empty one.
  static ProfileFile Load(const std::string& path);
  static ProfileFile Parse(std::string_view text);

  // Value of key in section (names compared without regard to case), trimmed and
  // cut to bufSize - 1 characters; def (without trailing blanks, also cut) when
  // the key is missing.
  // bufSize 0 gives "".
  std::string GetString(std::string_view section, std::string_view key, size_t bufSize,
                        std::string_view def = "") const;
  // Server rule: present and non-empty -> leading blanks, optional sign, decimal
  // digits (none -> 0); missing or empty -> def.
  int GetInt(std::string_view section, std::string_view key, int def) const;
  // Classic profile-integer rule: missing or empty -> def; otherwise the leading
  // number of the value (decimal, or hex after 0x), 0 when there is none.
  // Both integer rules saturate at the int range instead of overflowing.
  int GetProfileInt(std::string_view section, std::string_view key, int def) const;
  // Key/value pairs of a section in file order (first section of that name).
  std::vector<std::pair<std::string, std::string>> Entries(std::string_view section) const;
  bool HasSection(std::string_view section) const;

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::unordered_map<std::string, size_t> index;  // lower-case key -> first entry
  };
  const Section* findSection(std::string_view section) const;
  const std::string* findValue(std::string_view section, std::string_view key) const;

  std::vector<Section> sections_;
  std::unordered_map<std::string, size_t> sectionIndex_;  // lower-case name -> first section
};

// Changes or adds one key. key == nullopt removes the whole section; value ==
// nullopt removes the key. Everything else (comments, foreign lines, order, line
// ends) is kept. The file is replaced atomically and keeps its mode and owner.
// Returns false on failure (the old file is then untouched).
bool WriteProfileString(const std::string& path, std::string_view section,
                        std::optional<std::string_view> key,
                        std::optional<std::string_view> value);

// One change of a batch, with the meaning of WriteProfileString's arguments.
struct ProfileEdit {
  std::string section;
  std::optional<std::string> key;
  std::optional<std::string> value;
};

// Applies the edits in order to one reading of the file and replaces it once (one
// rewrite, one flush). An edit that WriteProfileString would refuse fails the whole
// batch and leaves the file untouched.
bool WriteProfileStrings(const std::string& path, const std::vector<ProfileEdit>& edits);

}  // namespace quorin
