/*
 * Loads the server settings and the pool table, and puts their files into the data folder. Each
 * load parses the settings file into a fresh object and swaps it in under a mutex, so readers
 * holding an earlier snapshot keep it unchanged. The file steps create without overwriting, so
 * they can run again over files that are already there.
 */
#include "server/config/settings.h"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/files.h"
#include "common/platform/unique_fd.h"
#include "common/config/profile.h"
#include "common/platform/paths.h"

namespace quorin {
namespace {

// ---- files with group access only ----

bool fileExists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so even a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates path with the given contents unless something is already there. Never
// follows a link planted at path.
enum class Create { kMade, kExists, kFailed };
Create createNew(const std::string& path, std::string_view contents) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660));
  // An existing file is told apart from a failure, because moveToDataFolder may delete its source
  // in the first case but not in the second.
  if (fd.get() < 0) return errno == EEXIST ? Create::kExists : Create::kFailed;
  // Files the monitor must be able to edit: root and the quorin group, nobody else.
  (void)ShareWithGroup(fd.get(), 0660);
  // Synced before success is reported, since the caller then deletes the only other copy. A partly
  // written file is removed, or the next run would take it for a finished one.
  if (!WriteAll(fd.get(), contents) || ::fsync(fd.get()) != 0) {
    ::unlink(path.c_str());
    return Create::kFailed;
  }
  return Create::kMade;
}

// Moves a file from the program folder to the data folder without replacing one
// there. The old copy is deleted only once the data folder holds the file.
void moveToDataFolder(const std::string& from, const std::string& to) {
  std::string bytes;
  if (!ReadWholeFile(from, bytes, false)) return;
  // kExists deletes the old copy too: the file already in the data folder wins.
  if (createNew(to, bytes) != Create::kFailed) ::unlink(from.c_str());
}


}  // namespace

MetricsSettings LoadMetricsSettings() { return ReadMetricsSettings(ProfileFile::Load(SettingsFilePath())); }

int SettingsStore::LoadTcpPort() {
  ProfileFile pf = ProfileFile::Load(SettingsFilePath());
  int port = ReadTcpPort(pf);
  tcpPort_.store(port);
  // The throttle values come from the same parsed file, so reloading the port refreshes them as
  // well.
  SetThrottle(ReadLoginThrottleSettings(pf));
  return port;
}

void SettingsStore::LoadLog() {
  // Parsed before the lock is taken, so readers wait only for the pointer swap, not for file
  // access.
  auto s = std::make_shared<const LogSettings>(
      ReadLogSettings(ProfileFile::Load(SettingsFilePath()), ProgramFolder()));
  std::lock_guard lk(mu_);
  log_ = std::move(s);
}

void SettingsStore::LoadTls() {
  auto s = std::make_shared<const TlsSettings>(
      ReadTlsSettings(ProfileFile::Load(SettingsFilePath()), ProgramFolder()));
  std::lock_guard lk(mu_);
  tls_ = std::move(s);
}

std::shared_ptr<const LogSettings> SettingsStore::Log() const {
  std::lock_guard lk(mu_);
  return log_;
}

std::shared_ptr<const TlsSettings> SettingsStore::Tls() const {
  std::lock_guard lk(mu_);
  return tls_;
}

LoginThrottleSettings SettingsStore::Throttle() const {
  std::lock_guard lk(mu_);
  return throttle_;
}

void SettingsStore::SetLog(const LogSettings& s) {
  auto p = std::make_shared<const LogSettings>(s);
  std::lock_guard lk(mu_);
  log_ = std::move(p);
}

void SettingsStore::SetTls(const TlsSettings& s) {
  auto p = std::make_shared<const TlsSettings>(s);
  std::lock_guard lk(mu_);
  tls_ = std::move(p);
}

void SettingsStore::SetThrottle(const LoginThrottleSettings& s) {
  std::lock_guard lk(mu_);
  throttle_ = s;
}




// ---- pool table ----

void PoolTable::Load() {
  ProfileFile pf = ProfileFile::Load(SettingsFilePath());
  // Built aside and swapped in whole: a connection never copies a half-read record.
  auto fresh = std::make_shared<PoolRecord[]>(kMaxPools + 1);
  // Records are numbered from 1, hence the extra element in the array; slot 0 stays unused.
  int count = ReadPoolTable(pf, fresh.get(), SettingsReader::kServer);
  std::shared_ptr<const PoolRecord[]> old = std::move(fresh);
  // Declared after old, so the lock is released before old lets go of the previous table.
  std::lock_guard lk(mu_);
  records_.swap(old);
  count_ = count;
  for (auto& c : cursors_) c.store(1);
}

void PoolTable::Assign(const PoolRecord* records, int count) {
  auto fresh = std::make_shared<PoolRecord[]>(kMaxPools + 1);
  int n = 0;
  // The first empty name ends the list: with count 3 and the names A, empty, C, only A is taken
  // and count_ becomes 1.
  while (n < count && n < kMaxPools && records[n].Name[0] != '\0') {
    fresh[n + 1] = records[n];
    fresh[n + 1].Name[sizeof(PoolRecord::Name) - 1] = '\0';
    fresh[n + 1].RrCursor = 1;
    ++n;
  }
  std::shared_ptr<const PoolRecord[]> old = std::move(fresh);
  std::lock_guard lk(mu_);
  records_.swap(old);
  count_ = n;
  for (auto& c : cursors_) c.store(1);
}

bool PoolTable::Copy(int n, PoolRecord& out) const {
  if (n < 1 || n > kMaxPools) return false;
  std::lock_guard lk(mu_);
  if (n > count_) return false;
  out = records_[n];
  // The record's own cursor is only its value at load time; the copy gets the live one.
  out.RrCursor = cursors_[n].load();
  return true;
}

std::shared_ptr<const PoolRecord> PoolTable::Share(int n) const {
  if (n < 1 || n > kMaxPools) return nullptr;
  std::lock_guard lk(mu_);
  if (n > count_) return nullptr;
  // Points at record n but shares ownership of the whole table, so the record outlives a reload
  // for as long as the caller holds it.
  return std::shared_ptr<const PoolRecord>(records_, &records_[n]);
}

int PoolTable::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

int PoolTable::FindByName(std::string_view name) const {
  std::lock_guard lk(mu_);
  // Of two pools with the same name the lower number is found.
  for (int n = 1; n <= count_; ++n)
    if (FieldView(records_[n].Name) == name) return n;
  return 0;
}

int PoolTable::FindByPort(std::string_view port) const {
  // An empty port would otherwise be compared with names that mark unused slots.
  if (port.empty()) return 0;
  std::lock_guard lk(mu_);
  for (int n = 1; n <= count_; ++n) {
    const PoolRecord& r = records_[n];
    // The first empty slot ends a pool's ports, so a port listed after a gap is not found.
    for (int k = 1; k <= kMaxPortSlots && r.Ports[k][0] != '\0'; ++k)
      if (FieldView(r.Ports[k]) == port) return n;
  }
  return 0;
}

std::string PoolTable::Name(int n) const {
  if (n < 1 || n > kMaxPools) return {};
  std::lock_guard lk(mu_);
  if (n > count_) return {};
  return std::string(FieldView(records_[n].Name));
}

int PoolTable::RoundRobin(int n) const {
  if (n < 1 || n > kMaxPools) return 0;
  std::lock_guard lk(mu_);
  if (n > count_) return 0;
  return records_[n].RoundRobin;
}

std::atomic<int32_t>* PoolTable::Cursor(int n) {
  if (n < 1 || n > kMaxPools) return nullptr;
  // Needs no lock: the array is part of the table and never moves, so the pointer survives
  // reloads, though a reload sets its value back to 1.
  return &cursors_[n];
}

// ---- files in the data folder ----

void EnsureDialRulesFiles(const PoolTable& pools) {
  const std::string program = ProgramFolder();
  const std::string data = DataFolder();
  for (int n = 1; n <= kMaxPools; ++n) {
    std::string name = pools.Name(n);
    // Names have no gaps, so the first empty one is the end of the table; the pools must be loaded
    // before this runs.
    if (name.empty()) break;
    // The name becomes part of a path; an unsuitable one is skipped and the later pools are still
    // handled.
    if (!IsPlainFileName(name)) continue;
    std::string file = name + "_dialrules.txt";
    std::string old = JoinPath(program, file);
    std::string dest = JoinPath(data, file);
    if (fileExists(old)) {
      moveToDataFolder(old, dest);
    } else {
      // Leaves an existing file alone, so edited rules survive.
      createNew(dest, "*\n");
    }
  }
}

void EnsureSettingsFile() {
  // Comes first, because neither the move nor the creation below can make a file in a missing
  // folder.
  CreateDataFolder();
  const std::string dest = SettingsFilePath();
  const std::string old = JoinPath(ProgramFolder(), "Server.ini");
  if (fileExists(old)) moveToDataFolder(old, dest);
  // After a successful move this finds the file and changes nothing.
  createNew(dest, "");
}

}  // namespace quorin
