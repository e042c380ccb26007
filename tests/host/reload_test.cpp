/*
 * Drives ReloadSettings twice within one process, with a real settings store and listener but no
 * server process around them. Each round writes the settings file, reloads, and then checks the
 * pools, the dial rules files and the port. The second round runs on the state left by the first,
 * so it shows what a reload replaces and what it keeps.
 */
#include <filesystem>
#include <gtest/gtest.h>

#include "server/config/settings.h"
#include "server/host/host.h"
#include "server/listener/listener.h"
#include "tests/support/scratch_folder.h"

namespace quorin {
namespace {

using testing::TempFolders;
using testing::WriteText;

TEST(ReloadSettings, RestartsListenerAndRebuildsPools) {
  TempFolders dirs;
  ServerServices services;
  services.settings = std::make_shared<SettingsStore>();
  services.listener = std::make_shared<Listener>(services.settings, nullptr);
  SettingsStore& settings = *services.settings;
  Listener& listener = *services.listener;
  // Port 0: the listener takes any free port, so the test never needs a fixed one.
  WriteText(SettingsFilePath(), "[TCPIP]\nIPPortNumber=0\n[Pool1]\nName=First\n1=COM1\n");
  ReloadSettings(services);
  EXPECT_EQ(settings.TcpPort(), 0);
  EXPECT_EQ(settings.Pools().Name(1), "First");
  EXPECT_TRUE(std::filesystem::exists(dirs.data() + "/First_dialrules.txt"));
  int first = listener.ListeningPort();
  ASSERT_GT(first, 0);

  // The address is kept to compare after the reload: pools are rebuilt, but the cursor of pool 1
  // must stay at the same place for holders of the pointer.
  std::atomic<int32_t>* cursor = settings.Pools().Cursor(1);
  WriteText(SettingsFilePath(),
            "[TCPIP]\nIPPortNumber=0\n[Pool1]\nName=Second\n[Pool2]\nName=Third\n");
  ReloadSettings(services);
  EXPECT_EQ(settings.Pools().Count(), 2);
  EXPECT_EQ(settings.Pools().Name(1), "Second");
  // 0 means that no pool has the port: the new file no longer lists COM1.
  EXPECT_EQ(settings.Pools().FindByPort("COM1"), 0);
  EXPECT_EQ(settings.Pools().Cursor(1), cursor);
  EXPECT_TRUE(std::filesystem::exists(dirs.data() + "/Third_dialrules.txt"));
  int second = listener.ListeningPort();
  ASSERT_GT(second, 0);
  listener.Stop();
  EXPECT_EQ(listener.ListeningPort(), 0);
}

}  // namespace
}  // namespace quorin
