// Device replug: a port whose device goes and comes back under the same path serves
// the next client; new links in the watched by-id folder join the port map.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "common/serial/port_map.h"
#include "server/connection/clock.h"
#include "server/devwatch/devwatch.h"
#include "tests/support/connection_fixture.h"

namespace quorin {
namespace {

using namespace quorin::testing;

namespace fs = std::filesystem;

class DevWatchTest : public ConnectionFixture {
 protected:
  DevWatchTest() : ConnectionFixture(2000) {}
  void SetUp() override {
    ConnectionFixture::SetUp();
    dir_ = srv_->dataDir() + "/dev-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ConnectionFixture::TearDown();
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(DevWatchTest, ReplugUnderTheSamePathServesTheNextClient) {
  std::string link = dir_ + "/usb-Adapter_A1-if00-port0";
  Pty first = Pty::Open();
  fs::create_symlink(first.path, link);
  srv_->MapPorts({link});
  srv_->SetPools({MakePool("Pool1", {"COM1"})});
  {
    Stream c = TelnetClient();
    c.Send("1");
    EXPECT_EQ(first.master.ReadExactly(1), "1");
    // Unplugged: the device and its link go; the session ends.
    first.master.Close();
    first.slave.Close();
    fs::remove(link);
    c.ReadToEnd();
  }
  EXPECT_EQ(srv_->LogLines({"\tERROR\t", "Port device lost"}).size(), 1u);
  // Plugged in again: a new device behind the same link.
  Pty second = Pty::Open();
  fs::create_symlink(second.path, link);
  Stream c = TelnetClient();
  c.Send("2");
  EXPECT_EQ(second.master.ReadExactly(1), "2");
  second.master.Send("ok");
  EXPECT_EQ(c.ReadExactly(2), "ok");
}

TEST_F(DevWatchTest, NewLinksJoinThePortMapOnce) {
  Pty mapped = Pty::Open();
  srv_->MapPorts({mapped.path, "/dev/ttyS7"});  // COM1, COM2
  std::string byId = dir_ + "/serial/by-id";  // made only after the watch starts
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> added;
  DeviceWatch watch;
  ASSERT_TRUE(watch.Start(byId, [&](const std::string& dev, const std::string& com) {
    std::lock_guard lk(mu);
    added.emplace_back(dev, com);
    cv.notify_all();
  }));
  auto awaitAdded = [&](size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, kPatience, [&] { return added.size() >= n; });
    return added.size();
  };

  Pty fresh = Pty::Open();
  fs::create_directories(byId);
  fs::create_symlink(fresh.path, byId + "/usb-New_Adapter-if00-port0");
  ASSERT_EQ(awaitAdded(1), 1u);
  EXPECT_EQ(added[0].first, byId + "/usb-New_Adapter-if00-port0");
  EXPECT_EQ(added[0].second, "COM3");
  EXPECT_EQ(ResolveComPort("COM3"), byId + "/usb-New_Adapter-if00-port0");

  // A link to a device mapped already, and a link to nothing, add nothing; the next
  // real device does, so everything before it has been looked at.
  fs::create_symlink(mapped.path, byId + "/usb-Old_Adapter-if00-port0");
  fs::create_symlink(dir_ + "/missing", byId + "/usb-Gone-if00-port0");
  Pty third = Pty::Open();
  fs::create_symlink(third.path, byId + "/usb-Third-if00-port0");
  ASSERT_EQ(awaitAdded(2), 2u);
  EXPECT_EQ(added[1].second, "COM4");
  EXPECT_EQ(ListComPorts().size(), 4u);
  watch.Stop();
}

TEST(DevWatchLog, ServerWatchLogsTheAddition) {
  Server& srv = Server::Get();
  srv.ClearLog();
  srv.SetPools({MakePool("Pool1", {"COM1"})});
  std::string byId = srv.dataDir() + "/by-id-logged";
  fs::create_directories(byId);
  Pty pty = Pty::Open();
  srv.MapPorts({});
  setenv("QUORIN_SERIAL_BY_ID", byId.c_str(), 1);
  auto watch = StartServerDeviceWatch();
  fs::create_symlink(pty.path, byId + "/usb-Logged-if00");
  EXPECT_EQ(srv.LogLines({"\tCOM1\t", "New serial device " + byId + "/usb-Logged-if00 added as COM1"}).size(), 1u);
  watch.reset();
  unsetenv("QUORIN_SERIAL_BY_ID");
  fs::remove_all(byId);
}

}  // namespace
}  // namespace quorin
