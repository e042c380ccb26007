/*
 * Writes settings texts into temporary folders, loads them through a SettingsStore and compares
 * what the store then reports with tables of expected values. Pools, the TCP port, log settings
 * and TLS settings each have their own load call, which has to run before the matching getter is
 * checked. The last tests cover the functions that create or move files into the data folder. Each
 * test that touches the disk creates its TempFolders before it asks for SettingsFilePath(). Stores
 * are reused from case to case, so a load must also replace what the case before it left behind.
 */
#include "server/config/settings.h"

#include <atomic>
#include <cctype>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "common/config/secrets.h"
#include "common/platform/atomic_file.h"
#include "common/tls/cssl.h"
#include "tests/support/scratch_folder.h"

namespace quorin {
namespace {

using testing::ReadText;
using testing::TempFolders;
using testing::WriteText;

// "{P:text}" in a settings text stands for the protected form of text.
std::string protectMarks(std::string ini) {
  // The search restarts from the front after each replacement because the protected text has
  // another length. It ends when no mark is left, so the protected form must not contain "{P:"
  // itself.
  for (size_t at; (at = ini.find("{P:")) != std::string::npos;) {
    // The text runs to the first '}', so it cannot hold one. For "{P:letmein}" at 0, end is 10: 11
    // characters are replaced and substr(3, 7) gives "letmein".
    size_t end = ini.find('}', at);
    ini.replace(at, end - at + 1, ProtectSecret(ini.substr(at + 3, end - at - 3)));
  }
  return ini;
}

// Turns a field into text so that one table can hold expectations for strings, numbers and arrays
// alike.
std::string fieldOf(const PoolRecord& r, const std::string& field) {
  // The comma depends on whether s is still empty, not on the position, so an empty first item
  // would lose its separator. The callers below pass no empty items.
  auto join = [](auto&& range) {
    std::string s;
    for (auto&& v : range) s += (s.empty() ? "" : ",") + v;
    return s;
  };
  if (field == "Name") return std::string(FieldView(r.Name));
  if (field == "Desc") return std::string(FieldView(r.Desc));
  if (field == "Login") return std::string(FieldView(r.Login));
  if (field == "Psw") return std::string(FieldView(r.Psw));
  if (field == "VPBODBCPwd") return std::string(FieldView(r.VPBODBCPwd));
  if (field == "AccessSID") return std::string(FieldView(r.AccessSID));
  if (field == "Auth") return std::to_string(r.Auth.Stored());
  if (field == "NoDialIn") return std::to_string(r.NoDialIn);
  if (field == "Idle") return std::to_string(r.Idle);
  if (field == "VirtualPhoneBook") return std::to_string(r.VirtualPhoneBook);
  if (field == "RRAS") return std::to_string(r.RRAS);
  if (field == "RrCursor") return std::to_string(r.RrCursor);
  // The mode is asked first, since only the remaining case is a fixed delay with a number to
  // print: "rule", "auto" or for example "100".
  if (field == "GatherDelay") {
    if (r.GatherDelay.Mode() == GatherMode::kByRule) return "rule";
    if (r.GatherDelay.Mode() == GatherMode::kFrame) return "auto";
    return std::to_string(r.GatherDelay.FixedMs());
  }
  if (field == "Sh") {
    std::vector<std::string> v;
    for (int m : r.Sh) v.push_back(std::to_string(m));
    return join(v);
  }
  if (field == "Ports") {
    std::vector<std::string> v;
    // The slot number goes in front of the name, so a port in the wrong slot shows up as well as a
    // wrong name. Slot 0 is included, although the settings keys start at 1.
    for (int k = 0; k <= kMaxPortSlots; ++k)
      if (r.Ports[k][0] != '\0') v.push_back(std::to_string(k) + ":" + std::string(FieldView(r.Ports[k])));
    return join(v);
  }
  // A misspelt field name in a case fails the comparison with a readable text instead of passing
  // unnoticed.
  return "?field " + field;
}

struct Expect {
  // Counted from 1, as in the section names [Pool1], [Pool2].
  int pool;
  const char* field;
  std::string want;
};

struct PoolCase {
  const char* what;
  std::string ini;  // nullptr-like empty + noFile: no settings file at all
  // When true, nothing is written and ini is ignored; an empty ini alone would still create an
  // empty file.
  bool noFile;
  // Also fixes the end of the list: copying pool count + 1 must fail.
  int count;
  // May stay empty where the number of pools is all that matters.
  std::vector<Expect> expect;
};

// Seven day masks with all 24 hour bits set, joined as fieldOf prints them: 16777215 is 2^24 - 1,
// bits 0 to 23.
const std::string kAll = "16777215,16777215,16777215,16777215,16777215,16777215,16777215";

// There are two sets of defaults. Without a usable [Pool1] the store makes up one pool with
// VirtualPhoneBook 129 and RRAS 0; a named pool that merely lacks these keys gets 128 and 1.
// Overlong values are cut, not refused, and a protected secret is cut after it is unprotected: 30
// characters in VPBODBCPwd leave 24.
std::vector<PoolCase> poolCases() {
  // NoDialIn=256 has a zero low byte, so plain narrowing to one byte would turn the flag off; 1 is
  // expected. GatherDelay takes whole numbers from 0 to 100 and "auto" in either case, with blanks
  // around them allowed. Anything else, such as 101, -1, "5ms" or "autox", falls back to the rule,
  // just like a missing or empty value.
  return {
      {"gap in the pool numbers ends the list", "[Pool1]\nName=One\n[Pool3]\nName=Three\n", false, 1,
       {{1, "Name", "One"}}},
      {"empty name ends the list", "[Pool1]\nName=One\n[Pool2]\nName=\n[Pool3]\nName=Three\n", false,
       1, {}},
      {"ports stop at the first empty key", "[Pool1]\nName=P\n1=COM1\n2=COM2\n4=COM4\n", false, 1,
       {{1, "Ports", "1:COM1,2:COM2"}}},
      {"empty port value ends the run", "[Pool1]\nName=P\n1=COM1\n2=\n3=COM3\n", false, 1,
       {{1, "Ports", "1:COM1"}}},
      {"missing Idle is 30", "[Pool1]\nName=P\n", false, 1, {{1, "Idle", "30"}}},
      {"Idle 0 stays 0", "[Pool1]\nName=P\nIdle=0\n", false, 1, {{1, "Idle", "0"}}},
      {"Desc of 60 characters keeps 51", "[Pool1]\nName=P\nDesc=" + std::string(60, 'd') + "\n",
       false, 1, {{1, "Desc", std::string(51, 'd')}}},
      {"Name keeps 19", "[Pool1]\nName=" + std::string(25, 'n') + "\n", false, 1,
       {{1, "Name", std::string(19, 'n')}}},
      {"Login and Psw keep 98", "[Pool1]\nName=P\nLogin=" + std::string(120, 'l') +
       "\nPsw=" + std::string(120, 'p') + "\n", false, 1,
       {{1, "Login", std::string(98, 'l')}, {1, "Psw", std::string(98, 'p')}}},
      {"AccessSID keeps 4999", "[Pool1]\nName=P\nAccessSID=" + std::string(6000, 's') + "\n", false,
       1, {{1, "AccessSID", std::string(4999, 's')}}},
      {"plain Psw", "[Pool1]\nName=P\nPsw=letmein\n", false, 1, {{1, "Psw", "letmein"}}},
      {"protected Psw", "[Pool1]\nName=P\nPsw={P:letmein}\n", false, 1, {{1, "Psw", "letmein"}}},
      {"protected secret longer than its field", "[Pool1]\nName=P\nVPBODBCPwd={P:" +
       std::string(30, 'v') + "}\n", false, 1, {{1, "VPBODBCPwd", std::string(24, 'v')}}},
      {"damaged protected Psw is empty", "[Pool1]\nName=P\nPsw=QP1:00112233\n", false, 1,
       {{1, "Psw", ""}}},
      {"no Pool1 gives the default pool", "[Pool2]\nName=Two\n1=COM1\n", false, 1,
       {{1, "Name", "POOL1"}, {1, "Desc", "Default pool"}, {1, "Idle", "30"},
        {1, "VirtualPhoneBook", "129"}, {1, "Sh", kAll}, {1, "RrCursor", "1"}, {1, "Ports", ""},
        {1, "RRAS", "0"}, {1, "Auth", "0"}, {1, "GatherDelay", "rule"}}},
      {"no file gives the default pool", "", true, 1, {{1, "Name", "POOL1"}}},
      {"defaults of a named pool", "[Pool1]\nName=P\n", false, 1,
       {{1, "VirtualPhoneBook", "128"}, {1, "Sh", kAll}, {1, "RRAS", "1"}, {1, "Auth", "0"},
        {1, "RrCursor", "1"}, {1, "Desc", ""}}},
      {"names without regard to case", "[POOL1]\nname=Upper\nIDLE=5\nshsun=0\n", false, 1,
       {{1, "Name", "Upper"}, {1, "Idle", "5"},
        {1, "Sh", "0,16777215,16777215,16777215,16777215,16777215,16777215"}}},
      {"one-byte flag keeps non-zero", "[Pool1]\nName=P\nNoDialIn=256\n", false, 1,
       {{1, "NoDialIn", "1"}}},
      {"GatherDelay: missing, empty, in and out of range",
       "[Pool1]\nName=A\n[Pool2]\nName=B\nGatherDelay=\n[Pool3]\nName=C\nGatherDelay=0\n"
       "[Pool4]\nName=D\nGatherDelay=1\n[Pool5]\nName=E\nGatherDelay=100\n"
       "[Pool6]\nName=F\nGatherDelay=101\n[Pool7]\nName=G\nGatherDelay=abc\n"
       "[Pool8]\nName=H\nGatherDelay=-1\n[Pool9]\nName=I\nGatherDelay=5ms\n"
       "[Pool10]\nName=J\nGatherDelay= 7 \n[Pool11]\nName=K\nGatherDelay=auto\n"
       "[Pool12]\nName=L\nGatherDelay=AUTO\n[Pool13]\nName=M\nGatherDelay= Auto \n"
       "[Pool14]\nName=N\nGatherDelay=autox\n[Pool15]\nName=O\nGatherDelay=x\n"
       "[Pool16]\nName=P\nGatherDelay=5\n",
       false, 16,
       {{1, "GatherDelay", "rule"}, {2, "GatherDelay", "rule"}, {3, "GatherDelay", "0"},
        {4, "GatherDelay", "1"}, {5, "GatherDelay", "100"}, {6, "GatherDelay", "rule"},
        {7, "GatherDelay", "rule"}, {8, "GatherDelay", "rule"}, {9, "GatherDelay", "rule"},
        {10, "GatherDelay", "7"}, {11, "GatherDelay", "auto"}, {12, "GatherDelay", "auto"},
        {13, "GatherDelay", "auto"}, {14, "GatherDelay", "rule"}, {15, "GatherDelay", "rule"},
        {16, "GatherDelay", "5"}}},
      {"port names keep 29", "[Pool1]\nName=P\n1=" + std::string(40, 'c') + "\n", false, 1,
       {{1, "Ports", "1:" + std::string(29, 'c')}}},
  };
}

TEST(LoadPools, EdgeCases) {
  SettingsStore store;
  for (const PoolCase& c : poolCases()) {
    // New folders for each case, so a noFile case cannot find the settings written by the one
    // before.
    TempFolders dirs;
    if (!c.noFile) WriteText(SettingsFilePath(), protectMarks(c.ini));
    store.Pools().Load();
    EXPECT_EQ(store.Pools().Count(), c.count) << c.what;
    PoolRecord rec;
    // One past the end must be refused, which catches a pool kept from an earlier, longer case.
    EXPECT_FALSE(store.Pools().Copy(c.count + 1, rec)) << c.what;
    for (const Expect& e : c.expect) {
      // Stops here on failure, because after a failed copy rec says nothing about this pool.
      ASSERT_TRUE(store.Pools().Copy(e.pool, rec)) << c.what;
      EXPECT_EQ(fieldOf(rec, e.field), e.want) << c.what << ": " << e.field;
    }
  }
}

// Goes one past both limits: 17 pools, and 257 ports in the last pool that still counts. The
// surplus pool and port must be dropped without disturbing the rest.
TEST(LoadPools, SixteenPoolsAtMostAndAllPortSlots) {
  SettingsStore store;
  TempFolders dirs;
  std::string ini;
  for (int n = 1; n <= 17; ++n) {
    ini += "[Pool" + std::to_string(n) + "]\nName=P" + std::to_string(n) + "\n";
    // Only pool 16 gets ports, so finding COM256 requires the lookup to reach the last slot of the
    // last pool.
    if (n == 16)
      for (int k = 1; k <= 257; ++k) ini += std::to_string(k) + "=COM" + std::to_string(k) + "\n";
  }
  WriteText(SettingsFilePath(), ini);
  store.Pools().Load();
  EXPECT_EQ(store.Pools().Count(), 16);
  EXPECT_EQ(store.Pools().Name(16), "P16");
  EXPECT_EQ(store.Pools().FindByName("P17"), 0);
  PoolRecord rec;
  ASSERT_TRUE(store.Pools().Copy(16, rec));
  // The slot index equals the settings key, so key 256 lands in Ports[256].
  EXPECT_STREQ(rec.Ports[256], "COM256");
  EXPECT_EQ(store.Pools().FindByPort("COM256"), 16);
  EXPECT_EQ(store.Pools().FindByPort("COM257"), 0);
}

TEST(PoolTableLookups, FindCountNameCursor) {
  SettingsStore store;
  TempFolders dirs;
  WriteText(SettingsFilePath(),
            "[Pool1]\nName=Modems\n1=COM1\n2=COM2\n"
            "[Pool2]\nName=Fax\nRoundRobin=1\n1=COM3\n2=COM2\n"
            "[Pool3]\nName=modems\n");
  store.Pools().Load();
  EXPECT_EQ(store.Pools().Count(), 3);
  // Lookups compare case exactly, unlike section and key names: "Modems" is pool 1, "modems" pool
  // 3 and "FAX" nothing. 0 means not found, also for an empty name.
  struct {
    const char* name;
    int want;
  } names[] = {{"Modems", 1}, {"modems", 3}, {"Fax", 2}, {"FAX", 0}, {"", 0}, {"Other", 0}};
  for (auto& c : names) EXPECT_EQ(store.Pools().FindByName(c.name), c.want) << c.name;
  // COM2 is listed in pools 1 and 2; the lower pool number wins.
  struct {
    const char* port;
    int want;
  } ports[] = {{"COM1", 1}, {"COM2", 1}, {"COM3", 2}, {"com3", 0}, {"COM4", 0}, {"", 0}};
  for (auto& c : ports) EXPECT_EQ(store.Pools().FindByPort(c.port), c.want) << c.port;
  EXPECT_EQ(store.Pools().Name(2), "Fax");
  // Numbers outside the list give an empty name, both past the end and at 0.
  EXPECT_EQ(store.Pools().Name(4), "");
  EXPECT_EQ(store.Pools().Name(0), "");
  EXPECT_EQ(store.Pools().RoundRobin(2), 1);
  EXPECT_EQ(store.Pools().RoundRobin(1), 0);
  EXPECT_EQ(store.Pools().Cursor(0), nullptr);
  EXPECT_EQ(store.Pools().Cursor(17), nullptr);

  // The cursor stays where connections point at it; a reload puts it back to 1.
  std::atomic<int32_t>* cursor = store.Pools().Cursor(2);
  ASSERT_NE(cursor, nullptr);
  cursor->store(3);
  PoolRecord rec;
  // The copied record must carry the value just stored through the pointer, so the cursor is part
  // of the live table and not a separate counter.
  ASSERT_TRUE(store.Pools().Copy(2, rec));
  EXPECT_EQ(rec.RrCursor, 3);
  store.Pools().Load();
  EXPECT_EQ(store.Pools().Cursor(2), cursor);
  EXPECT_EQ(cursor->load(), 1);
}

TEST(PoolSchedule, WeekdayMasks) {
  PoolRecord r{};
  // r{} clears the masks, which would block each hour. All days are opened first so that only the
  // two changed below restrict anything.
  for (int& m : r.Sh) m = 16777215;
  r.Sh[1] = 0;                    // Monday: never
  r.Sh[2] = (1 << 0) | (1 << 23); // Tuesday: first and last hour
  // Tuesday's mask is 1 + 8388608 = 8388609: hour 0 and hour 23 find their bit, hour 1 does not.
  // Days outside 0 to 6 and hours outside 0 to 23 are refused, although neighbouring masks are
  // open.
  struct {
    int day, hour;
    bool want;
  } cases[] = {{0, 0, true}, {0, 23, true}, {1, 0, false}, {1, 12, false}, {2, 0, true},
               {2, 1, false}, {2, 23, true}, {7, 0, false}, {-1, 0, false}, {0, 24, false},
               {0, -1, false}};
  for (auto& c : cases) EXPECT_EQ(PoolAllowsHour(r, c.day, c.hour), c.want) << c.day << " " << c.hour;
}

TEST(PoolTableLookups, Assign) {
  SettingsStore store;
  PoolRecord recs[3]{};
  SetField(recs[0].Name, "A");
  SetField(recs[1].Name, "B");
  SetField(recs[2].Name, "C");
  recs[1].Name[0] = '\0';  // ends the list
  // The count passed in is only an upper bound: the emptied second name ends the list, so "C" is
  // lost although its record is filled.
  store.Pools().Assign(recs, 3);
  EXPECT_EQ(store.Pools().Count(), 1);
  EXPECT_EQ(store.Pools().Name(1), "A");
  EXPECT_EQ(store.Pools().FindByName("C"), 0);
}

// Every reload swaps the table while connection threads copy records: each copy
// must come from one file or the other, never a mix.
TEST(PoolTableReload, CopiesAreAlwaysWhole) {
  SettingsStore store;
  TempFolders dirs;
  // Fills a whole file from one letter, so a record mixed from two files gives itself away. Idle
  // holds the letter's character code, 97 for 'a', which the reader compares with the letter
  // directly.
  auto fileFor = [](char g) {
    std::string ini;
    for (int n = 1; n <= 4; ++n) {
      ini += "[Pool" + std::to_string(n) + "]\nName=" + std::string(10, g) + "\nDesc=" +
             std::string(50, g) + "\nIdle=" + std::to_string(g) + "\n";
      for (int k = 1; k <= 64; ++k) ini += std::to_string(k) + "=" + std::string(20, g) + "\n";
    }
    return ini;
  };
  const std::string files[2] = {fileFor('a'), fileFor('b')};
  WriteText(SettingsFilePath(), files[0]);
  // Loaded before the readers start, since they count a failed copy as an error.
  store.Pools().Load();

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, copies{0};
  auto reader = [&] {
    PoolRecord rec;
    // The upper bound ends the readers even if the test returns early from the ASSERT below and
    // done is never set; the jthread destructors would otherwise wait forever.
    for (int i = 0; i < 200000 && !done.load(); ++i) {
      // Cycles through pools 1 to 4: i = 3 gives 4, i = 4 gives 1 again.
      int n = 1 + i % 4;
      if (!store.Pools().Copy(n, rec)) {
        // Both files define four pools, so a refused copy means the reader saw a table that was
        // not fully loaded.
        ++torn;
        continue;
      }
      // The letter comes from the record itself, as either file may be current. Slot 65 must be
      // empty because both files stop at 64.
      char g = rec.Name[0];
      bool whole = FieldView(rec.Name) == std::string(10, g) &&
                   FieldView(rec.Desc) == std::string(50, g) && rec.Idle == g &&
                   FieldView(rec.Ports[64]) == std::string(20, g) && rec.Ports[65][0] == '\0';
      if (!whole) ++torn;
      ++copies;
    }
  };
  // Declared after the flag, the counters and the lambda the threads use, so on any exit the
  // threads are joined before those go away.
  std::vector<std::jthread> readers;
  for (int t = 0; t < 3; ++t) readers.emplace_back(reader);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(WriteFileAtomic(SettingsFilePath(), files[i % 2], 0660));
    store.Pools().Load();
  }
  done = true;
  // Destroying the jthreads joins them, so the counters are final when they are read.
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
  // Without a single successful copy the check for torn records would prove nothing.
  EXPECT_GT(copies.load(), 0);
}

TEST(TcpPort, Values) {
  SettingsStore store;
  // A missing file, section or value gives 6000, but a value without leading digits gives 0, not
  // the default. " 42abc" is read up to the first non-digit: 42.
  struct {
    const char* ini;
    int want;
  } cases[] = {
      {nullptr, 6000},
      {"[TCPIP]\n", 6000},
      {"[TCPIP]\nIPPortNumber=\n", 6000},
      {"[TCPIP]\nIPPortNumber=7001\n", 7001},
      {"[tcpip]\nipportnumber=abc\n", 0},
      {"[TCPIP]\nIPPortNumber= 42abc\n", 42},
  };
  for (auto& c : cases) {
    TempFolders dirs;
    if (c.ini) WriteText(SettingsFilePath(), c.ini);
    // The load returns the port and also keeps it, so both ways of getting it must agree.
    EXPECT_EQ(store.LoadTcpPort(), c.want) << (c.ini ? c.ini : "(no file)");
    EXPECT_EQ(store.TcpPort(), c.want);
  }
}

TEST(LogSettingsLoad, DefaultsAndValues) {
  SettingsStore store;
  {
    TempFolders dirs;
    store.LoadLog();
    // No settings file exists here, so these are the defaults; the path is built from the program
    // folder of this block.
    auto s = store.Log();
    EXPECT_EQ(s->asciiLogging, 1);
    EXPECT_EQ(s->odbcLogging, 0);
    EXPECT_EQ(s->disableDialLogging, 0);
    EXPECT_EQ(s->path, dirs.program() + "/Logs");
    EXPECT_EQ(s->password, "");
  }
  {
    TempFolders dirs;
    WriteText(SettingsFilePath(), protectMarks("[LOG]\nEnable ASCII Logging=0\nEnable ODBC Logging=1\n"
                                               "Disable Dial Logging=1\nPath=\nODBC Source=dsn\n"
                                               "Login=user\nPassword={P:db secret}\n"));
    // Keeps hold of the defaults loaded in the first block, so the last check can show that the
    // reload left them unchanged.
    auto before = store.Log();
    store.LoadLog();
    auto s = store.Log();
    EXPECT_NE(s, before);  // a new snapshot; the old one stays valid for its holders
    EXPECT_EQ(s->asciiLogging, 0);
    EXPECT_EQ(s->odbcLogging, 1);
    EXPECT_EQ(s->disableDialLogging, 1);
    EXPECT_EQ(s->path, dirs.program() + "/Logs");  // empty counts as missing
    EXPECT_EQ(s->odbcSource, "dsn");
    EXPECT_EQ(s->login, "user");
    EXPECT_EQ(s->password, "db secret");
    EXPECT_EQ(before->asciiLogging, 1);
  }
  {
    TempFolders dirs;
    // A password without the protected form is taken as it stands.
    WriteText(SettingsFilePath(), "[LOG]\nPath=/srv/logs\nPassword=plain\n");
    store.LoadLog();
    EXPECT_EQ(store.Log()->path, "/srv/logs");
    EXPECT_EQ(store.Log()->password, "plain");
  }
}

TEST(TlsSettingsLoad, DefaultsAndValues) {
  SettingsStore store;
  {
    TempFolders dirs;
    store.LoadTls();
    auto s = store.Tls();
    EXPECT_EQ(s->minStrength, 0);
    EXPECT_EQ(s->maxStrength, 2);
    EXPECT_EQ(s->rc4, 0);
    EXPECT_EQ(s->des3, 0);
    EXPECT_EQ(s->cam, 1);
    EXPECT_EQ(s->cha, 1);
    EXPECT_EQ(s->aes, 1);
    EXPECT_EQ(s->useSsl, 0);
    EXPECT_EQ(s->method, 0);
    EXPECT_EQ(s->certificateFile, dirs.program() + "/sample.pem");
    EXPECT_EQ(s->certificatePassword, "qindralu");
  }
  {
    TempFolders dirs;
    // Apart from the password, each value differs from its default, so a key that is not read
    // fails its check. The lower-case section name must match too.
    WriteText(SettingsFilePath(),
              "[ssl]\nMin Strength=1\nMax Strength=3\nRC4=1\n3DES=1\nCAM=0\nCHA=0\nAES=0\n"
              "Use SSL=1\nMethod=4\nCertificate file=/etc/q/cert.pem\n"
              "Certificate Password=" + std::string(48, 'A') + "\n");
    store.LoadTls();
    auto s = store.Tls();
    EXPECT_EQ(s->minStrength, 1);
    EXPECT_EQ(s->maxStrength, 3);
    EXPECT_EQ(s->rc4, 1);
    EXPECT_EQ(s->des3, 1);
    EXPECT_EQ(s->cam, 0);
    EXPECT_EQ(s->cha, 0);
    EXPECT_EQ(s->aes, 0);
    EXPECT_EQ(s->useSsl, 1);
    EXPECT_EQ(s->method, 4);
    EXPECT_EQ(s->certificateFile, "/etc/q/cert.pem");
    // Longer than the stored form allows: the default password.
    EXPECT_EQ(s->certificatePassword, "qindralu");
  }
}

TEST(TlsSettingsLoad, CertificatePasswordForms) {
  SettingsStore store;
  std::string stored = EncodeCertificatePassword("s3cret key");
  std::string lower = stored;
  // tolower is undefined for negative char values, hence the step through unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // If the encoded form had no upper-case letters, the lower-case row below would test nothing.
  ASSERT_NE(lower, stored);
  // The key ignores case and blanks around the value are dropped, but the encoded value must match
  // exactly. Changed case, a missing first character, an empty value or plain text gives the
  // default password.
  struct {
    std::string line;
    const char* want;
  } cases[] = {
      {"Certificate Password=" + stored, "s3cret key"},
      {"certificate password = " + stored + "  ", "s3cret key"},
      {"Certificate Password=" + lower, "qindralu"},
      {"Certificate Password=" + stored.substr(1), "qindralu"},
      {"Certificate Password=", "qindralu"},
      {"Certificate Password=plain", "qindralu"},
  };
  for (auto& c : cases) {
    TempFolders dirs;
    WriteText(SettingsFilePath(), "[SSL]\n" + c.line + "\n");
    store.LoadTls();
    EXPECT_EQ(store.Tls()->certificatePassword, c.want) << c.line;
  }
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // lstat reports on a link itself, not its target. The mask drops the file type bits, and a
  // missing file gives 0, which differs from the 0660 expected below.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(DataFolderFiles, DialRulesFiles) {
  SettingsStore store;
  TempFolders dirs;
  // One pool for each starting point: a file only in the program folder, in both, in neither, and
  // only in the data folder. "After" shows that the unusable name before it does not stop the run.
  WriteText(SettingsFilePath(),
            "[Pool1]\nName=Moved\n[Pool2]\nName=Both\n[Pool3]\nName=New\n[Pool4]\nName=Kept\n"
            "[Pool5]\nName=../up\n[Pool6]\nName=After\n");
  store.Pools().Load();
  auto inProgram = [&](const std::string& n) { return dirs.program() + "/" + n + "_dialrules.txt"; };
  auto inData = [&](const std::string& n) { return dirs.data() + "/" + n + "_dialrules.txt"; };
  WriteText(inProgram("Moved"), "555*\n");
  WriteText(inProgram("Both"), "old\n");
  WriteText(inData("Both"), "current\n");
  WriteText(inData("Kept"), "123\n");

  EnsureDialRulesFiles(store.Pools());

  struct {
    const char* pool;
    const char* data;
  } want[] = {{"Moved", "555*\n"}, {"Both", "current\n"}, {"New", "*\n"}, {"Kept", "123\n"},
              {"After", "*\n"}};
  for (auto& w : want) {
    EXPECT_EQ(ReadText(inData(w.pool)), w.data) << w.pool;
    // The program folder's copy must be gone even for "Both", where its content is dropped in
    // favour of the data folder's.
    EXPECT_FALSE(std::filesystem::exists(inProgram(w.pool))) << w.pool;
  }
  // Checks a file created new and one moved, as each must end up with the same mode.
  EXPECT_EQ(modeOf(inData("New")), 0660u);
  EXPECT_EQ(modeOf(inData("Moved")), 0660u);
  // A pool name never leads out of the data folder.
  EXPECT_FALSE(std::filesystem::exists(dirs.root() + "/up_dialrules.txt"));
}

TEST(DataFolderFiles, DialRulesNeverFollowALink) {
  SettingsStore store;
  TempFolders dirs;
  WriteText(SettingsFilePath(), "[Pool1]\nName=P\n");
  store.Pools().Load();
  // The link's target does not exist, so an ordinary create through the link would make it; its
  // absence at the end shows that the link was not followed.
  const std::string target = dirs.root() + "/elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), (dirs.data() + "/P_dialrules.txt").c_str()), 0);
  EnsureDialRulesFiles(store.Pools());
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(DataFolderFiles, SettingsFile) {
  struct {
    const char* what;
    const char* inProgram;  // nullptr: none
    const char* inData;     // nullptr: none
    const char* want;
  } cases[] = {
      {"created empty", nullptr, nullptr, ""},
      {"moved from the program folder", "[TCPIP]\nIPPortNumber=7000\n", nullptr,
       "[TCPIP]\nIPPortNumber=7000\n"},
      {"existing one kept", "[TCPIP]\nIPPortNumber=7000\n", "[TCPIP]\nIPPortNumber=8000\n",
       "[TCPIP]\nIPPortNumber=8000\n"},
  };
  for (auto& c : cases) {
    TempFolders dirs;
    const std::string old = dirs.program() + "/Server.ini";
    if (c.inProgram) WriteText(old, c.inProgram);
    if (c.inData) WriteText(SettingsFilePath(), c.inData);
    EnsureSettingsFile();
    EXPECT_EQ(ReadText(SettingsFilePath()), c.want) << c.what;
    EXPECT_FALSE(std::filesystem::exists(old)) << c.what;
    // A file the test itself put in the data folder has the mode WriteText gave it, so the mode is
    // checked only where EnsureSettingsFile created or moved the file.
    if (!c.inData) {
      EXPECT_EQ(modeOf(SettingsFilePath()), 0660u) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorin
