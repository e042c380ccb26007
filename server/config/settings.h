#pragma once
// Server settings: Server.ini's [TCPIP], [LOG], [SSL] and the pool table.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/config/pool.h"
#include "common/config/settings_schema.h"  // LogSettings, TlsSettings, SettingsFilePath

namespace quorin {

int LoadTcpPort();                     // [TCPIP] IPPortNumber, default 6000
int CurrentTcpPort();                  // value LoadTcpPort last returned
MetricsSettings LoadMetricsSettings();  // [TCPIP] MetricsPort and MetricsAddress
// [TCPIP] failed-login throttling, loaded with the port; the setter serves tests.
LoginThrottleSettings GetLoginThrottleSettings();
void SetLoginThrottleSettings(const LoginThrottleSettings& s);
void LoadLogSettings();
void LoadTlsSettings();
// Snapshots; a reload swaps in a new object, readers keep theirs.
std::shared_ptr<const LogSettings> GetLogSettings();
std::shared_ptr<const TlsSettings> GetTlsSettings();
// Test hooks: install settings without a file.
void SetLogSettingsForTest(const LogSettings& s);
void SetTlsSettingsForTest(const TlsSettings& s);

// The pool table of 16 records. Records are rebuilt under the table lock; the
// round-robin cursors live in the table for the life of the process.
class PoolTable {
 public:
  // Rebuilds from Server.ini (LoadPools).
  void Load();
  // Replaces the records directly (tests). Empty Name ends the list; cursors reset to 1.
  void SetForTest(const PoolRecord* records, int count);
  // Copies record n (1..16) under the lock. False when n is out of range or unnamed.
  bool Copy(int n, PoolRecord& out) const;
  // Number of named pools (1..16 after a load, the default pool counting).
  int Count() const;
  // First pool whose Name equals name exactly, or 0.
  int FindByName(std::string_view name) const;
  // First pool that lists port exactly in slots 1..256, or 0.
  int FindByPort(std::string_view port) const;
  // Name of pool n ("" when none).
  std::string Name(int n) const;
  // RoundRobin value of pool n.
  int RoundRobin(int n) const;
  // The live round-robin cursor of pool n (1..16); always a valid pointer for n in range.
  std::atomic<int32_t>* Cursor(int n);

 private:
  mutable std::mutex mu_;
  std::unique_ptr<PoolRecord[]> records_ = std::make_unique<PoolRecord[]>(kMaxPools + 1);
  std::atomic<int32_t> cursors_[kMaxPools + 1];
  int count_ = 0;
};

PoolTable& Pools();

// Every configured pool has "<data folder>/<name>_dialrules.txt" (created as "*\n").
void EnsureDialRulesFiles();
// Install step: moves an old Server.ini from the program folder and creates an empty one.
void EnsureSettingsFile();

}  // namespace quorin
