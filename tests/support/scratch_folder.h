/*
 * Gives a test folders under /tmp that vanish with the object owning them, plus whole-file text
 * writes and reads. ScratchDir only makes a folder, while TempFolders also points the program at
 * its two subfolders through QUORIN_DATA_DIR and SetProgramFolderForTest. The environment variable
 * belongs to the whole process, so two live TempFolders would compete for it.
 */
#pragma once
// A throw-away data folder and program folder for one test.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/platform/paths.h"

namespace quorin::testing {

// A folder of its own under /tmp, removed with all it holds when the test ends.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "quorin") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the six X's inside tmpl itself, so the path can be taken only after the
    // call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    // With an error_code a failed removal is ignored; an exception leaving a destructor would end
    // the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class TempFolders {
 public:
  TempFolders() {
    char tmpl[] = "/tmp/quorin-config-XXXXXX";
    char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    root_ = dir;
    data_ = root_ + "/data";
    program_ = root_ + "/program";
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(program_);
    ::setenv("QUORIN_DATA_DIR", data_.c_str(), 1);
    SetProgramFolderForTest(program_);
  }
  ~TempFolders() {
    SetProgramFolderForTest("");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempFolders(const TempFolders&) = delete;
  TempFolders& operator=(const TempFolders&) = delete;

  const std::string& data() const { return data_; }
  const std::string& program() const { return program_; }
  const std::string& root() const { return root_; }

 private:
  std::string root_, data_, program_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quorin::testing
