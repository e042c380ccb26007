#pragma once
// A gtest fixture on the in-process server: a fresh log and short port rounds for every
// test, ptys mapped as its ports, and no connection of one test left for the next.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/harness/connection_harness.h"

namespace quorin::testing {

class ConnectionFixture : public ::testing::Test {
 protected:
  // handshakeMs: the TLS handshake limit of the test's connections, 0 for the default.
  explicit ConnectionFixture(int handshakeMs = 0) : handshakeMs_(handshakeMs) {}

  void SetUp() override {
    srv_ = &Server::Get();
    ASSERT_GT(srv_->port(), 0);
    ConnectionTimings t;
    t.eventWaitMs = 50;
    if (handshakeMs_ > 0) t.handshakeMs = handshakeMs_;
    srv_->SetTimings(t);
    srv_->ClearLog();
  }
  void TearDown() override {
    // Connections of this test finish before the next test starts.
    EXPECT_TRUE(AwaitNoConnections());
    srv_->UseDrives(nullptr);
  }

  static bool AwaitNoConnections() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Server::Get().listener().Connections().Count() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return Server::Get().listener().Connections().Count() == 0;
  }

  // n ptys mapped as COM1..COMn and one pool "Pool1" holding them.
  void UsePorts(int n, const std::function<void(PoolRecord&)>& edit = nullptr) {
    std::vector<std::string> paths, names;
    for (int i = 0; i < n; ++i) {
      ptys_.push_back(Pty::Open());
      ASSERT_FALSE(ptys_.back().path.empty());
      paths.push_back(ptys_.back().path);
      names.push_back("COM" + std::to_string(i + 1));
    }
    srv_->MapPorts(paths);
    PoolRecord pool = MakePool("Pool1", names);
    if (edit) edit(pool);
    srv_->SetPools({pool});
  }

  // A Telnet client that declines the COM-port option: detection ends at once.
  Stream TelnetClient() {
    Stream c = Connect(srv_->port());
    EXPECT_EQ(c.ReadExactly(Offer().size()), Offer());
    c.Send(kWontComPort);
    return c;
  }

  Server* srv_ = nullptr;
  std::vector<Pty> ptys_;

 private:
  int handshakeMs_;
};

}  // namespace quorin::testing
