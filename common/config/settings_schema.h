#pragma once
// The keys, defaults and limits of Server.ini ([TCPIP], [LOG], [SSL], [Pool1]..[Pool16]),
// one description for both programs: the server reads through it, the monitor reads
// and writes through it. The two readers differ only in a few defaults (the monitor's
// integer reads are the classic profile-integer ones).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/pool.h"
#include "common/config/profile.h"

namespace quorin {

enum class SettingsReader { kServer, kMonitor };

inline constexpr int kDefaultTcpPort = 6000;
inline constexpr int kAllHours = 16777215;  // all 24 bits of a weekday mask

struct LogSettings {
  int asciiLogging = 1;
  int odbcLogging = 0;
  int disableDialLogging = 0;
  std::string path;         // default: <program folder>/Logs
  std::string odbcSource;
  std::string login;
  std::string password;     // plain secret after decoding; never logged
  int journalLogging = -1;  // "Enable Journal Logging": -1 missing (on under systemd), 0 or 1

  bool operator==(const LogSettings&) const = default;
};

// Failed-login throttling per client address ([TCPIP]); a limit of 0 turns it off.
struct LoginThrottleSettings {
  int failLimit = 0;      // LoginFailLimit: failed logins allowed per address within the window
  int windowMinutes = 10;  // LoginFailWindow
  int blockMinutes = 15;   // LoginBlockMinutes
};

// The Prometheus endpoint ([TCPIP]): /metrics on address:port; port 0 turns it off.
inline constexpr const char* kDefaultMetricsAddress = "127.0.0.1";
struct MetricsSettings {
  int port = 0;                              // MetricsPort: 1..65535, anything else is off
  std::string address = kDefaultMetricsAddress;  // MetricsAddress: an IPv4 or IPv6 address
  bool operator==(const MetricsSettings&) const = default;
};

struct TlsSettings {
  int minStrength = 0;
  int maxStrength = 2;
  int rc4 = 0;
  int des3 = 0;
  int cam = 1;
  int cha = 1;
  int aes = 1;
  int useSsl = 0;
  int method = 0;
  std::string certificateFile;      // default: <program folder>/sample.pem
  std::string certificatePassword;  // decoded
};

// Path of Server.ini in the data folder.
std::string SettingsFilePath();

int ReadTcpPort(const ProfileFile& pf, SettingsReader who = SettingsReader::kServer);
LoginThrottleSettings ReadLoginThrottleSettings(const ProfileFile& pf,
                                                SettingsReader who = SettingsReader::kServer);
MetricsSettings ReadMetricsSettings(const ProfileFile& pf,
                                    SettingsReader who = SettingsReader::kServer);
// A numeric IPv4 or IPv6 address (no host names: the endpoint must not wait on DNS).
bool IsNumericAddress(std::string_view text);
LogSettings ReadLogSettings(const ProfileFile& pf, const std::string& programFolder,
                            SettingsReader who = SettingsReader::kServer);
// The folder the text logs go to: [LOG] Path, or <program folder>/Logs while it is empty.
std::string DefaultLogFolder(const std::string& programFolder);
std::string LogFolder(const LogSettings& s, const std::string& programFolder);
TlsSettings ReadTlsSettings(const ProfileFile& pf, const std::string& programFolder,
                            SettingsReader who = SettingsReader::kServer);

// The GatherDelay key's text: 0 off, 1..100 a fixed pause, "auto" (any case)
// frame-true; anything else, empty or missing is the line's own rule.
GatherSetting ParseGatherDelay(std::string_view text);

// Section name of pool n: "Pool<n>".
std::string PoolSection(int n);
// Every key of pool section n but Name into r (Name is left as it is); secrets come
// back plain. The ports run from key "1" to the first empty key.
void ReadPoolKeys(const ProfileFile& pf, int n, PoolRecord& r,
                  SettingsReader who = SettingsReader::kServer);
// The pool that stands in slot 1 when Pool1 has no name (not written to the file).
void FillDefaultPool(PoolRecord& r);
// Reads pools 1..16 into table[1..16] (table[0] is left blank), stopping at the first
// unnamed section; every later record is cleared. The default pool fills slot 1
// when there is none. Returns the number of named pools (at least 1).
int ReadPoolTable(const ProfileFile& pf, PoolRecord* table, SettingsReader who);

// ---- writing (the monitor) ----

// The edits that store pool n with all its keys: secrets protected, port keys
// beyond the last port removed. defDomain is the monitor's own key of the pool.
// False (nothing appended that matters) when a secret cannot be protected.
bool AppendPoolEdits(std::vector<ProfileEdit>& edits, int n, const PoolRecord& r,
                     const std::string& defDomain);
// The edits that write the named pools of table[1..16] in order and take the Name key
// from every later pool section. False when a secret cannot be protected.
bool AppendPoolTableEdits(std::vector<ProfileEdit>& edits, const PoolRecord* table,
                          const std::vector<std::string>& defDomains);
// The edit that sets [TCPIP] IPPortNumber; only 1..65535 (false otherwise).
bool AppendTcpPortEdit(std::vector<ProfileEdit>& edits, int port);
// The three [TCPIP] throttling keys; negative values are written as 0 (off / default).
void AppendLoginThrottleEdits(std::vector<ProfileEdit>& edits, const LoginThrottleSettings& s);
// MetricsPort and MetricsAddress; false (nothing appended) unless the port is 0..65535
// and the address numeric.
bool AppendMetricsEdits(std::vector<ProfileEdit>& edits, const MetricsSettings& s);
// Writes the named pools of table[1..16] in order and removes the Name key of every
// later pool section, in one rewrite of the file. defDomains has 17 entries or none.
// False, with the file untouched, when it cannot be written or a secret cannot be
// protected.
bool WritePoolTable(const std::string& path, const PoolRecord* table,
                    const std::vector<std::string>& defDomains);
// The seven [LOG] keys in their order, the password protected, in one rewrite.
bool WriteLogSettings(const std::string& path, const LogSettings& s);
// The [SSL] keys in their order, in one rewrite. The certificate password is stored
// scrambled, and only when it has at most 22 characters (otherwise the stored one stays).
bool WriteTlsSettings(const std::string& path, const TlsSettings& s);
// [TCPIP] IPPortNumber; only 1..65535 is ever written (false otherwise).
bool WriteTcpPort(const std::string& path, int port);

}  // namespace quorin
