// Whole connections on loopback: real listener, real PSProto1, ptys as ports.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "server/connection/clock.h"
#include "server/connection/thread_pool.h"
#include "server/logging/log.h"
#include "server/serial/serial_drive.h"
#include "tests/support/connection_fixture.h"
#include "tests/support/fake_drive.h"

namespace quorin {
namespace {

using namespace quorin::testing;

class ConnectionTest : public ConnectionFixture {
 protected:
  ConnectionTest() : ConnectionFixture(2000) {}
  void SetUp() override {
    ConnectionFixture::SetUp();
    srv_->settings().SetTls(TlsSettings{});
  }

  // Waits until the connection relays: a byte from the client reaches the port.
  void AwaitRelay(Stream& client, Pty& pty) {
    client.Send("~");
    ASSERT_EQ(pty.master.ReadExactly(1), "~");
  }
};

TEST_F(ConnectionTest, RawClientGetsOfferWipeAndItsPort) {
  UsePorts(1);
  Stream c = Connect(srv_->port());
  EXPECT_EQ(c.ReadExactly(18), Offer());
  EXPECT_EQ(c.ReadExactly(48), Wipe());
  c.Send("ATI\r");
  EXPECT_EQ(ptys_[0].master.ReadExactly(4), "ATI\r");
  ptys_[0].master.Send("Modem\r\nOK\r\n");
  EXPECT_EQ(c.ReadExactly(11), "Modem\r\nOK\r\n");
  // Log lines: timestamp, System, IP, Port, Pool, Event, Users, Phone, Comment.
  // An IPv4 client on the dual-stack socket is shown without the mapped prefix.
  EXPECT_EQ(srv_->LogLines({"\t127.0.0.1\t\tPool1\tTELNET\t\t\tnon-Telnet client"}).size(), 1u);
  EXPECT_EQ(srv_->LogLines({"\t127.0.0.1\tCOM1\tPool1\tOPEN\t\t\tCredentials: None"}).size(), 1u);
  c.Close();
  EXPECT_EQ(srv_->LogLines({"\tCLOSE\t"}).size(), 1u);
}

TEST_F(ConnectionTest, TelnetClientAnsweringWontGetsNoWipe) {
  UsePorts(1);
  Stream c = TelnetClient();
  c.Send("hello");
  EXPECT_EQ(ptys_[0].master.ReadExactly(5), "hello");
  ptys_[0].master.Send("X");
  EXPECT_EQ(c.ReadExactly(1), "X");  // the first bytes after the offer are port data
  EXPECT_TRUE(srv_->LogLinesNow("\tTELNET\t").empty());
}

TEST_F(ConnectionTest, ByteTwoFiftyFiveIsEscapedBothWays) {
  UsePorts(1);
  Stream c = TelnetClient();
  AwaitRelay(c, ptys_[0]);
  struct Case {
    bool fromClient;
    Bytes sent;
    Bytes arrives;
  };
  const Case cases[] = {
      {true, B({255, 255}), B({255})},
      {true, B({1, 255, 255, 2}), B({1, 255, 2})},
      {true, B({255, 241}) + "a", "a"},  // IAC NOP vanishes
      {false, B({255}), B({255, 255})},
      {false, B({0, 255, 255, 7}), B({0, 255, 255, 255, 255, 7})},
  };
  for (const auto& k : cases) {
    Stream& from = k.fromClient ? c : ptys_[0].master;
    Stream& to = k.fromClient ? ptys_[0].master : c;
    from.Send(k.sent);
    EXPECT_EQ(to.ReadExactly(k.arrives.size()), k.arrives) << (k.fromClient ? "client->port" : "port->client");
  }
  // A command split across two reads is completed by the second.
  c.Send(B({255}));
  c.Send(B({255, 'z'}));
  EXPECT_EQ(ptys_[0].master.ReadExactly(2), B({255, 'z'}));
}

// Records what the connection writes to the port, one entry per Write, and reports
// the events a test queues.
class ScriptedDrive : public FakeDrive {
 public:
  int SetUpStream(SerialUpStream* up) override {
    std::lock_guard<std::mutex> lk(mu_);
    up_ = up;
    return 1;
  }
  int Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return 1;
  }
  DriveResult Write(uint32_t count, const uint8_t*) override {
    std::lock_guard<std::mutex> lk(mu_);
    writes_.push_back(count);
    cv_.notify_all();
    return {};
  }
  // Like the real driver: events are reported on the serial thread, one round at a time.
  int WaitEvents() override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(waitMs_.load()), [&] { return closed_ || !events_.empty(); });
    if (closed_) return 1;
    if (events_.empty()) return 2;
    Event e = events_.front();
    events_.erase(events_.begin());
    SerialUpStream* up = up_;
    lk.unlock();
    if (e.data.empty()) {
      up->OnModemStatus(e.changed, e.status);
    } else if (!up->OnReceive(static_cast<uint32_t>(e.data.size()), reinterpret_cast<const uint8_t*>(e.data.data()))) {
      return 1;
    }
    return 0;
  }
  uint32_t GetModemStatus() override {
    std::lock_guard<std::mutex> lk(mu_);
    return status_;
  }
  void SetWaitTimeout(uint32_t ms) override { waitMs_.store(ms); }

  // The modem lines as the port reports them, now and after a change.
  void SetModemStatus(uint32_t status) {
    std::lock_guard<std::mutex> lk(mu_);
    status_ = status;
  }
  void RaiseModemChange(uint32_t changed, uint32_t status) {
    std::lock_guard<std::mutex> lk(mu_);
    status_ = status;
    events_.push_back({changed, status, {}});
    cv_.notify_all();
  }
  // Bytes from the device, delivered after the changes raised before them.
  void Receive(const std::string& data) {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back({0, 0, data});
    cv_.notify_all();
  }

  // Waits (bounded) until n writes were made; returns them.
  std::vector<uint32_t> AwaitWrites(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kPatience, [&] { return writes_.size() >= n; });
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  struct Event {
    uint32_t changed;
    uint32_t status;
    std::string data;
  };
  std::vector<uint32_t> writes_;
  std::vector<Event> events_;
  SerialUpStream* up_ = nullptr;
  uint32_t status_ = 0;
  bool closed_ = false;
  std::atomic<uint32_t> waitMs_{50};
};

Bytes ModemState(int value) { return B({255, 250, 44, 107, value, 255, 240}); }

// Modem line changes reach a client that agreed to COM-port control as NOTIFY-MODEMSTATE.
struct ModemCase {
  const char* name;
  bool agrees;      // the client answers WILL 44
  bool noDialIn;    // the pool refuses incoming calls
  uint32_t changed, status;
  Bytes expected;   // what reaches the client before the marker byte
};

class ModemLinesTest : public ConnectionTest, public ::testing::WithParamInterface<ModemCase> {};

TEST_P(ModemLinesTest, ChangesReachTheClient) {
  const ModemCase& k = GetParam();
  UsePorts(1, [&](PoolRecord& p) { p.NoDialIn = k.noDialIn; });
  auto drive = std::make_shared<ScriptedDrive>();
  drive->SetModemStatus(kMsCtsOn | kMsDsrOn | kMsRlsdOn);
  srv_->UseDrives([drive](const std::string&, PortSettings&, uint32_t&, int32_t) { return drive; });
  Stream c = Connect(srv_->port());
  ASSERT_EQ(c.ReadExactly(Offer().size()), Offer());
  c.Send(k.agrees ? B({255, 251, 44}) : kWontComPort);
  // The starting state: CTS, DSR and carrier on, each with its change bit.
  if (k.agrees) {
    EXPECT_EQ(c.ReadExactly(7), ModemState(0xBB));
  }
  drive->RaiseModemChange(k.changed, k.status);
  drive->Receive("!");
  EXPECT_EQ(c.ReadUntil("!"), k.expected + "!");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ModemLinesTest,
    ::testing::Values(
        ModemCase{"CtsDrops", true, false, kEvCts, kMsDsrOn | kMsRlsdOn, ModemState(0x01)},
        ModemCase{"DsrDrops", true, false, kEvDsr, kMsCtsOn | kMsRlsdOn, ModemState(0x02)},
        ModemCase{"CarrierDrops", true, false, kEvRlsd, kMsCtsOn | kMsDsrOn, ModemState(0x08)},
        ModemCase{"Ring", true, false, kEvRing, kMsCtsOn | kMsDsrOn | kMsRingOn, ModemState(0x40)},
        ModemCase{"RingWithNoDialIn", true, true, kEvRing, kMsCtsOn | kMsDsrOn | kMsRingOn, ""},
        ModemCase{"ClientWithoutTheOption", false, false, kEvCts, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, CarrierLossFinishesTheDialRecord) {
  UsePorts(1);
  auto drive = std::make_shared<ScriptedDrive>();
  drive->SetModemStatus(kMsCtsOn | kMsDsrOn | kMsRlsdOn);
  srv_->UseDrives([drive](const std::string&, PortSettings&, uint32_t&, int32_t) { return drive; });
  const std::string dialed = srv_->dataDir() + "/logs/Dialed.log";
  std::filesystem::remove(dialed);
  Stream c = Connect(srv_->port());
  ASSERT_EQ(c.ReadExactly(Offer().size()), Offer());
  c.Send(B({255, 251, 44}));
  ASSERT_EQ(c.ReadExactly(7), ModemState(0xBB));
  c.Send("ATD5551234\r");
  ASSERT_EQ(drive->AwaitWrites(1).size(), 1u);
  // The dial as the modem command watch records it, keyed by the port's driver.
  StartDialRecord(drive.get(), "Pool1", " ", "localhost", "127.0.0.1", "5551234", "COM1");
  drive->Receive("CONNECT\r\n");
  ASSERT_EQ(c.ReadUntil("CONNECT\r\n"), "CONNECT\r\n");
  drive->RaiseModemChange(kEvRlsd, kMsCtsOn | kMsDsrOn);
  EXPECT_EQ(c.ReadExactly(7), ModemState(0x08));
  // Bytes to the port, then from it: the counts of the call.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::string text;
  while ((text = ReadFile(dialed)).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_NE(text.find("\t5551234\t \tlocalhost\t127.0.0.1\tCOM1\tPool1\t11\t9\r\r\n"), std::string::npos) << text;
}

TEST_F(ConnectionTest, ClientBurstIsReadInPiecesOf512) {
  UsePorts(1);
  auto drive = std::make_shared<ScriptedDrive>();
  srv_->UseDrives([drive](const std::string&, PortSettings&, uint32_t&, int32_t) { return drive; });
  Stream c = TelnetClient();
  c.Send("~");
  ASSERT_EQ(drive->AwaitWrites(1), std::vector<uint32_t>{1});
  c.Send(Bytes(600, 'a'));
  EXPECT_EQ(drive->AwaitWrites(3), (std::vector<uint32_t>{1, 512, 88}));
}

TEST_F(ConnectionTest, AllPortsBusyIsRefused) {
  UsePorts(1);
  // Another holder of the device makes the port busy.
  int holder = open(ptys_[0].path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  Stream c = TelnetClient();
  EXPECT_EQ(c.ReadToEnd(), "Quorin Server reports COM Port not available\r\n" + Notice(0));
  close(holder);
  EXPECT_EQ(srv_->LogLines({"\tFAIL\t", "COM Port not available"}).size(), 1u);
  EXPECT_TRUE(srv_->LogLinesNow("\tCLOSE\t").empty());
  EXPECT_TRUE(srv_->LogLinesNow("\tERROR\t").empty());  // a busy port is no fault
}

TEST_F(ConnectionTest, PortsThatCannotOpenAreExplainedOncePerConnection) {
  const std::string missing = srv_->dataDir() + "/no-such-tty";
  srv_->MapPorts({missing + "1", missing + "2"});
  srv_->SetPools({MakePool("Pool1", {"COM1", "COM2"})});
  Stream c = TelnetClient();
  EXPECT_EQ(c.ReadToEnd(), "Quorin Server reports COM Port not available\r\n" + Notice(0));
  EXPECT_EQ(srv_->LogLines({"\tFAIL\t", "COM Port not available"}).size(), 1u);
  const auto errors = srv_->LogLinesNow("\tERROR\t");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Port COM1 cannot be opened: " + std::string(std::strerror(ENOENT))),
            std::string::npos)
      << errors[0];
}

TEST_F(ConnectionTest, DisallowedHourIsRefused) {
  UsePorts(1, [](PoolRecord& p) {
    for (auto& day : p.Sh) day = 0;
  });
  Stream c = TelnetClient();
  Bytes text = "Quorin Server refused connection: Disallowed hour\r\n";
  text.push_back('\0');
  EXPECT_EQ(c.ReadToEnd(), text + Notice(11));
  EXPECT_EQ(srv_->LogLines({"\tFAIL\t", "Disallowed hour!"}).size(), 1u);
  EXPECT_TRUE(srv_->LogLinesNow("\tCLOSE\t").empty());
  EXPECT_TRUE(srv_->LogLinesNow("\tOPEN\t").empty());
}

TEST_F(ConnectionTest, ThreeWrongPoolPasswordsEndTheConnection) {
  UsePorts(1, [](PoolRecord& p) {
    p.Auth = PoolAuth(3);
    SetField(p.Psw, "secret");
  });
  Stream c = TelnetClient();
  Bytes got, want;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    got += c.ReadUntil("\r\nlogin: ");
    want += "\r\nlogin: ";
    c.Send("user\r\n");
    got += c.ReadUntil("\rPassword: ");
    want += "user\r\n\rPassword: ";  // the login is echoed, the password is not
    c.Send("wrong\r\n");
    Bytes verdict = attempt < 3 ? "\r\nInvalid credentials\r\n" : "\r\nLogin failed\r\n";
    got += c.ReadUntil(verdict + Notice(3));
    want += verdict + Notice(3);
  }
  got += c.ReadToEnd();
  want += Notice(3);
  EXPECT_EQ(got, want);
  auto login = srv_->LogLines({"\tLOGIN\tuser\t\tInvalid Credentials"});
  EXPECT_EQ(login.size(), 1u);
  EXPECT_EQ(srv_->LogLines({"\tCLOSE\t"}).size(), 1u);
}

TEST_F(ConnectionTest, PoolPasswordAdmitsAndTypedAheadTextReachesThePort) {
  UsePorts(1, [](PoolRecord& p) {
    p.Auth = PoolAuth(3);
    SetField(p.Psw, "secret");
  });
  Stream c = TelnetClient();
  c.ReadUntil("\r\nlogin: ");
  c.Send("user\r\n");
  c.ReadUntil("\rPassword: ");
  c.Send("secret\r\nATZ\r");
  // A Telnet client is asked for AUTHENTICATION, then told the login passed.
  EXPECT_EQ(c.ReadExactly(3 + 10), B({255, 253, 37}) + Notice(6));
  EXPECT_EQ(ptys_[0].master.ReadExactly(4), "ATZ\r");
  EXPECT_EQ(srv_->LogLines({"\tLOGIN\tuser\t\tOK"}).size(), 1u);
  for (const auto& line : srv_->LogLinesNow("secret")) ADD_FAILURE() << "password logged: " << line;
}

// Connections run on pooled threads: the next client a thread serves starts from
// nothing of the one before (login, echo of the login name, text typed ahead).
TEST_F(ConnectionTest, APooledThreadCarriesNothingToItsNextClient) {
  UsePorts(1, [](PoolRecord& p) {
    p.Auth = PoolAuth(3);
    SetField(p.Psw, "secret");
  });
  {
    Stream a = TelnetClient();
    a.ReadUntil("\r\nlogin: ");
    a.Send("us");
    EXPECT_EQ(a.ReadExactly(2), "us");  // echoed: the dialogue is in its login name
  }
  ASSERT_EQ(srv_->LogLines({"\tCLOSE\t"}).size(), 1u);
  ASSERT_TRUE(AwaitNoConnections());
  ThreadPool& pool = ConnectionThreads();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (pool.IdleThreads() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(pool.IdleThreads(), 1u);
  const size_t threads = pool.Threads();

  Stream b = TelnetClient();
  EXPECT_EQ(b.ReadUntil("\r\nlogin: "), "\r\nlogin: ");
  b.Send("user\r\n");
  EXPECT_EQ(b.ReadUntil("\rPassword: "), "user\r\n\rPassword: ");
  b.Send("secret\r\n");
  EXPECT_EQ(b.ReadExactly(3 + 10), B({255, 253, 37}) + Notice(6));
  EXPECT_LE(pool.Threads(), threads);  // no thread was started for it
  b.Send("ATZ\r");
  EXPECT_EQ(ptys_[0].master.ReadExactly(4), "ATZ\r");  // "us" went nowhere
  ptys_[0].master.Send("OK");
  EXPECT_EQ(b.ReadExactly(2), "OK");
  EXPECT_EQ(b.ReadAvailable(100), "");  // nothing echoed once logged in
  EXPECT_EQ(srv_->LogLines({"\tLOGIN\tuser\t\tOK"}).size(), 1u);
  EXPECT_TRUE(srv_->LogLinesNow("\tLOGIN\tus\t").empty());
}

TEST_F(ConnectionTest, SilentClientAtLoginTimesOut) {
  UsePorts(1, [](PoolRecord& p) { p.Auth = PoolAuth(3); });
  ConnectionTimings t = srv_->Timings();
  t.loginReadMs = 300;
  srv_->SetTimings(t);
  Stream c = TelnetClient();
  Bytes all = c.ReadToEnd();
  EXPECT_EQ(all, "\r\nlogin: \r\nLogin timeout\r\n");
  EXPECT_EQ(srv_->LogLines({"\tLOGIN\t\t\tLogin timeout"}).size(), 1u);
  EXPECT_EQ(srv_->LogLines({"\tCLOSE\t"}).size(), 1u);
}

struct WatchCase {
  const char* name;
  int idle;
  bool blockNextHour;
  int64_t advance;  // 100 ns units
  const char* comment;
  uint32_t notice;
};

void PrintTo(const WatchCase& k, std::ostream* os) { *os << k.name; }

class PortWatchTest : public ConnectionTest, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(PortWatchTest, EndsTheConnection) {
  const WatchCase& k = GetParam();
  int nextHour = (srv_->Clock().LocalNow().tm_hour + 1) % 24;
  UsePorts(1, [&](PoolRecord& p) {
    p.Idle = k.idle;
    if (k.blockNextHour)
      for (auto& day : p.Sh) day = 0xFFFFFF & ~(1 << nextHour);
  });
  Stream c = TelnetClient();
  AwaitRelay(c, ptys_[0]);
  srv_->Clock().Advance(k.advance);
  Bytes rest = c.ReadToEnd();
  srv_->Clock().Advance(-k.advance);
  EXPECT_EQ(rest, Notice(k.notice));
  EXPECT_EQ(srv_->LogLines({"\tREFUSED\t", k.comment}).size(), 1u);
  EXPECT_EQ(srv_->LogLines({"\tCLOSE\t"}).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PortWatchTest,
    ::testing::Values(WatchCase{"IdleMinutePassed", 1, false, 61 * 10000000LL, "Idle timeout", 4},
                      WatchCase{"HourEnds", 0, true, 3600 * 10000000LL, "Disallowed hour", 11}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, IdleZeroNeverEnds) {
  UsePorts(1);
  Stream c = TelnetClient();
  AwaitRelay(c, ptys_[0]);
  const int64_t day = 86400 * 10000000LL;
  srv_->Clock().Advance(day);
  std::this_thread::sleep_for(200ms);  // several event rounds
  c.Send("still");
  Bytes got = ptys_[0].master.ReadExactly(5);
  srv_->Clock().Advance(-day);
  EXPECT_EQ(got, "still");
  EXPECT_TRUE(srv_->LogLinesNow("\tREFUSED\t").empty());
}

struct RoundRobinCase {
  const char* name;
  int roundRobin;
  std::vector<std::string> expected;
};

void PrintTo(const RoundRobinCase& k, std::ostream* os) { *os << k.name; }

class RoundRobinTest : public ConnectionTest, public ::testing::WithParamInterface<RoundRobinCase> {};

TEST_P(RoundRobinTest, PortsInTurn) {
  const auto& k = GetParam();
  UsePorts(3, [&](PoolRecord& p) { p.RoundRobin = k.roundRobin; });
  std::vector<std::string> got;
  for (size_t i = 0; i < k.expected.size(); ++i) {
    {
      Stream c = TelnetClient();
      auto opens = srv_->LogLines({"\tOPEN\t"}, i + 1);
      ASSERT_EQ(opens.size(), i + 1);
      // timestamp, System, IP, Port, ...
      std::istringstream f(opens.back());
      std::string field;
      for (int n = 0; n < 4; ++n) std::getline(f, field, '\t');
      got.push_back(field);
    }
    ASSERT_EQ(srv_->LogLines({"\tCLOSE\t"}, i + 1).size(), i + 1);
    // CLOSE is written before the port is handed back; the port is free once the
    // connection has left the list.
    ASSERT_TRUE(AwaitNoConnections());
  }
  EXPECT_EQ(got, k.expected);
}

INSTANTIATE_TEST_SUITE_P(Pools, RoundRobinTest,
                         ::testing::Values(RoundRobinCase{"Off", 0, {"COM1", "COM1", "COM1"}},
                                           RoundRobinCase{"On", 1, {"COM1", "COM2", "COM3", "COM1"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, TwoClientsAtOnceGetDifferentPortsAndIdentifiers) {
  UsePorts(2);
  Stream a = Connect(srv_->port());
  Stream b = Connect(srv_->port());
  for (Stream* s : {&a, &b}) {
    EXPECT_EQ(s->ReadExactly(18), Offer());
    s->Send(kWontComPort);
  }
  ASSERT_EQ(srv_->LogLines({"\tOPEN\t"}, 2).size(), 2u);
  a.Send("A");
  b.Send("B");
  Bytes first = ptys_[0].master.ReadExactly(1), second = ptys_[1].master.ReadExactly(1);
  EXPECT_EQ(first + second == "AB" || first + second == "BA", true) << first << second;
  std::vector<PublishedConnection> list;
  srv_->listener().Connections().ForEach([&](const TcpProtocol& c) { list.push_back(c.Published()); });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0].id, list[1].id);
  EXPECT_NE(list[0].port, list[1].port);
  for (const auto& p : list) {
    EXPECT_EQ(p.pool, "Pool1");
    EXPECT_EQ(p.address, "127.0.0.1");
    EXPECT_EQ(p.user, " ");
  }
}

TEST_F(ConnectionTest, MonitorRequestEndsTheConnection) {
  UsePorts(1);
  Stream c = TelnetClient();
  AwaitRelay(c, ptys_[0]);
  int32_t id = 0;
  srv_->listener().Connections().ForEach([&](const TcpProtocol& t) { id = t.Id(); });
  ASSERT_NE(id, 0);
  EXPECT_EQ(srv_->listener().EndById(id), 1);
  EXPECT_EQ(c.ReadToEnd(), Notice(5));
  EXPECT_EQ(srv_->LogLines({"\tREFUSED\t", "Port reset by request"}).size(), 1u);
  EXPECT_EQ(srv_->LogLines({"\tCLOSE\t"}).size(), 1u);
  ASSERT_TRUE(AwaitNoConnections());
  EXPECT_EQ(srv_->listener().EndById(id), 0);  // gone from the list
}

// A client that stops reading while the port sends: the port thread blocks writing to
// it under the send lock. The monitor's end request must still come back and end it.
TEST_F(ConnectionTest, MonitorRequestEndsAClientThatStoppedReading) {
  UsePorts(1);
  ConnectionTimings t = srv_->Timings();
  t.endNoticeMs = 200;
  srv_->SetTimings(t);
  auto drive = std::make_shared<ScriptedDrive>();
  srv_->UseDrives([drive](const std::string&, PortSettings&, uint32_t&, int32_t) { return drive; });
  // A small receive window so that the server's buffers fill quickly.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(srv_->port()));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Stream c(fd);
  ASSERT_EQ(c.ReadExactly(Offer().size()), Offer());
  c.Send(kWontComPort);
  c.Send("~");
  ASSERT_EQ(drive->AwaitWrites(1).size(), 1u);
  // Far more than every buffer on the way holds; the client reads none of it.
  drive->Receive(Bytes(16 << 20, 'x'));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1);
  int32_t id = 0;
  srv_->listener().Connections().ForEach([&](const TcpProtocol& conn) { id = conn.Id(); });
  ASSERT_NE(id, 0);
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread monitor([id, done, srv = srv_] {
    srv->listener().EndById(id);
    std::lock_guard<std::mutex> lk(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  bool returned;
  {
    std::unique_lock<std::mutex> lk(done->mu);
    returned = done->cv.wait_for(lk, kPatience, [&] { return done->done; });
  }
  EXPECT_TRUE(returned) << "end request still waiting for the client";
  c.Close();  // frees everything should the request still wait
  monitor.join();
  EXPECT_EQ(srv_->LogLines({"\tREFUSED\t", "Port reset by request"}).size(), 1u);
  EXPECT_EQ(srv_->LogLines({"\tCLOSE\t"}).size(), 1u);
}

Bytes PoolRequest(int com, const std::string& name) {
  Bytes b = B({255, 250, 44, 248, com});
  Bytes field = name;
  field.resize(30, '\0');
  return b + field + B({255, 240});
}

Bytes PoolAnswer(int result) { return B({255, 250, 44, 248, result, 0, 0, 0, 255, 240}); }

struct PoolRequestCase {
  const char* name;
  int com;
  std::string pool;
  Bytes answer;
  Bytes refusal;       // what follows the answer when no port is given
  const char* opened;  // "Port\tPool" of the OPEN event, or nullptr
  bool again = false;  // a second request once the port is open
};

void PrintTo(const PoolRequestCase& k, std::ostream* os) { *os << k.name; }

class PoolRequestTest : public ConnectionTest, public ::testing::WithParamInterface<PoolRequestCase> {};

TEST_P(PoolRequestTest, ChoosesPoolOrPort) {
  const auto& k = GetParam();
  // COM1 in "Pool1", COM2 in "Second".
  ptys_.push_back(Pty::Open());
  ptys_.push_back(Pty::Open());
  srv_->MapPorts({ptys_[0].path, ptys_[1].path});
  srv_->SetPools({MakePool("Pool1", {"COM1"}), MakePool("Second", {"COM2"})});
  Stream c = Connect(srv_->port());
  ASSERT_EQ(c.ReadExactly(18), Offer());
  c.Send(B({255, 251, 44}) + PoolRequest(k.com, k.pool));  // WILL COM-PORT-OPTION and the request
  EXPECT_EQ(c.ReadExactly(k.answer.size()), k.answer);
  if (k.again) {
    c.Send(PoolRequest(0, "Nowhere"));  // the open port stays; the answer says so
    const Bytes got = c.ReadUntil(PoolAnswer(1));  // after the modem line report
    EXPECT_TRUE(got.ends_with(PoolAnswer(1)));
  }
  if (k.opened) {
    EXPECT_EQ(srv_->LogLines({std::string("\t") + k.opened + "\tOPEN\t"}).size(), 1u);
  } else {
    EXPECT_EQ(c.ReadToEnd(), k.refusal);
    EXPECT_TRUE(srv_->LogLinesNow("\tOPEN\t").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PoolRequestTest,
    ::testing::Values(
        PoolRequestCase{"ByName", 0, "Second", PoolAnswer(1), "", "COM2\tSecond"},
        PoolRequestCase{"ByPortNumber", 2, "", PoolAnswer(1), "", "COM2\tSecond"},
        PoolRequestCase{"EmptyTakesPool1", 0, "", PoolAnswer(1), "", "COM1\tPool1"},
        PoolRequestCase{"AgainWithPortOpen", 0, "Second", PoolAnswer(1), "", "COM2\tSecond", true},
        PoolRequestCase{"UnknownPort", 7, "", PoolAnswer(0),
                        "Quorin Server reports COM Port not available\r\n" + Notice(0), nullptr},
        PoolRequestCase{"UnknownPool", 0, "Nowhere", PoolAnswer(2),
                        "Quorin Server reports Invalid pool name\r\n" + Notice(3), nullptr},
        PoolRequestCase{"PortOutsideThePool", 1, "Second", PoolAnswer(0),
                        "Quorin Server reports COM Port not available\r\n" + Notice(0), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, UnterminatedSubnegotiationDoesNotStallTheConnection) {
  UsePorts(1);
  Stream c = TelnetClient();
  AwaitRelay(c, ptys_[0]);
  // IAC SB with 70000 bytes and no IAC SE fills the input buffer past its mark.
  c.Send(B({255, 250, 24}) + Bytes(70000, 'j'));
  c.Send(B({255, 240}) + "after");
  EXPECT_EQ(ptys_[0].master.ReadExactly(5), "after");
  EXPECT_EQ(srv_->LogLines({"\tWARNING\t", "Incoming TCP buffer is almost full"}).size(), 1u);
}

struct DefFlowCase {
  const char* name;
  int defFlow;
  bool comPortClient;  // the client took COM-port control: the driver's opening settings stand
  bool hardware;       // CRTSCTS on the device
  bool software;       // IXON and IXOFF on the device
};

void PrintTo(const DefFlowCase& k, std::ostream* os) { *os << k.name; }

class DefFlowTest : public ConnectionTest, public ::testing::WithParamInterface<DefFlowCase> {};

TEST_P(DefFlowTest, OpenedPortGetsThePoolsFlowControl) {
  const auto& k = GetParam();
  UsePorts(1, [&](PoolRecord& p) { p.DefFlow = k.defFlow; });
  Stream c = Connect(srv_->port());
  ASSERT_EQ(c.ReadExactly(18), Offer());
  c.Send(B({255, k.comPortClient ? 251 : 252, 44}));
  AwaitRelay(c, ptys_[0]);
  termios t{};
  ASSERT_EQ(tcgetattr(ptys_[0].slave.fd(), &t), 0);
  EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, k.hardware);
  EXPECT_EQ((t.c_iflag & IXON) != 0, k.software);
  EXPECT_EQ((t.c_iflag & IXOFF) != 0, k.software);
}

INSTANTIATE_TEST_SUITE_P(Pools, DefFlowTest,
                         ::testing::Values(DefFlowCase{"Hardware", 0, false, true, false},
                                           DefFlowCase{"Software", 1, false, false, true},
                                           DefFlowCase{"None", 2, false, false, false},
                                           DefFlowCase{"UnknownMeansHardware", 7, false, true, false},
                                           DefFlowCase{"ClientControlsThePort", 1, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pool request opens its port before the commands read with it are acted on:
// a WONT COM-PORT-OPTION right behind the request finds the port open under the
// client's control (the pool's software flow is not applied), as it arrived.
TEST_F(ConnectionTest, PoolRequestOpensItsPortBeforeTheCommandsBehindIt) {
  UsePorts(1, [&](PoolRecord& p) { p.DefFlow = 1; });
  Stream c = Connect(srv_->port());
  ASSERT_EQ(c.ReadExactly(18), Offer());
  c.Send(PoolRequest(0, "") + B({255, 252, 44}) + "~");
  EXPECT_EQ(c.ReadExactly(10), PoolAnswer(1));
  ASSERT_EQ(ptys_[0].master.ReadExactly(1), "~");
  termios t{};
  ASSERT_EQ(tcgetattr(ptys_[0].slave.fd(), &t), 0);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
}

struct TlsRefusalCase {
  const char* name;
  std::string certificate;
  Bytes text;
  const char* comment;
};

void PrintTo(const TlsRefusalCase& k, std::ostream* os) { *os << k.name; }

class TlsRefusalTest : public ConnectionTest, public ::testing::WithParamInterface<TlsRefusalCase> {};

TEST_P(TlsRefusalTest, PlainTextAnswer) {
  const auto& k = GetParam();
  UsePorts(1);
  TlsSettings s;
  s.useSsl = 1;
  s.method = 2;
  s.certificateFile = k.certificate;
  s.certificatePassword = kDefaultCertificatePassword;
  srv_->settings().SetTls(s);
  Stream c = Connect(srv_->port());
  c.Send("hello, no TLS here\r\n");
  EXPECT_EQ(c.ReadToEnd(), k.text);
  EXPECT_EQ(srv_->LogLines({"\tFAIL\t", k.comment}).size(), 1u);
  EXPECT_TRUE(srv_->LogLinesNow("\tOPEN\t").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Tls, TlsRefusalTest,
    ::testing::Values(TlsRefusalCase{"PlainClient", QUORIN_SAMPLE_PEM, "\r\nServer Requires SSL\\TLS Encryption\r\n",
                                     "Client refused encryption"},
                      TlsRefusalCase{"MissingCertificate", "/nonexistent/cert.pem",
                                     "\r\nQuorin Server has an invalid SSL certificate/password...\r\n",
                                     "Invalid SSL Certificate/password"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorin
