// The monitor's board client: draining, the silence counter and quiet flag, the
// control codes, and the bounded waits of the two requests.
#include "monitor/board-client/board_client.h"

#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/monitor/fakes.h"

namespace quorin {
namespace {

using namespace quorin::monitor;
using namespace quorin::testing;

class Recorder : public BoardListener {
 public:
  std::vector<std::string> comments;
  std::vector<size_t> tables;
  int exits = 0;
  bool log = true;
  void OnEvent(const EventFields& e) override { comments.push_back(e.f[7]); }
  void OnConnections(const std::vector<Connection>& t) override { tables.push_back(t.size()); }
  void OnDialed(const std::array<std::string, 10>&) override {}
  void OnExitRequested() override { ++exits; }
  bool LogEnabled() const override { return log; }
  void OnServerStatus(ServerStatus s) override { statuses.push_back(s); }
  std::vector<ServerStatus> statuses;
};

struct Fixture {
  TestBoard board;
  Recorder rec;
  BoardClient client{board.Reader(), rec};
  void post(std::initializer_list<std::vector<uint8_t>> messages) {
    for (const auto& m : messages) board.Post(m);
  }
  void polls(int n) {
    for (int i = 0; i < n; ++i) client.Poll();
  }
};

TEST(BoardClient, DrainsEverythingPublishedSinceTheLastPoll) {
  Fixture f;
  EXPECT_FALSE(f.client.Poll());
  f.post({event("one"), connections(2, 2), state(0), event("two")});
  EXPECT_TRUE(f.client.Poll());
  EXPECT_EQ(f.rec.comments, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(f.client.Connections().size(), 2u);
  EXPECT_EQ(f.client.Connections()[1].id, 101);
  EXPECT_EQ(f.client.Connections()[1].system, std::string(64, 'h'));
  EXPECT_FALSE(f.client.Poll());
}

TEST(BoardClient, ConnectionCountsAreCutToWhatTheMessageHolds) {
  struct Case {
    int32_t count, records;
    size_t expected;
  } cases[] = {{3, 3, 3}, {-5, 0, 0}, {10, 2, 2}, {5000, 4100, 4096}};
  for (const Case& c : cases) {
    board::Message m;
    m.bytes = connections(c.count, c.records);
    std::vector<Connection> out;
    EXPECT_TRUE(ParseConnections(m, out));
    EXPECT_EQ(out.size(), c.expected) << c.count;
  }
}

TEST(BoardClient, ServerRestartIsFollowedWithoutReplay) {
  Fixture f;
  f.post({event("a"), event("b"), event("c")});
  f.client.Poll();
  f.board.Restart();
  f.post({event("first of the new server")});
  f.client.Poll();  // finds the count below its position and follows it
  f.post({event("after")});
  f.client.Poll();
  // Nothing of the old board comes twice; the new server is read from its first message.
  EXPECT_EQ(f.rec.comments,
            (std::vector<std::string>{"a", "b", "c", "first of the new server", "after"}));
}

TEST(BoardClient, NoBoardIsSilence) {
  Recorder rec;
  BoardClient client(nullptr, rec);
  EXPECT_FALSE(client.Poll());
}

TEST(BoardClient, ThirtySecondsOfSilenceGiveOneLine) {
  Fixture f;
  // The server posts nothing.
  f.polls(kSilentPolls - 1);
  EXPECT_TRUE(f.rec.comments.empty());
  f.polls(1);
  EXPECT_EQ(f.rec.comments, (std::vector<std::string>{kCannotConnect}));
  EXPECT_TRUE(f.client.Quiet());
  f.polls(3 * kSilentPolls);
  EXPECT_EQ(f.rec.comments.size(), 1u);
  // The server comes back: its heartbeat pair clears the flag and resets the counter.
  f.post({connections(1, 1), state(0)});
  f.client.Poll();
  EXPECT_FALSE(f.client.Quiet());
  EXPECT_EQ(f.client.Silence(), 0);
  EXPECT_EQ(f.client.Connections().size(), 1u);
}

TEST(BoardClient, StopAndStartCodesSuppressTheLine) {
  Fixture f;
  f.post({state(1)});  // the server is stopping
  f.client.Poll();
  EXPECT_TRUE(f.client.Quiet());
  f.polls(2 * kSilentPolls);
  EXPECT_TRUE(f.rec.comments.empty());
  f.post({state(2), state(0)});  // started again
  f.client.Poll();
  EXPECT_FALSE(f.client.Quiet());
  EXPECT_EQ(f.client.Silence(), 0);
}

TEST(BoardClient, LogOffKeepsConnectionsAndCodeFourExits) {
  Fixture f;
  f.rec.log = false;
  f.post({event("hidden"), connections(1, 1), state(4)});
  f.client.Poll();
  EXPECT_TRUE(f.rec.comments.empty());
  EXPECT_EQ(f.rec.tables, (std::vector<size_t>{1}));
  EXPECT_EQ(f.rec.exits, 1);
  EXPECT_TRUE(f.client.Quiet());
  f.polls(2 * kSilentPolls);
  EXPECT_TRUE(f.rec.comments.empty());
}

TEST(BoardClient, ServerStatusFollowsTheBoard) {
  using S = ServerStatus;
  Fixture f;
  f.client.Poll();
  EXPECT_EQ(f.client.Status(), S::kUnknown);  // nothing said yet
  f.post({connections(0, 0), state(0)});
  f.client.Poll();
  EXPECT_EQ(f.client.Status(), S::kRunning);
  f.post({state(1)});  // stopping
  f.client.Poll();
  EXPECT_EQ(f.client.Status(), S::kStopped);
  f.polls(kStatePolls * 2);
  EXPECT_EQ(f.client.Status(), S::kStopped);  // a stopped server stays stopped
  f.post({state(2), connections(0, 0)});
  f.client.Poll();
  EXPECT_EQ(f.client.Status(), S::kRunning);
  f.polls(kStatePolls - 1);
  EXPECT_EQ(f.client.Status(), S::kRunning);
  f.client.Poll();  // the heartbeat is missing for 5 s
  EXPECT_EQ(f.client.Status(), S::kNotReachable);
  f.post({event("back")});
  f.client.Poll();
  EXPECT_EQ(f.rec.statuses, (std::vector<S>{S::kRunning, S::kStopped, S::kRunning, S::kNotReachable, S::kRunning}));
  EXPECT_STREQ(ServerStatusText(S::kNotReachable), "not reachable");

  // No board at all: the server is not running.
  Recorder rec;
  BoardClient missing(std::make_unique<board::Reader>("/quorin-no-such-board-" + std::to_string(::getpid())), rec);
  missing.Poll();
  EXPECT_EQ(missing.Status(), S::kStopped);
}

}  // namespace
}  // namespace quorin
