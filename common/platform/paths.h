#pragma once
// Where the programs find their files: the folder of the running executable and
// the data folder ($QUORIN_DATA_DIR, else /var/lib/QuorinSvc).
#include <string>

namespace quorin {

// Folder of the running executable, without a trailing slash.
std::string ProgramFolder();
// Data folder, without a trailing slash. Not created here.
std::string DataFolder();
// Creates the data folder (and its parents) when missing. Returns false on failure.
bool CreateDataFolder();
// "<folder>/<name>" with exactly one slash between.
std::string JoinPath(const std::string& folder, const std::string& name);

// Test hooks: replace the folders for the rest of the process (empty = back to default).
void SetProgramFolderForTest(const std::string& folder);

}  // namespace quorin
