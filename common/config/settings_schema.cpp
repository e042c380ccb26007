/*
 * Maps the settings file to typed records and back: TCP port, login throttle, metrics, logging,
 * TLS and the pool table. Readers query a parsed ProfileFile, and the SettingsReader argument
 * selects one of two integer rules and, for some keys, a different default. Writers turn records
 * into ProfileEdit lists that WriteProfileStrings applies in one rewrite; the Append functions let
 * a caller join several groups in one batch. Key names and stored forms must match between the two
 * directions. Log and pool passwords go through the machine-key protection, while the certificate
 * password has an encoding of its own.
 */
#include "common/config/settings_schema.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/config/secrets.h"
#include "common/platform/paths.h"
#include "common/tls/cssl.h"

namespace quorin {
namespace {

// Stored secrets are far longer than the field they end in: read them whole.
constexpr size_t kSecretReadSize = 65536;
// Long enough to see that a stored certificate password is too long.
constexpr size_t kCertPasswordReadSize = 4096;
// [LOG] and [SSL] texts are read into 255-byte buffers.
constexpr size_t kLongText = 255;

// Indexed like PoolRecord::Sh, starting with Sunday; reading and writing share this order.
constexpr const char* kDays[7] = {"ShSun", "ShMon", "ShTue", "ShWed", "ShThu", "ShFri", "ShSat"};

// The plain secret of a stored value; one that does not decrypt counts as empty.
std::string readSecret(const ProfileFile& pf, std::string_view section, std::string_view key) {
  // UnprotectSecret passes unprotected text through, so a plain password in the file is accepted
  // as well.
  std::optional<std::string> plain = UnprotectSecret(pf.GetString(section, key, kSecretReadSize));
  return plain ? std::move(*plain) : std::string();
}

// The server's integer rule, or the classic one the monitor reads with.
int readInt(const ProfileFile& pf, std::string_view sec, std::string_view key, int def,
            SettingsReader who) {
  // The rules differ for hex: "0x10" is 0 for the server and 16 for the monitor.
  return who == SettingsReader::kServer ? pf.GetInt(sec, key, def)
                                        : pf.GetProfileInt(sec, key, def);
}

uint8_t flagByte(int v) {
  // The field is one byte; a non-zero value must stay non-zero.
  if (v == 0) return 0;
  // Keeping the low byte alone would turn 256 into 0, so that case becomes 1; -1 becomes 255.
  uint8_t low = static_cast<uint8_t>(v);
  return low != 0 ? low : 1;
}

// Secrets are stored protected; an empty secret stays empty. nullopt when the
// machine key cannot be had: the caller then writes nothing rather than lose it.
std::optional<std::string> storedSecret(std::string_view plain) {
  if (plain.empty()) return std::string();
  std::string stored = ProtectSecret(plain);
  // A successful result has at least the prefix, so empty can only mean failure.
  if (stored.empty()) return std::nullopt;
  return stored;
}

}  // namespace

std::string SettingsFilePath() { return JoinPath(DataFolder(), "Server.ini"); }

int ReadTcpPort(const ProfileFile& pf, SettingsReader who) {
  return readInt(pf, "TCPIP", "IPPortNumber", kDefaultTcpPort, who);
}

LoginThrottleSettings ReadLoginThrottleSettings(const ProfileFile& pf, SettingsReader who) {
  LoginThrottleSettings s;
  // Negative limits read as 0.
  s.failLimit = std::max(0, readInt(pf, "TCPIP", "LoginFailLimit", 0, who));
  // Zero or less would make the window or the block meaningless: the default holds.
  int window = readInt(pf, "TCPIP", "LoginFailWindow", s.windowMinutes, who);
  // s.windowMinutes is also the default passed to readInt, so a missing key and a value of zero or
  // less both end with the structure's own number.
  if (window > 0) s.windowMinutes = window;
  int block = readInt(pf, "TCPIP", "LoginBlockMinutes", s.blockMinutes, who);
  if (block > 0) s.blockMinutes = block;
  return s;
}

MetricsSettings ReadMetricsSettings(const ProfileFile& pf, SettingsReader who) {
  MetricsSettings s;
  const int port = readInt(pf, "TCPIP", "MetricsPort", 0, who);
  // A port out of range, such as 70000, is not clamped but reads as 0, the same as a missing key.
  s.port = port >= 1 && port <= 65535 ? port : 0;
  std::string address = pf.GetString("TCPIP", "MetricsAddress", kLongText);
  // A missing or empty key leaves the structure's own address in place.
  if (!address.empty()) s.address = std::move(address);
  return s;
}

bool IsNumericAddress(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating zero, so longer texts cannot be an address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  const std::string t(text);
  unsigned char buf[sizeof(in6_addr)];
  // Only literal IPv4 or IPv6 addresses pass; host names fail and nothing is looked up. The buffer
  // has the size of the larger, IPv6 form.
  return ::inet_pton(AF_INET, t.c_str(), buf) == 1 || ::inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

LogSettings ReadLogSettings(const ProfileFile& pf, const std::string& programFolder,
                            SettingsReader who) {
  LogSettings s;
  s.asciiLogging = readInt(pf, "LOG", "Enable ASCII Logging", 1, who);
  s.odbcLogging = readInt(pf, "LOG", "Enable ODBC Logging", 0, who);
  s.disableDialLogging = readInt(pf, "LOG", "Disable Dial Logging", 0, who);
  s.path = pf.GetString("LOG", "Path", kLongText);
  // The default is cut to the 254 characters that GetString would leave of a stored path.
  if (s.path.empty()) s.path = DefaultLogFolder(programFolder).substr(0, kLongText - 1);
  s.odbcSource = pf.GetString("LOG", "ODBC Source", kLongText);
  s.login = pf.GetString("LOG", "Login", kLongText);
  // Cut only after decryption, since a shortened protected text would not decrypt at all.
  s.password = readSecret(pf, "LOG", "Password").substr(0, kLongText - 1);
  int journal = readInt(pf, "LOG", "Enable Journal Logging", -1, who);
  // Three states: -1 when the key is missing, empty or negative, 0 for zero, 1 for any positive
  // number. This keeps "not set" apart from "off".
  s.journalLogging = journal < 0 ? -1 : (journal != 0 ? 1 : 0);
  return s;
}

std::string DefaultLogFolder(const std::string& programFolder) { return JoinPath(programFolder, "Logs"); }

std::string LogFolder(const LogSettings& s, const std::string& programFolder) {
  // ReadLogSettings already fills an empty path; the fallback serves records filled in another
  // way.
  return s.path.empty() ? DefaultLogFolder(programFolder) : s.path;
}

TlsSettings ReadTlsSettings(const ProfileFile& pf, const std::string& programFolder,
                            SettingsReader who) {
  // The monitor shows a few switches on where the server's own default is off.
  const bool mon = who == SettingsReader::kMonitor;
  TlsSettings s;
  s.minStrength = readInt(pf, "SSL", "Min Strength", mon ? 1 : 0, who);
  s.maxStrength = readInt(pf, "SSL", "Max Strength", 2, who);
  s.rc4 = readInt(pf, "SSL", "RC4", mon ? 1 : 0, who);
  s.des3 = readInt(pf, "SSL", "3DES", mon ? 1 : 0, who);
  s.cam = readInt(pf, "SSL", "CAM", 1, who);
  s.cha = readInt(pf, "SSL", "CHA", 1, who);
  s.aes = readInt(pf, "SSL", "AES", 1, who);
  s.useSsl = readInt(pf, "SSL", "Use SSL", 0, who);
  s.method = readInt(pf, "SSL", "Method", mon ? 1 : 0, who);
  // The sample path applies only when the key is missing. A key that is present but empty gives an
  // empty name.
  s.certificateFile =
      pf.GetString("SSL", "Certificate file", kLongText, JoinPath(programFolder, "sample.pem"));
  // Has to mirror WriteTlsSettings, which stores this password with EncodeCertificatePassword and
  // not with ProtectSecret.
  s.certificatePassword =
      DecodeCertificatePassword(pf.GetString("SSL", "Certificate Password", kCertPasswordReadSize));
  return s;
}

// "auto" in any case gives Frame, and one to three digits give a number, so "15" passes 15 to
// FromKeyValue. Everything else, such as "", "-5" or "1000", falls back to ByRule rather than
// being clamped.
GatherSetting ParseGatherDelay(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.size() == 4 && strncasecmp(text.data(), "auto", 4) == 0) return GatherSetting::Frame();
  if (text.empty() || text.size() > 3) return GatherSetting::ByRule();
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return GatherSetting::ByRule();
    v = v * 10 + (c - '0');
  }
  return GatherSetting::FromKeyValue(v);
}

std::string PoolSection(int n) { return "Pool" + std::to_string(n); }

// Fills the record from section "Pool<n>" except for Name, which ReadPoolTable sets. It does not
// clear the record first: port slots after the last one read keep what they held, so the caller
// passes a zeroed one.
void ReadPoolKeys(const ProfileFile& pf, int n, PoolRecord& r, SettingsReader who) {
  const std::string sec = PoolSection(n);
  auto num = [&](std::string_view key, int def) { return readInt(pf, sec, key, def, who); };
  // Passing the field size as bufSize leaves room for the terminating zero.
  SetField(r.Desc, pf.GetString(sec, "Desc", sizeof(r.Desc)));
  r.Auth = PoolAuth(num("Auth", 0));
  r.NoDialIn = flagByte(num("NoDialIn", 0));
  r.BlockDialOut = flagByte(num("BlockDialOut", 0));
  // Without the key the server applies 30 minutes while the monitor shows no limit.
  r.Idle = num("Idle", who == SettingsReader::kServer ? 30 : 0);
  r.DefFlow = num("DefFlow", 0);
  SetField(r.Comp, pf.GetString(sec, "Comp", sizeof(r.Comp)));
  // Login and password keep at most 98 characters.
  SetField(r.Login, pf.GetString(sec, "Login", sizeof(r.Login) - 1));
  std::string psw = readSecret(pf, sec, "Psw");
  // GetString takes one off its bufSize and substr does not, hence sizeof - 1 for Login and sizeof
  // - 2 here for the same limit. The secret is decrypted whole before it is cut.
  SetField(r.Psw, std::string_view(psw).substr(0, sizeof(r.Psw) - 2));
  SetField(r.AccessSID, pf.GetString(sec, "AccessSID", sizeof(r.AccessSID)));
  r.VirtualPhoneBook = num("VirtualPhoneBook", 128);
  SetField(r.VPBODBC, pf.GetString(sec, "VPBODBC", sizeof(r.VPBODBC)));
  SetField(r.VPBFileName, pf.GetString(sec, "VPBFileName", sizeof(r.VPBFileName)));
  SetField(r.VPBTableName, pf.GetString(sec, "VPBTableName", sizeof(r.VPBTableName)));
  SetField(r.VPBODBCLogin, pf.GetString(sec, "VPBODBCLogin", sizeof(r.VPBODBCLogin)));
  SetField(r.VPBODBCPwd, readSecret(pf, sec, "VPBODBCPwd"));
  r.RoundRobin = num("RoundRobin", 0);
  // A day without a key gets kAllHours, the value FillDefaultPool uses too.
  for (int d = 0; d < 7; ++d) r.Sh[d] = num(kDays[d], kAllHours);
  r.USETAPI = num("USETAPI", 0);
  r.RESETMODEM = num("RESETMODEM", 0);
  r.RRAS = num("RRAS", 1);
  r.GatherDelay = ParseGatherDelay(pf.GetString(sec, "GatherDelay", 16));
  // Not read from the file; it starts at 1, the first port slot that is filled.
  r.RrCursor = 1;
  // Ports run from key "1" up to the first empty one; later keys do not count.
  for (int k = 1; k <= kMaxPortSlots; ++k) {
    std::string port = pf.GetString(sec, std::to_string(k), sizeof(r.Ports[k]));
    // With keys "1", "2" and "4" only two ports load, because "3" is missing.
    if (port.empty()) break;
    SetField(r.Ports[k], port);
  }
}

// Sets its own values instead of the missing-key defaults of ReadPoolKeys: VirtualPhoneBook, for
// one, is 129 here and 128 there.
void FillDefaultPool(PoolRecord& r) {
  std::memset(&r, 0, sizeof(r));
  SetField(r.Name, "POOL1");
  SetField(r.Desc, "Default pool");
  r.Idle = 30;
  r.VirtualPhoneBook = 129;
  for (int& m : r.Sh) m = kAllHours;
  r.RrCursor = 1;
}

// Pools are numbered from 1, so table needs kMaxPools + 1 elements; element 0 is only cleared.
// Clearing all of them first leaves an empty Name after the last pool, which is where
// AppendPoolTableEdits stops.
int ReadPoolTable(const ProfileFile& pf, PoolRecord* table, SettingsReader who) {
  for (int n = 0; n <= kMaxPools; ++n) std::memset(&table[n], 0, sizeof(PoolRecord));
  int count = 0;
  for (int n = 1; n <= kMaxPools; ++n) {
    std::string name = pf.GetString(PoolSection(n), "Name", sizeof(PoolRecord::Name));
    // The first section without a name ends the table: with Pool1, Pool2 and Pool4 the count is 2.
    if (name.empty()) break;
    SetField(table[n].Name, name);
    ReadPoolKeys(pf, n, table[n], who);
    count = n;
  }
  // A file without pools still gives one, so the count returned is at least 1.
  if (count == 0) {
    FillDefaultPool(table[1]);
    count = 1;
  }
  return count;
}

bool AppendPoolEdits(std::vector<ProfileEdit>& edits, int n, const PoolRecord& r,
                     const std::string& defDomain) {
  // Both secrets are made before any edit is added, so a failure leaves the list as it was.
  std::optional<std::string> psw = storedSecret(FieldView(r.Psw));
  std::optional<std::string> vpbPwd = storedSecret(FieldView(r.VPBODBCPwd));
  if (!psw || !vpbPwd) return false;
  const std::string sec = PoolSection(n);
  auto put = [&](std::string key, std::string value) {
    edits.push_back(ProfileEdit{sec, std::move(key), std::move(value)});
  };
  auto text = [&](const char* key, std::string_view v) { put(key, std::string(v)); };
  auto num = [&](const char* key, long v) { put(key, std::to_string(v)); };
  text("Name", FieldView(r.Name));
  text("Desc", FieldView(r.Desc));
  num("Auth", r.Auth.Stored());
  num("NoDialIn", r.NoDialIn);
  num("BlockDialOut", r.BlockDialOut);
  text("Login", FieldView(r.Login));
  put("Psw", *psw);
  int k = 1;
  for (; k <= kMaxPortSlots && r.Ports[k][0] != '\0'; ++k)
    put(std::to_string(k), std::string(FieldView(r.Ports[k])));
  // k goes on from the first free slot. If a pool shrinks from 5 ports to 3, keys "4" and "5" must
  // go, or the next reading would run on into them.
  for (; k <= kMaxPortSlots; ++k)
    edits.push_back(ProfileEdit{sec, std::to_string(k), std::nullopt});
  text("AccessSID", FieldView(r.AccessSID));
  num("Idle", r.Idle);
  text("Comp", FieldView(r.Comp));
  num("DefFlow", r.DefFlow);
  num("VirtualPhoneBook", r.VirtualPhoneBook);
  text("VPBTableName", FieldView(r.VPBTableName));
  text("VPBODBC", FieldView(r.VPBODBC));
  text("VPBFileName", FieldView(r.VPBFileName));
  text("VPBODBCLogin", FieldView(r.VPBODBCLogin));
  put("VPBODBCPwd", *vpbPwd);
  num("RoundRobin", r.RoundRobin);
  for (int d = 0; d < 7; ++d) num(kDays[d], r.Sh[d]);
  num("USETAPI", r.USETAPI);
  num("RESETMODEM", r.RESETMODEM);
  num("RRAS", r.RRAS);
  // Written so that ParseGatherDelay gets the same mode back: "auto" for Frame, a number for a
  // fixed delay, and no key at all for ByRule, which is what a missing key reads as.
  if (r.GatherDelay.Mode() == GatherMode::kFrame)
    put("GatherDelay", "auto");
  else if (r.GatherDelay.Mode() != GatherMode::kByRule)
    num("GatherDelay", r.GatherDelay.FixedMs());
  else
    edits.push_back(ProfileEdit{sec, "GatherDelay", std::nullopt});
  // Comes from the caller, not from the record, and ReadPoolKeys does not read it back.
  put("DefDomain", defDomain);
  return true;
}

bool AppendPoolTableEdits(std::vector<ProfileEdit>& edits, const PoolRecord* table,
                          const std::vector<std::string>& defDomains) {
  int n = 1;
  // defDomains is indexed by pool number like table, so its element 0 is unused; a list that is
  // too short gives an empty domain. When a pool fails, the edits of the pools before it are
  // already in the list, and the caller has to drop them.
  for (; n <= kMaxPools && table[n].Name[0] != '\0'; ++n)
    if (!AppendPoolEdits(edits, n, table[n],
                         static_cast<size_t>(n) < defDomains.size() ? defDomains[n] : std::string()))
      return false;
  // A later section keeps its other keys but stops being a pool.
  for (; n <= kMaxPools; ++n) edits.push_back(ProfileEdit{PoolSection(n), "Name", std::nullopt});
  return true;
}

bool WritePoolTable(const std::string& path, const PoolRecord* table,
                    const std::vector<std::string>& defDomains) {
  std::vector<ProfileEdit> edits;
  // If a secret cannot be protected, the write is skipped and the file stays as it is.
  return AppendPoolTableEdits(edits, table, defDomains) && WriteProfileStrings(path, edits);
}

bool AppendTcpPortEdit(std::vector<ProfileEdit>& edits, int port) {
  // A refused port adds no edit, so the list remains usable for other changes.
  if (port < 1 || port > 65535) return false;
  edits.push_back(ProfileEdit{"TCPIP", "IPPortNumber", std::to_string(port)});
  return true;
}

void AppendLoginThrottleEdits(std::vector<ProfileEdit>& edits, const LoginThrottleSettings& s) {
  edits.push_back(ProfileEdit{"TCPIP", "LoginFailLimit", std::to_string(std::max(0, s.failLimit))});
  // Negative values are stored as 0, and ReadLoginThrottleSettings replaces a 0 in the window or
  // the block with its default.
  edits.push_back(ProfileEdit{"TCPIP", "LoginFailWindow", std::to_string(std::max(0, s.windowMinutes))});
  edits.push_back(ProfileEdit{"TCPIP", "LoginBlockMinutes", std::to_string(std::max(0, s.blockMinutes))});
}

bool AppendMetricsEdits(std::vector<ProfileEdit>& edits, const MetricsSettings& s) {
  // Port 0 is allowed here, unlike for the TCP port. An empty address is refused, as it is not
  // numeric. Both tests come before the first edit, so false means nothing was added.
  if (s.port < 0 || s.port > 65535 || !IsNumericAddress(s.address)) return false;
  edits.push_back(ProfileEdit{"TCPIP", "MetricsPort", std::to_string(s.port)});
  edits.push_back(ProfileEdit{"TCPIP", "MetricsAddress", s.address});
  return true;
}

bool WriteLogSettings(const std::string& path, const LogSettings& s) {
  // Done first, so that without a machine key the whole write is given up and the stored password
  // survives.
  std::optional<std::string> password = storedSecret(s.password);
  if (!password) return false;
  // journalLogging has no edit here, so a line for it in the file stays as it is.
  std::vector<ProfileEdit> edits = {
      {"LOG", "Enable ASCII Logging", std::to_string(s.asciiLogging)},
      {"LOG", "Enable ODBC Logging", std::to_string(s.odbcLogging)},
      {"LOG", "Disable Dial Logging", std::to_string(s.disableDialLogging)},
      {"LOG", "Path", s.path},
      {"LOG", "ODBC Source", s.odbcSource},
      {"LOG", "Password", *password},
      {"LOG", "Login", s.login},
  };
  return WriteProfileStrings(path, edits);
}

bool WriteTlsSettings(const std::string& path, const TlsSettings& s) {
  std::vector<ProfileEdit> edits = {
      {"SSL", "Min Strength", std::to_string(s.minStrength)},
      {"SSL", "Max Strength", std::to_string(s.maxStrength)},
      {"SSL", "RC4", std::to_string(s.rc4)},
      {"SSL", "3DES", std::to_string(s.des3)},
      {"SSL", "CAM", std::to_string(s.cam)},
      {"SSL", "CHA", std::to_string(s.cha)},
      {"SSL", "AES", std::to_string(s.aes)},
      {"SSL", "Certificate file", s.certificateFile},
  };
  // The server reads this scrambled form, not the protected one of the other secrets.
  std::string password = EncodeCertificatePassword(s.certificatePassword);
  // When the encoder returns nothing, no edit is made and the key keeps what the file holds.
  if (!password.empty()) edits.push_back({"SSL", "Certificate Password", password});
  edits.push_back({"SSL", "Use SSL", std::to_string(s.useSsl)});
  edits.push_back({"SSL", "Method", std::to_string(s.method)});
  return WriteProfileStrings(path, edits);
}

bool WriteTcpPort(const std::string& path, int port) {
  std::vector<ProfileEdit> edits;
  // An invalid port returns false before the file is opened.
  return AppendTcpPortEdit(edits, port) && WriteProfileStrings(path, edits);
}

}  // namespace quorin
