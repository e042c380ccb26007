// Relaying clients are served by the relay's event loop: no thread waits for any of
// them, their bytes still go both ways, and every way of ending still closes them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "server/connection/thread_pool.h"
#include "tests/support/connection_fixture.h"

namespace quorin {
namespace {

using namespace quorin::testing;

class RelayLoopTest : public ConnectionFixture {
 protected:
  RelayLoopTest() : ConnectionFixture(2000) {}
  void SetUp() override {
    ConnectionFixture::SetUp();
    srv_->settings().SetTls(TlsSettings{});
  }

  static size_t Busy(ThreadPool& pool) { return pool.Threads() - pool.IdleThreads(); }

  // True once no connection or port thread is busy, within the patience.
  static bool NoThreadBusy() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Busy(ConnectionThreads()) + Busy(PortThreads()) > 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

TEST_F(RelayLoopTest, RelayingClientsHoldNoThreadAndEndEveryWay) {
  constexpr int kClients = 4;
  UsePorts(kClients);
  std::vector<Stream> clients;
  // One after the other, so that client i holds the pool's port i.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(TelnetClient());
    clients.back().Send("~");
    ASSERT_EQ(ptys_[i].master.ReadExactly(1), "~");
  }
  EXPECT_TRUE(NoThreadBusy()) << "connection threads busy " << Busy(ConnectionThreads()) << ", port threads busy "
                              << Busy(PortThreads());

  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kClients; ++i) {
      const std::string text = "c" + std::to_string(i) + "r" + std::to_string(round);
      clients[i].Send(text);
      EXPECT_EQ(ptys_[i].master.ReadExactly(text.size()), text);
      ptys_[i].master.Send("<" + text + ">");
      EXPECT_EQ(clients[i].ReadExactly(text.size() + 2), "<" + text + ">");
    }
  }

  // Ended by the monitor, by the client, by the port's device going away, and all at
  // once as when the server stops.
  int32_t first = 0;
  srv_->listener().Connections().ForEach([&](const TcpProtocol& t) { first = t.Id(); });  // oldest last
  ASSERT_EQ(srv_->listener().EndById(first), 1);
  EXPECT_EQ(clients[0].ReadToEnd(), Notice(5));
  clients[1].Close();
  ptys_[2].slave.Close();
  ptys_[2].master.Close();
  EXPECT_EQ(clients[2].ReadToEnd(), Notice(5));
  ASSERT_EQ(srv_->LogLines({"\tCLOSE\t"}, 3).size(), 3u);
  srv_->listener().EndAll(std::chrono::milliseconds(2000));
  EXPECT_EQ(clients[3].ReadToEnd(), "");
  EXPECT_EQ(srv_->LogLines({"\tCLOSE\t"}, kClients).size(), static_cast<size_t>(kClients));
  EXPECT_EQ(srv_->LogLines({"\tREFUSED\t", "Port reset by request"}).size(), 1u);
  EXPECT_EQ(srv_->LogLines({"\tERROR\t", "Port device lost"}).size(), 1u);
}

}  // namespace
}  // namespace quorin
