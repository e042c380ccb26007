// Failed-login throttling on whole connections: real listener, pool password, ptys as ports.
#include <gtest/gtest.h>

#include "server/connection/clock.h"
#include "server/throttle/throttle.h"
#include "tools/harness/connection_harness.h"

namespace quorin {
namespace {

using namespace quorin::testing;

// A client from the given loopback address; by default a Telnet client that declines
// the COM-port option.
Stream ClientFrom(const char* source, int port, bool telnet = true) {
  Stream s = Connect(port, source);
  if (!telnet) return s;
  EXPECT_EQ(s.ReadExactly(Offer().size()), Offer());
  s.Send(kWontComPort);
  return s;
}

// One login dialogue with a wrong password; what the client saw up to the end.
Bytes FailOnce(Stream& c) {
  Bytes got = c.ReadUntil("\r\nlogin: ");
  c.Send("user\r\n");
  got += c.ReadUntil("\rPassword: ");
  c.Send("wrong\r\n");
  return got;
}

TEST(ThrottleConnectionTest, BlockedAddressIsRefusedBeforeAPortIsTaken) {
  Server& srv = Server::Get();
  ASSERT_GT(srv.port(), 0);
  ConnectionTimings timings;
  timings.eventWaitMs = 50;
  timings.handshakeMs = 2000;
  srv.SetTimings(timings);
  LoginThrottleSettings limits;
  limits.failLimit = 3;
  Server::Get().settings().SetThrottle(limits);
  srv.ClearLog();
  Pty pty = Pty::Open();
  srv.MapPorts({pty.path});
  PoolRecord pool = MakePool("Pool1", {"COM1"});
  pool.Auth = PoolAuth(3);
  SetField(pool.Psw, "secret");
  srv.SetPools({pool});

  // Three wrong passwords in one dialogue use up the limit of 127.0.0.3.
  {
    Stream c = ClientFrom("127.0.0.3", srv.port());
    for (int i = 0; i < 3; ++i) FailOnce(c);
    c.ReadToEnd();
  }
  EXPECT_EQ(srv.LogLines({"\t127.0.0.3\t", "\tFAIL\t", "blocked after failed logins for 15 minutes"}).size(),
            1u);
  size_t opened = srv.LogLinesNow("\tCOM1\tPool1\tLOGIN\t").size();

  // The fourth try is refused at once, before any negotiation, with the text and
  // notice of a failed login.
  {
    Stream c = ClientFrom("127.0.0.3", srv.port(), false);
    EXPECT_EQ(c.ReadToEnd(), "\r\nLogin failed\r\n" + Notice(3));
  }
  auto refused = srv.LogLines({"\t127.0.0.3\t\tPool1\tFAIL\t", "Address 127.0.0.3 blocked", "minutes left"});
  EXPECT_EQ(refused.size(), 1u);
  EXPECT_EQ(srv.LogLinesNow("\tCOM1\tPool1\tLOGIN\t").size(), opened);  // no port, no dialogue

  // Another address still gets its login dialogue.
  {
    Stream c = ClientFrom("127.0.0.4", srv.port());
    EXPECT_EQ(c.ReadUntil("\r\nlogin: "), "\r\nlogin: ");
    c.Send("user\r\n");
    c.ReadUntil("\rPassword: ");
    c.Send("secret\r\n");
    c.Send("~");
    EXPECT_EQ(pty.master.ReadExactly(1), "~");
  }
  Server::Get().settings().SetThrottle(LoginThrottleSettings{});
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (Server::Get().listener().Connections().Count() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
}

}  // namespace
}  // namespace quorin
