// The settings schema both programs share: the readers' defaults, the batch write
// and the monitor's way of storing pools and [LOG].
#include "common/config/settings_schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/config/secrets.h"
#include "tests/support/scratch_folder.h"

namespace quorin {
namespace {

using testing::ReadText;
using testing::TempFolders;
using testing::WriteText;

TEST(SchemaRead, ServerAndMonitorDefaultsDiffer) {
  ProfileFile pf = ProfileFile::Parse("[Pool1]\nName=A\n[SSL]\nUse SSL=1\n");
  // Pools are numbered from 1, so [Pool1] is read into element 1 and the arrays need one element
  // more than kMaxPools.
  PoolRecord server[kMaxPools + 1], monitor[kMaxPools + 1];
  ReadPoolTable(pf, server, SettingsReader::kServer);
  ReadPoolTable(pf, monitor, SettingsReader::kMonitor);
  // [Pool1] has no Idle key, so these two values are purely the readers' defaults.
  EXPECT_EQ(server[1].Idle, 30);
  EXPECT_EQ(monitor[1].Idle, 0);
  TlsSettings st = ReadTlsSettings(pf, "/p", SettingsReader::kServer);
  TlsSettings mt = ReadTlsSettings(pf, "/p", SettingsReader::kMonitor);
  // Only Use SSL is in the text; the other four show each reader's defaults, 0 for the server and
  // 1 for the monitor.
  EXPECT_EQ((std::vector<int>{st.minStrength, st.rc4, st.des3, st.method, st.useSsl}),
            (std::vector<int>{0, 0, 0, 0, 1}));
  EXPECT_EQ((std::vector<int>{mt.minStrength, mt.rc4, mt.des3, mt.method, mt.useSsl}),
            (std::vector<int>{1, 1, 1, 1, 1}));
  EXPECT_EQ(mt.certificateFile, "/p/sample.pem");
  // The monitor's integer rule also reads hexadecimal.
  EXPECT_EQ(ReadTcpPort(ProfileFile::Parse("[TCPIP]\nIPPortNumber=0x10\n"), SettingsReader::kMonitor), 16);
  // Without a reader argument the number ends at the x, leaving 0.
  EXPECT_EQ(ReadTcpPort(ProfileFile::Parse("[TCPIP]\nIPPortNumber=0x10\n")), 0);
}

TEST(SchemaRead, ThrottleAndJournalKeys) {
  struct Case {
    const char* text;
    // A journal of -1 means the key is absent, which stays distinct from a stored 0. Other nonzero
    // numbers become 1, as the 7 below shows.
    int limit, window, block, journal;
  } cases[] = {
      {"", 0, 10, 15, -1},
      {"[TCPIP]\nLoginFailLimit=3\nLoginFailWindow=2\nLoginBlockMinutes=60\n[LOG]\nEnable Journal Logging=0\n",
       3, 2, 60, 0},
      // Nonsense falls back: a negative limit is off, a window or block of 0 keeps its default.
      {"[TCPIP]\nLoginFailLimit=-4\nLoginFailWindow=0\nLoginBlockMinutes=-1\n[LOG]\nEnable Journal Logging=7\n",
       0, 10, 15, 1},
  };
  for (const Case& k : cases) {
    ProfileFile pf = ProfileFile::Parse(k.text);
    LoginThrottleSettings t = ReadLoginThrottleSettings(pf);
    EXPECT_EQ((std::vector<int>{t.failLimit, t.windowMinutes, t.blockMinutes}),
              (std::vector<int>{k.limit, k.window, k.block}))
        << k.text;
    EXPECT_EQ(ReadLogSettings(pf, "/p").journalLogging, k.journal) << k.text;
  }
}

TEST(SchemaRead, MetricsKeys) {
  struct Case {
    const char* text;
    int port;
    const char* address;
  } cases[] = {
      {"", 0, "127.0.0.1"},  // off unless asked for
      {"[TCPIP]\nMetricsPort=9464\nMetricsAddress=::1\n", 9464, "::1"},
      {"[TCPIP]\nMetricsPort=0\nMetricsAddress=\n", 0, "127.0.0.1"},
      // A port out of range is off, not a truncated number.
      {"[TCPIP]\nMetricsPort=70000\n", 0, "127.0.0.1"},
      {"[TCPIP]\nMetricsPort=-1\n", 0, "127.0.0.1"},
  };
  for (const Case& k : cases) {
    MetricsSettings m = ReadMetricsSettings(ProfileFile::Parse(k.text));
    // Cut to 16 bits, 70000 would turn into port 4464; the expected 0 rules that out.
    EXPECT_EQ(m.port, k.port) << k.text;
    EXPECT_EQ(m.address, k.address) << k.text;
  }
  // Only bare numeric addresses pass: no host names, no trailing blank, no zone suffix such as %lo
  // and no port.
  for (const char* good : {"127.0.0.1", "0.0.0.0", "::", "::1", "fe80::1"}) EXPECT_TRUE(IsNumericAddress(good)) << good;
  for (const char* bad : {"", "localhost", "127.0.0.1 ", "1.2.3", "::1%lo", "1.2.3.4:80"})
    EXPECT_FALSE(IsNumericAddress(bad)) << bad;
}

TEST(SchemaWrite, MetricsKeysReadBackAndRefuseNonsense) {
  TempFolders dirs;
  const std::string path = dirs.data() + "/Server.ini";
  std::vector<ProfileEdit> edits;
  EXPECT_FALSE(AppendMetricsEdits(edits, {65536, "127.0.0.1"}));
  EXPECT_FALSE(AppendMetricsEdits(edits, {9464, "metrics.example.net"}));
  // A refused call must add nothing, otherwise the write below would carry half of a rejected
  // pair.
  EXPECT_TRUE(edits.empty());
  ASSERT_TRUE(AppendMetricsEdits(edits, {9464, "::"}));
  ASSERT_TRUE(WriteProfileStrings(path, edits));
  const MetricsSettings want{9464, "::"};
  EXPECT_EQ(ReadMetricsSettings(ProfileFile::Load(path)), want);
  // Both readers must agree here, since the settings are shared between the programs.
  EXPECT_EQ(ReadMetricsSettings(ProfileFile::Load(path), SettingsReader::kMonitor), want);
}

TEST(SchemaWrite, BatchIsOneRewriteAndAllOrNothing) {
  TempFolders dirs;
  const std::string path = dirs.data() + "/Server.ini";
  WriteText(path, "; kept\n[A]\nx=1\n");
  // Edits apply in order, each to the result of the one before: x becomes 2, y is added after it,
  // [B] is appended, and the last edit removes x again. That leaves only y=3 in [A].
  ASSERT_TRUE(WriteProfileStrings(path, {{"A", "x", "2"}, {"A", "y", "3"}, {"B", "z", "4"},
                                         {"A", "x", std::nullopt}}));
  EXPECT_EQ(ReadText(path), "; kept\n[A]\ny=3\n\n[B]\nz=4\n");
  // One bad edit (a line break in a value) and nothing is written.
  EXPECT_FALSE(WriteProfileStrings(path, {{"A", "y", "9"}, {"A", "w", "a\nb"}}));
  EXPECT_EQ(ReadText(path), "; kept\n[A]\ny=3\n\n[B]\nz=4\n");
  // Removing what is not there creates nothing.
  EXPECT_TRUE(WriteProfileStrings(dirs.data() + "/none.ini", {{"A", "x", std::nullopt}}));
  struct stat st{};
  EXPECT_NE(::stat((dirs.data() + "/none.ini").c_str(), &st), 0);
}

TEST(SchemaWrite, PoolTableRoundTripAndLaterSectionsLoseTheirName) {
  TempFolders dirs;
  const std::string path = dirs.data() + "/Server.ini";
  WriteText(path,
            "[TCPIP]\nIPPortNumber=6000\n"
            "[Pool1]\nName=OLD1\n1=COM1\n2=COM2\n3=COM3\nForeign=kept\nGatherDelay=abc\n"
            "[Pool2]\nName=OLD2\n"
            "[Pool3]\nName=OLD3\nDesc=third\n");
  ProfileFile before = ProfileFile::Load(path);
  PoolRecord table[kMaxPools + 1];
  // The monitor's reader is used on purpose: its defaults end up in the file and are checked again
  // further down.
  ReadPoolTable(before, table, SettingsReader::kMonitor);
  // Pool 1 keeps one port and gets a password; pool 2 goes; pool 3 is gone from the table.
  std::memset(table[1].Ports, 0, sizeof(table[1].Ports));
  SetField(table[1].Ports[1], "COM2");
  SetField(table[1].Psw, "s3cret");
  SetField(table[1].Name, "MODEMS");
  // Only slot 2 is blanked, yet [Pool3] must lose its Name in the file as well: the table ends at
  // the first empty name. Other keys of the dropped section, such as Desc, stay.
  SetField(table[2].Name, "");
  EXPECT_EQ(table[1].GatherDelay.Mode(), GatherMode::kByRule)
      << "an out-of-range value reads as missing";
  table[1].GatherDelay = GatherSetting::Off();
  // Runs in step with the pool table, so element 1 is the domain for [Pool1] and element 0 is not
  // used here.
  std::vector<std::string> domains(kMaxPools + 1);
  domains[1] = "WORKGROUP";
  ASSERT_TRUE(WritePoolTable(path, table, domains));

  ProfileFile after = ProfileFile::Load(path);
  EXPECT_EQ(after.GetString("Pool1", "Name", 20), "MODEMS");
  // Port slot n is stored under key n. COM2 moved to slot 1, so keys 2 and 3 must no longer show
  // the old ports.
  EXPECT_EQ(after.GetString("Pool1", "1", 30), "COM2");
  EXPECT_EQ(after.GetString("Pool1", "2", 30), "");
  EXPECT_EQ(after.GetString("Pool1", "3", 30), "");
  EXPECT_EQ(after.GetString("Pool1", "Foreign", 30), "kept");
  EXPECT_EQ(after.GetString("Pool1", "DefDomain", 30), "WORKGROUP");
  // The buffer is generous because the protected form is much longer than the password; a cut
  // value could not be opened again.
  std::string stored = after.GetString("Pool1", "Psw", 4096);
  EXPECT_EQ(stored.rfind(std::string(kProtectedPrefix), 0), 0u) << "secrets are stored protected";
  EXPECT_EQ(after.GetString("Pool2", "Name", 20), "");
  EXPECT_EQ(after.GetString("Pool3", "Name", 20), "");
  EXPECT_EQ(after.GetString("Pool3", "Desc", 20), "third");
  EXPECT_EQ(after.GetInt("TCPIP", "IPPortNumber", 0), 6000);

  // What the monitor wrote is what the server reads.
  PoolRecord server[kMaxPools + 1];
  // The result is the number of pools found, here 1, as pools 2 and 3 have no name any more.
  EXPECT_EQ(ReadPoolTable(after, server, SettingsReader::kServer), 1);
  EXPECT_EQ(FieldView(server[1].Psw), "s3cret");
  // The monitor's default of 0 was written out as a value, so the server finds the key and does
  // not apply its own default of 30.
  EXPECT_EQ(server[1].Idle, 0);
  EXPECT_EQ(server[1].Sh[3], kAllHours);
  EXPECT_EQ(after.GetString("Pool1", "GatherDelay", 16), "0");
  EXPECT_EQ(server[1].GatherDelay.Mode(), GatherMode::kOff);

  // Whole frames are stored as the word the server reads back.
  server[1].GatherDelay = GatherSetting::Frame();
  ASSERT_TRUE(WritePoolTable(path, server, domains));
  EXPECT_EQ(ProfileFile::Load(path).GetString("Pool1", "GatherDelay", 16), "auto");
  // This refills the same array the write came from, so the check below sees what the file holds.
  ReadPoolTable(ProfileFile::Load(path), server, SettingsReader::kServer);
  EXPECT_EQ(server[1].GatherDelay, GatherSetting::Frame());

  // Back to the line's own rule: the key goes.
  server[1].GatherDelay = GatherSetting::ByRule();
  ASSERT_TRUE(WritePoolTable(path, server, domains));
  // The default "none" tells a removed key from one stored empty, which an empty default could not
  // do.
  EXPECT_EQ(ProfileFile::Load(path).GetString("Pool1", "GatherDelay", 16, "none"), "none");
}

TEST(SchemaWrite, LogSectionAndPortRange) {
  TempFolders dirs;
  const std::string path = dirs.data() + "/Server.ini";
  LogSettings s;
  s.asciiLogging = 0;
  s.path = "/srv/logs";
  s.password = "pw";
  ASSERT_TRUE(WriteLogSettings(path, s));
  LogSettings back = ReadLogSettings(ProfileFile::Load(path), "/p", SettingsReader::kMonitor);
  EXPECT_EQ(back.asciiLogging, 0);
  EXPECT_EQ(back.path, "/srv/logs");
  EXPECT_EQ(back.password, "pw");
  // Valid ports run from 1 to 65535. Zero is refused when writing, although ReadTcpPort can return
  // it.
  for (int bad : {0, 65536, -1}) EXPECT_FALSE(WriteTcpPort(path, bad)) << bad;
  ASSERT_TRUE(WriteTcpPort(path, 65535));
  EXPECT_EQ(ReadTcpPort(ProfileFile::Load(path)), 65535);
}

TEST(SchemaWrite, TlsSectionKeepsAPasswordItCannotStore) {
  TempFolders dirs;
  const std::string path = dirs.data() + "/Server.ini";
  TlsSettings s = ReadTlsSettings(ProfileFile::Parse(""), "/p", SettingsReader::kMonitor);
  s.certificatePassword = std::string(22, 'p');
  ASSERT_TRUE(WriteTlsSettings(path, s));
  ProfileFile pf = ProfileFile::Load(path);
  // 22 characters take 46 in stored form, well under the 100 asked for, so the size is not the
  // result of a cut.
  EXPECT_EQ(pf.GetString("SSL", "Certificate Password", 100).size(), 46u);
  // The server reads back what the monitor wrote.
  TlsSettings back = ReadTlsSettings(pf, "/q");
  EXPECT_EQ(back.certificatePassword, s.certificatePassword);
  // These are the monitor's defaults, now stored as values; the server's own defaults would all be
  // 0.
  EXPECT_EQ((std::vector<int>{back.minStrength, back.rc4, back.des3, back.method}), (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(back.certificateFile, "/p/sample.pem");
  // 23 characters do not fit the stored form: the stored password stays, the rest is written.
  s.certificatePassword = std::string(23, 'x');
  s.useSsl = 1;
  // The call succeeds although the password was not taken, so its result does not tell whether the
  // password changed.
  ASSERT_TRUE(WriteTlsSettings(path, s));
  back = ReadTlsSettings(ProfileFile::Load(path), "/q");
  EXPECT_EQ(back.certificatePassword, std::string(22, 'p'));
  EXPECT_EQ(back.useSsl, 1);
}

}  // namespace
}  // namespace quorin
