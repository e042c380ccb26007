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

MetricsSettings LoadMetricsSettings();  // [TCPIP] MetricsPort and MetricsAddress

// The pool table of 16 records. Records are rebuilt under the table lock; the
// round-robin cursors live in the table for the life of the process.
class PoolTable {
 public:
  // Rebuilds from Server.ini (LoadPools).
  void Load();
  // Replaces the records with records[0..count). Empty Name ends the list; cursors reset to 1.
  void Assign(const PoolRecord* records, int count);
  // Copies record n (1..16) under the lock. False when n is out of range or unnamed.
  bool Copy(int n, PoolRecord& out) const;
  // Record n as loaded (its RrCursor is not the live one), shared with every reader
  // until a reload replaces the table; none when n is out of range or unnamed.
  std::shared_ptr<const PoolRecord> Share(int n) const;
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
  // Never changed once published: a reload swaps in a new table.
  std::shared_ptr<const PoolRecord[]> records_ = std::make_shared<PoolRecord[]>(kMaxPools + 1);
  std::atomic<int32_t> cursors_[kMaxPools + 1];
  int count_ = 0;
};

// Server.ini as the server reads it: [TCPIP] port and failed-login throttling, [LOG],
// [SSL] and the pool table. The host builds one, loads it at start and on every reload
// request; readers take snapshots, which a reload replaces whole.
class SettingsStore {
 public:
  // [TCPIP] IPPortNumber (default 6000) and the throttle keys read with it.
  int LoadTcpPort();
  void LoadLog();
  void LoadTls();

  int TcpPort() const { return tcpPort_.load(); }
  std::shared_ptr<const LogSettings> Log() const;
  std::shared_ptr<const TlsSettings> Tls() const;
  LoginThrottleSettings Throttle() const;
  PoolTable& Pools() { return pools_; }
  const PoolTable& Pools() const { return pools_; }

  // Values without a file.
  void SetTcpPort(int port) { tcpPort_.store(port); }
  void SetLog(const LogSettings& s);
  void SetTls(const TlsSettings& s);
  void SetThrottle(const LoginThrottleSettings& s);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const LogSettings> log_ = std::make_shared<LogSettings>();
  std::shared_ptr<const TlsSettings> tls_ = std::make_shared<TlsSettings>();
  LoginThrottleSettings throttle_;  // under mu_
  std::atomic<int> tcpPort_{6000};
  PoolTable pools_;
};


// Every configured pool has "<data folder>/<name>_dialrules.txt" (created as "*\n").
void EnsureDialRulesFiles(const PoolTable& pools);
// Install step: moves an old Server.ini from the program folder and creates an empty one.
void EnsureSettingsFile();

}  // namespace quorin
