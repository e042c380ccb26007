// The listener and its connection list, with connection objects that only wait.
#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>

#include "tools/harness/connection_harness.h"

namespace quorin {
namespace {

using namespace quorin::testing;

// Holds its client until it is told to end.
class ParkedConnection : public TcpProtocol {
 public:
  explicit ParkedConnection(int fd) : fd_(fd) {}
  ~ParkedConnection() override { close(fd_); }
  void Begin(int32_t id, int64_t) override { id_ = id; }
  int Run(PortAuth*) override {
    Send("ready");
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kPatience, [&] { return reason_ != 0; });
    return 0;
  }
  void EndWithReason(ConnectionEnd reason) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      reason_ = static_cast<int>(reason);
    }
    cv_.notify_all();
    Send("end" + std::to_string(static_cast<int>(reason)));
    shutdown(fd_, SHUT_RDWR);
  }
  int32_t Id() const override { return id_; }
  PublishedConnection Published() const override {
    PublishedConnection p;
    p.id = id_;
    return p;
  }

 private:
  void Send(const std::string& s) { (void)!write(fd_, s.data(), s.size()); }
  int fd_;
  std::atomic<int32_t> id_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int reason_ = 0;
};

// A listener of its own, on the harness's data folder, whose port is the settings' one.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = &Server::Get();
    settings_->SetTcpPort(0);
    Listen([](int fd) { return std::make_shared<ParkedConnection>(fd); });
  }
  void TearDown() override {
    if (listener_) listener_->EndAll(kPatience);
  }
  void Listen(ConnectionFactory factory, int32_t firstId = 1) {
    if (listener_) listener_->EndAll(kPatience);
    listener_ = std::make_unique<Listener>(settings_, std::move(factory), nullptr, firstId);
    ASSERT_EQ(listener_->Start(), 1);
  }
  int port() const { return listener_->ListeningPort(); }
  void LoadTcpPort() { settings_->LoadTcpPort(); }

  std::vector<int32_t> Ids() {
    std::vector<int32_t> ids;
    listener_->Connections().ForEach([&](const TcpProtocol& c) { ids.push_back(c.Id()); });
    return ids;
  }
  // Waits (bounded) until the list holds n connections.
  std::vector<int32_t> AwaitIds(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    auto ids = Ids();
    while (ids.size() != n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      ids = Ids();
    }
    return ids;
  }
  Server* srv_ = nullptr;
  std::shared_ptr<SettingsStore> settings_ = std::make_shared<SettingsStore>();
  std::unique_ptr<Listener> listener_;
};

TEST(ConnectionIdTest, CountsFromOneWrapsAndSkipsZero) {
  struct Case {
    int32_t start;
    std::vector<int32_t> expected;
  };
  const Case cases[] = {
      {1, {1, 2, 3}},
      {INT32_MAX, {INT32_MAX, INT32_MIN, INT32_MIN + 1}},
      {-2, {-2, -1, 1, 2}},
      {0, {1, 2}},  // 0 never names a connection
  };
  for (const auto& k : cases) {
    ConnectionIds ids(k.start);
    std::vector<int32_t> got;
    for (size_t i = 0; i < k.expected.size(); ++i) got.push_back(ids.Next());
    EXPECT_EQ(got, k.expected) << "start " << k.start;
  }
}

TEST_F(ListenerTest, ClientsJoinTheListNewestFirstAndLeaveWhenEnded) {
  Listen([](int fd) { return std::make_shared<ParkedConnection>(fd); }, INT32_MAX);
  std::vector<Stream> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect(port()));
    ASSERT_EQ(clients.back().ReadExactly(5), "ready");
  }
  auto ids = AwaitIds(3);
  EXPECT_EQ(ids, (std::vector<int32_t>{INT32_MIN + 1, INT32_MIN, INT32_MAX}));
  EXPECT_EQ(listener_->Connections().Count(), 3);

  EXPECT_EQ(listener_->EndById(INT32_MIN), 1);
  EXPECT_EQ(clients[1].ReadToEnd(), "end2");
  EXPECT_EQ(AwaitIds(2), (std::vector<int32_t>{INT32_MIN + 1, INT32_MAX}));
  EXPECT_EQ(listener_->EndById(INT32_MIN), 0);
  EXPECT_EQ(listener_->EndById(0), 0);

  for (int32_t id : {INT32_MAX, INT32_MIN + 1}) EXPECT_EQ(listener_->EndById(id), 1);
  EXPECT_TRUE(AwaitIds(0).empty());
}

// Its Run ends as soon as it is told to, and the end request returns only after the
// connection has left the list: the requester then holds it longer than its own thread.
class SlowEndConnection : public TcpProtocol {
 public:
  struct Gone {
    std::mutex mu;
    std::condition_variable cv;
    bool destroyed = false;
    std::thread::id thread;
    Listener* listener = nullptr;  // whose list the end request waits on
  };
  SlowEndConnection(int fd, std::shared_ptr<Gone> gone) : fd_(fd), gone_(std::move(gone)) {}
  ~SlowEndConnection() override {
    close(fd_);
    std::lock_guard<std::mutex> lk(gone_->mu);
    gone_->destroyed = true;
    gone_->thread = std::this_thread::get_id();
    gone_->cv.notify_all();
  }
  void Begin(int32_t id, int64_t) override { id_ = id; }
  int Run(PortAuth*) override {
    (void)!write(fd_, "ready", 5);
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kPatience, [&] { return ended_; });
    return 0;
  }
  void EndWithReason(ConnectionEnd) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (gone_->listener->Connections().Count() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }
  int32_t Id() const override { return id_; }
  PublishedConnection Published() const override { return {}; }

 private:
  int fd_;
  std::shared_ptr<Gone> gone_;
  std::atomic<int32_t> id_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

TEST_F(ListenerTest, EndedConnectionIsDestroyedByItsOwnThread) {
  auto gone = std::make_shared<SlowEndConnection::Gone>();
  Listen([gone](int fd) { return std::make_shared<SlowEndConnection>(fd, gone); });
  gone->listener = listener_.get();
  Stream c = Connect(port());
  ASSERT_EQ(c.ReadExactly(5), "ready");
  auto ids = AwaitIds(1);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(listener_->EndById(ids[0]), 1);
  std::unique_lock<std::mutex> lk(gone->mu);
  ASSERT_TRUE(gone->cv.wait_for(lk, kPatience, [&] { return gone->destroyed; }));
  // Destruction may wait for the client (linger); never on the requester's thread.
  EXPECT_NE(gone->thread, std::this_thread::get_id());
}

TEST_F(ListenerTest, RestartKeepsAcceptedClients) {
  Stream kept = Connect(port());
  ASSERT_EQ(kept.ReadExactly(5), "ready");
  ASSERT_EQ(AwaitIds(1).size(), 1u);

  int oldPort = port();
  listener_->Stop();
  EXPECT_EQ(listener_->ListeningPort(), 0);
  EXPECT_EQ(Connect(oldPort).fd(), -1);  // nobody listens any more
  EXPECT_EQ(listener_->Connections().Count(), 1);

  ASSERT_EQ(listener_->Start(), 1);
  EXPECT_EQ(listener_->Start(), 0);  // already running
  Stream fresh = Connect(port());
  ASSERT_EQ(fresh.ReadExactly(5), "ready");
  auto ids = AwaitIds(2);
  ASSERT_EQ(ids.size(), 2u);
  for (int32_t id : ids) listener_->EndById(id);
  EXPECT_EQ(kept.ReadToEnd(), "end2");
  EXPECT_TRUE(AwaitIds(0).empty());
}

// A settings reload keeps the listening socket when the port stays (so clients arriving
// meanwhile are neither refused nor reset) and moves to a new port when it changed.
TEST_F(ListenerTest, ReloadKeepsTheSocketUnlessThePortChanged) {
  auto usePort = [&](int port) {
    std::ofstream(srv_->dataDir() + "/Server.ini") << "[TCPIP]\r\nIPPortNumber=" << port << "\r\n";
    LoadTcpPort();
  };
  auto freePort = [] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return static_cast<int>(ntohs(a.sin_port));
  };
  auto served = [](int port) {
    Stream c = Connect(port);
    return c.fd() >= 0 && c.ReadExactly(5) == "ready";
  };
  // Port 0 asks the system for any port: a new socket would get another one.
  int first = port();
  Stream waiting = Connect(first);  // arrived just before the reload
  EXPECT_EQ(listener_->Restart(), 1);
  EXPECT_EQ(port(), first);
  EXPECT_EQ(waiting.ReadExactly(5), "ready");
  EXPECT_TRUE(served(first));

  int moved = freePort();
  usePort(moved);
  EXPECT_EQ(listener_->Restart(), 1);
  EXPECT_EQ(port(), moved);
  EXPECT_EQ(Connect(first).fd(), -1);
  EXPECT_TRUE(served(moved));

  usePort(0);
  listener_->Stop();
  EXPECT_EQ(listener_->Restart(), 1);  // a stopped listener starts
  EXPECT_GT(port(), 0);
  EXPECT_TRUE(served(port()));
  for (int32_t id : AwaitIds(4)) listener_->EndById(id);
  EXPECT_TRUE(AwaitIds(0).empty());
}

TEST_F(ListenerTest, PortInUseLeavesNoListener) {
  // Someone else listens on the port the settings name.
  int other = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(other, 1), 0);
  socklen_t len = sizeof a;
  getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
  int busy = ntohs(a.sin6_port);

  listener_->Stop();
  std::ofstream(srv_->dataDir() + "/Server.ini") << "[TCPIP]\r\nIPPortNumber=" << busy << "\r\n";
  LoadTcpPort();
  ::testing::internal::CaptureStderr();
  int started = listener_->Start();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(started, 0);
  EXPECT_EQ(err, "TcpManager instance initialization failed\n");
  EXPECT_EQ(listener_->ListeningPort(), 0);

  close(other);
  // A number beyond the TCP range does not wrap to another port.
  for (int wrapping : {70000, -1}) {
    std::ofstream(srv_->dataDir() + "/Server.ini") << "[TCPIP]\r\nIPPortNumber=" << wrapping << "\r\n";
    LoadTcpPort();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(listener_->Start(), 0) << wrapping;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "TcpManager instance initialization failed\n");
    EXPECT_EQ(listener_->ListeningPort(), 0);
  }
  std::ofstream(srv_->dataDir() + "/Server.ini") << "[TCPIP]\r\nIPPortNumber=0\r\n";
  LoadTcpPort();
  EXPECT_EQ(listener_->Start(), 1);
}

}  // namespace
}  // namespace quorin
