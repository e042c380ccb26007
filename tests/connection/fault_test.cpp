// Sessions that must end although something went wrong: a client gone while its port
// stalls, a device that vanishes, a login that drips, a server that stops.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "server/config/settings.h"
#include "server/serial/comm_driver_linux.h"
#include "server/serial/serial_drive.h"
#include "tests/support/connection_fixture.h"
#include "tests/support/fake_drive.h"

namespace quorin {
namespace {

using namespace quorin::testing;

class FaultTest : public ConnectionFixture {
 protected:
  void SetUp() override {
    ConnectionFixture::SetUp();
    locks_ = srv_->dataDir() + "/locks";
    std::filesystem::create_directories(locks_);
    srv_->UseLockFolder(locks_);
  }
  void TearDown() override {
    ConnectionFixture::TearDown();
    srv_->UseLockFolder("/run/lock");
  }

  void AwaitRelay(Stream& client, Pty& pty) {
    client.Send("~");
    ASSERT_EQ(pty.master.ReadUntil("~").back(), '~');
  }

  size_t LockFiles() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(locks_)) ++n;
    return n;
  }

  std::string locks_;
};

// The device takes nothing (its other side does not read): a client that sent a burst
// and left must not hold the port while each write waits out its stall limit.
TEST_F(FaultTest, ClientGoneWhileThePortStallsEndsTheSession) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "end of stream");
    srv_->ClearLog();
    ptys_.clear();
    UsePorts(1);
    Stream c = TelnetClient();
    AwaitRelay(c, ptys_[0]);
    // Far more than the pty and the driver hold; the socket takes what it can.
    const Bytes chunk(4096, 'x');
    for (int i = 0; i < 64; ++i)
      if (send(c.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT) <= 0) break;
    if (reset) {
      linger lg{1, 0};
      setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    c.Close();
    EXPECT_EQ(srv_->LogLines({"\tCOM1\tPool1\tCLOSE\t"}).size(), 1u);
    // The port is free for the next client.
    Stream next = TelnetClient();
    next.Send("~");
    EXPECT_EQ(ptys_[0].master.ReadUntil("~").back(), '~');
    EXPECT_TRUE(srv_->LogLinesNow("COM Port not available").empty());
    next.Close();
    AwaitNoConnections();
  }
}

// The pty's other side closing stands for a USB device unplugged.
TEST_F(FaultTest, VanishedDeviceEndsTheSessionAndSaysSo) {
  UsePorts(1);
  Stream c = TelnetClient();
  AwaitRelay(c, ptys_[0]);
  std::string device = ptys_[0].path;
  ptys_[0].slave.Close();
  ptys_[0].master.Close();
  EXPECT_EQ(c.ReadToEnd(), Notice(5));
  auto lost = srv_->LogLines({"\tCOM1\tPool1\tERROR\t", "Port device lost: " + device + ": " + std::strerror(EIO)});
  EXPECT_EQ(lost.size(), 1u);
  auto closed = srv_->LogLines({"\tCOM1\tPool1\tCLOSE\t"});
  ASSERT_EQ(closed.size(), 1u);
  std::string log = ReadFile(srv_->logFile());
  EXPECT_LT(log.find("Port device lost"), log.find("\tCLOSE\t"));
  // The failure is explained once: the failed writes toward the lost device add nothing.
  EXPECT_EQ(srv_->LogLinesNow("\tERROR\t").size(), 1u);
  // CLOSE goes out before the port is handed back: the lock file follows shortly.
  AwaitNoConnections();
  EXPECT_EQ(LockFiles(), 0u);
}

TEST_F(FaultTest, LoginThatDripsEndsAtTheDialogueLimit) {
  UsePorts(1, [](PoolRecord& p) {
    p.Auth = PoolAuth(3);
    SetField(p.Psw, "secret");
  });
  ConnectionTimings t = srv_->Timings();
  t.loginTotalMs = 1000;  // each byte comes well within the per-read limit
  srv_->SetTimings(t);
  Stream c = TelnetClient();
  Bytes got = c.ReadUntil("login: ");
  for (int i = 0; i < 150 && got.find("Login timeout") == Bytes::npos; ++i) {
    if (!c.Send("a")) break;
    got += c.ReadAvailable(100);
  }
  EXPECT_NE(got.find("\r\nLogin timeout\r\n"), Bytes::npos) << got.size();
  EXPECT_EQ(srv_->LogLines({"\tLOGIN\t\t\tLogin timeout"}).size(), 1u);
  EXPECT_EQ(srv_->LogLines({"\tCLOSE\t"}).size(), 1u);
}

TEST_F(FaultTest, LoginLineLongerThanItsBufferEndsAtItsLineEnd) {
  UsePorts(1, [](PoolRecord& p) {
    p.Auth = PoolAuth(3);
    SetField(p.Psw, "secret");
  });
  Stream c = TelnetClient();
  c.ReadUntil("login: ");
  c.Send(Bytes(kLoginLineBufferSize + 100, 'u') + "\r\n");
  EXPECT_NE(c.ReadUntil("\rPassword: ").find("\rPassword: "), Bytes::npos);
  c.Send("secret\r\n");
  EXPECT_EQ(c.ReadUntil(Notice(6)).substr(3), Notice(6));  // after IAC DO AUTHENTICATION
  // The name was cut to what a login holds.
  auto ok = srv_->LogLines({"\tLOGIN\t", "\tOK"});
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_NE(ok[0].find("\t" + Bytes(49, 'u') + "\t"), std::string::npos) << ok[0];
}

// Witnesses, at the moment the port is handed back, whether CLOSE is already logged.
class WitnessDrive : public FakeDrive {
 public:
  explicit WitnessDrive(Server& srv) : srv_(srv) {}
  int Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!closed_) closeLoggedFirst = !srv_.LogLinesNow("\tCLOSE\t").empty();
    closed_ = true;
    cv_.notify_all();
    return 1;
  }
  int WaitEvents() override {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 50ms, [&] { return closed_; }) ? 1 : 2;
  }
  bool closeLoggedFirst = false;

 private:
  Server& srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST_F(FaultTest, CloseIsLoggedBeforeThePortIsHandedBack) {
  UsePorts(1);
  auto drive = std::make_shared<WitnessDrive>(*srv_);
  srv_->UseDrives([drive](const std::string&, PortSettings&, uint32_t&, int32_t) { return drive; });
  {
    Stream c = TelnetClient();
    c.Send("~");
    ASSERT_EQ(srv_->LogLines({"\tOPEN\t"}).size(), 1u);
  }
  ASSERT_EQ(srv_->LogLines({"\tCLOSE\t"}).size(), 1u);
  AwaitNoConnections();
  EXPECT_TRUE(drive->closeLoggedFirst);
}

// Round robin: while this client tries the port at the cursor (busy), another client
// moves the shared cursor back to the first port. The free first port must still be tried.
TEST_F(FaultTest, PortSearchCoversEveryPortWhenTheCursorMovesMeanwhile) {
  UsePorts(2, [](PoolRecord& p) { p.RoundRobin = 1; });
  srv_->settings().Pools().Cursor(1)->store(2);
  auto drive = std::make_shared<WitnessDrive>(*srv_);
  srv_->UseDrives([drive, srv = srv_](const std::string& name, PortSettings&, uint32_t&, int32_t) -> SerialDrivePtr {
    if (name == "COM1") return drive;
    srv->settings().Pools().Cursor(1)->store(1);  // the other client's choice
    return nullptr;                // COM2 is busy
  });
  Stream c = TelnetClient();
  EXPECT_EQ(srv_->LogLines({"\tCOM1\tPool1\tOPEN\t"}).size(), 1u);
  EXPECT_TRUE(srv_->LogLinesNow("COM Port not available").empty());
}

// Stopping the server ends every session: CLOSE for each, ports and lock files free,
// even for a client that stopped reading and one whose port stalls.
TEST_F(FaultTest, EndAllConnectionsClosesEverySession) {
  UsePorts(3);
  std::vector<Stream> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(TelnetClient());
  for (int i = 0; i < 3; ++i) clients[i].Send("~");
  for (auto& p : ptys_) ASSERT_EQ(p.master.ReadUntil("~").back(), '~');
  ASSERT_EQ(LockFiles(), 3u);
  const Bytes chunk(4096, 'y');
  fcntl(ptys_[1].master.fd(), F_SETFL, fcntl(ptys_[1].master.fd(), F_GETFL) | O_NONBLOCK);
  for (int i = 0; i < 32; ++i) {
    (void)!send(clients[0].fd(), chunk.data(), chunk.size(), MSG_DONTWAIT);  // port 1 stalls
    (void)!write(ptys_[1].master.fd(), chunk.data(), chunk.size());          // client 2 does not read
  }
  EXPECT_EQ(srv_->listener().EndAll(std::chrono::milliseconds(kPatience)), 0);
  EXPECT_EQ(srv_->listener().Connections().Count(), 0);
  EXPECT_EQ(srv_->LogLinesNow("\tCLOSE\t").size(), 3u);
  EXPECT_EQ(LockFiles(), 0u);
}

}  // namespace
}  // namespace quorin
