#include "common/serial/port_map.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "tests/support/serial_fixtures.h"

namespace quorin {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(PortMapTest, ParsesTheSerialSectionInFileOrder) {
  const char* text =
      "; ports of this machine\r\n"
      "[Other]\n/dev/ttyS9=COM9\n"
      "[serialcomm]\r\n"
      "  /dev/serial/by-id/usb-A = COM3 \r\n"
      "# comment\n"
      "/dev/ttyS0=COM1\n"
      "not a line\n"
      "relative/path=COM4\n"
      "/dev/ttyS1=LPT1\n"
      "/dev/ttyS2=com2\n"
      "[Other]\n/dev/ttyS8=COM8\n"
      // A second section of the name counts too; a path may hold '='.
      "[SERIALCOMM]\n/dev/by-path/a=b=COM6\n"
      "[broken\n/dev/ttyS7=COM7";
  EXPECT_EQ(ParsePortMap(text), (Entries{{"/dev/serial/by-id/usb-A", "COM3"},
                                         {"/dev/ttyS0", "COM1"},
                                         {"/dev/ttyS2", "com2"},
                                         {"/dev/by-path/a=b", "COM6"}}));
}

TEST(PortMapTest, ResolvesComNamesAndFollowsFileChanges) {
  testing::ScratchDataFolder data;
  data.writePortMap("[SERIALCOMM]\n/dev/ttyUSB0=COM3\n/dev/ttyACM0=COM12\n");
  struct Case {
    const char* name;
    const char* device;
  } cases[] = {{"COM3", "/dev/ttyUSB0"}, {"com3", "/dev/ttyUSB0"}, {"Com12", "/dev/ttyACM0"},
               {"COM1", "/dev/ttyS0"},   {"COM5", "/dev/ttyS4"},   {"COM0", ""},
               {"COMX", ""},             {"COM", ""},              {"LPT1", ""},
               {"", ""},                 {"COM1x", ""}};
  for (const auto& c : cases) EXPECT_EQ(ResolveComPort(c.name), c.device) << c.name;
  EXPECT_EQ(ListComPorts(), (Entries{{"/dev/ttyUSB0", "COM3"}, {"/dev/ttyACM0", "COM12"}}));

  data.writePortMap("[SERIALCOMM]\n/dev/ttyUSB1=COM3\n");
  EXPECT_EQ(ResolveComPort("COM3"), "/dev/ttyUSB1");
  EXPECT_EQ(ResolveComPort("COM12"), "/dev/ttyS11");
  std::filesystem::remove(data.path() + "/ComPorts.ini");
  EXPECT_EQ(ResolveComPort("COM3"), "/dev/ttyS2");
  EXPECT_TRUE(ListComPorts().empty());
}

// The map is kept between lookups: every way an administrator or an editor changes
// the file must still be seen at the next lookup, even one that keeps its inode, size
// and time (an editor writing in place, a backup restored with its old time).
TEST(PortMapTest, SeesTheFileChangedInPlaceWithItsOldTime) {
  testing::ScratchDataFolder data;
  const std::string file = data.path() + "/ComPorts.ini";
  data.writePortMap("[SERIALCOMM]\n/dev/ttyUSB1=COM3\n/dev/ttyUSB2=com3\n");
  EXPECT_EQ(ResolveComPort("cOm3"), "/dev/ttyUSB1");  // the first line of a name wins
  struct stat before{};
  ASSERT_EQ(stat(file.c_str(), &before), 0);

  {
    std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out << "[SERIALCOMM]\n/dev/ttyUSB9=COM3\n";
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat after{};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(ResolveComPort("COM3"), "/dev/ttyUSB9");

  // A map that appears, and one that is rewritten under a new name, are read too.
  std::filesystem::remove(file);
  EXPECT_EQ(ResolveComPort("COM3"), "/dev/ttyS2");
  data.writePortMap("[SERIALCOMM]\n/dev/ttyACM4=COM3\n");
  EXPECT_EQ(ResolveComPort("com3"), "/dev/ttyACM4");
}

TEST(PortMapTest, ScansDevicesByIdFirstWithoutDoubles) {
  testing::ScratchDataFolder data;
  namespace fs = std::filesystem;
  const fs::path dev = data.path() + "/dev";
  fs::create_directories(dev / "serial/by-id");
  for (const char* n : {"ttyUSB0", "ttyUSB1", "ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0", "ttyS1",
                        "ttyS2", "ttyS10", "tty1"})
    std::ofstream(dev / n) << "";
  fs::create_symlink("../../ttyUSB1", dev / "serial/by-id/usb-Modem_B");
  fs::create_symlink("../../ttyACM9", dev / "serial/by-id/usb-Gone");  // dangling: skipped
  // sysfs alone tells a UART (type 4, a 16550A) from a placeholder port (type 0);
  // ttyS2 has no type at all. The devices themselves are plain files here.
  const fs::path sys = data.path() + "/sys";
  for (auto [name, type] : {std::pair{"ttyS0", "4\n"}, {"ttyS1", "0\n"}, {"ttyS10", "4\n"}}) {
    fs::create_directories(sys / "class/tty" / name);
    std::ofstream(sys / "class/tty" / name / "type") << type;
  }
  fs::create_directories(sys / "class/tty/ttyS2");

  std::vector<std::string> devices = ScanSerialDevices(dev.string(), sys.string());
  EXPECT_EQ(devices, (std::vector<std::string>{
                         (dev / "serial/by-id/usb-Modem_B").string(), (dev / "ttyUSB0").string(),
                         (dev / "ttyUSB2").string(), (dev / "ttyUSB10").string(),
                         (dev / "ttyACM0").string(), (dev / "ttyS0").string(),
                         (dev / "ttyS10").string()}));
  EXPECT_EQ(FormatPortMap({"/dev/a", "/dev/b"}), "[SERIALCOMM]\n/dev/a=COM1\n/dev/b=COM2\n");
  EXPECT_EQ(ParsePortMap(FormatPortMap(devices)).size(), devices.size());
}

TEST(PortMapTest, EnsureCreatesAMissingMapAndKeepsAnExistingOne) {
  testing::ScratchDataFolder data;
  const std::string file = data.path() + "/sub/ComPorts.ini";
  setenv("QUORIN_DATA_DIR", (data.path() + "/sub").c_str(), 1);
  ASSERT_TRUE(EnsurePortMap());
  std::ifstream in(file);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "[SERIALCOMM]");

  std::ofstream(file) << "[SERIALCOMM]\n/dev/ttyUSB7=COM1\n";
  ASSERT_TRUE(EnsurePortMap());
  EXPECT_EQ(ResolveComPort("COM1"), "/dev/ttyUSB7");
}

TEST(PortMapTest, EnsureNeverWritesThroughALinkPlantedInTheDataFolder) {
  testing::ScratchDataFolder data;
  const std::string victim = data.path() + "/victim";
  std::ofstream(victim) << "keep me\n";
  // Whoever can write the data folder may have left a link where the new map is written.
  const std::string planted = data.path() + "/ComPorts.ini.tmp." + std::to_string(getpid());
  std::filesystem::create_symlink(victim, planted);

  ASSERT_TRUE(EnsurePortMap());
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep me\n");
  const std::string map = data.path() + "/ComPorts.ini";
  EXPECT_FALSE(std::filesystem::is_symlink(map));
  std::ifstream created(map);
  std::string first;
  std::getline(created, first);
  EXPECT_EQ(first, "[SERIALCOMM]");
}

}  // namespace
}  // namespace quorin
