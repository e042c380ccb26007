// The monitor's board client: draining, the silence counter and quiet flag, the
// control codes, and the bounded waits of the two requests.
#include "monitor/board-client/board_client.h"

#include <cstring>
#include <deque>
#include <gtest/gtest.h>

#include "tests/monitor/fakes.h"

namespace quorin::monitor {
namespace {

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
};

struct Fixture {
  FakeFeed* feed = new FakeFeed;
  Recorder rec;
  BoardClient client{std::unique_ptr<BoardFeed>(feed), rec};
  void polls(int n) {
    for (int i = 0; i < n; ++i) client.Poll();
  }
};

TEST(BoardClient, DrainsEverythingPublishedSinceTheLastPoll) {
  Fixture f;
  EXPECT_FALSE(f.client.Poll());
  f.feed->pending = {event("one"), connections(2, 2), state(0), event("two")};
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
    std::vector<Connection> out;
    EXPECT_TRUE(ParseConnections(connections(c.count, c.records), out));
    EXPECT_EQ(out.size(), c.expected) << c.count;
  }
}

TEST(BoardClient, ThirtySecondsOfSilenceGiveOneLine) {
  Fixture f;
  f.feed->open = false;  // the server is not running
  f.polls(kSilentPolls - 1);
  EXPECT_TRUE(f.rec.comments.empty());
  f.polls(1);
  EXPECT_EQ(f.rec.comments, (std::vector<std::string>{kCannotConnect}));
  EXPECT_TRUE(f.client.Quiet());
  f.polls(3 * kSilentPolls);
  EXPECT_EQ(f.rec.comments.size(), 1u);
  // The server comes back: its heartbeat pair clears the flag and resets the counter.
  f.feed->open = true;
  f.feed->pending = {connections(1, 1), state(0)};
  f.client.Poll();
  EXPECT_FALSE(f.client.Quiet());
  EXPECT_EQ(f.client.Silence(), 0);
  EXPECT_EQ(f.client.Connections().size(), 1u);
}

TEST(BoardClient, StopAndStartCodesSuppressTheLine) {
  Fixture f;
  f.feed->pending = {state(1)};  // the server is stopping
  f.client.Poll();
  EXPECT_TRUE(f.client.Quiet());
  f.polls(2 * kSilentPolls);
  EXPECT_TRUE(f.rec.comments.empty());
  f.feed->pending = {state(2), state(0)};  // started again
  f.client.Poll();
  EXPECT_FALSE(f.client.Quiet());
  EXPECT_EQ(f.client.Silence(), 0);
}

TEST(BoardClient, LogOffKeepsConnectionsAndCodeFourExits) {
  Fixture f;
  f.rec.log = false;
  f.feed->pending = {event("hidden"), connections(1, 1), state(4)};
  f.client.Poll();
  EXPECT_TRUE(f.rec.comments.empty());
  EXPECT_EQ(f.rec.tables, (std::vector<size_t>{1}));
  EXPECT_EQ(f.rec.exits, 1);
  EXPECT_TRUE(f.client.Quiet());
  f.feed->open = false;
  f.polls(2 * kSilentPolls);
  EXPECT_TRUE(f.rec.comments.empty());
}

TEST(Requests, CloseWaitsAtMostFourSecondsThenOverwrites) {
  struct Case {
    std::optional<uint32_t> before;
    int takeAfter;
    int sleeps;
  } cases[] = {{std::nullopt, -1, 0}, {0u, -1, 0}, {7u, 5, 5}, {7u, -1, 400}};
  for (const Case& c : cases) {
    FakeControl ch;
    ch.close = c.before;
    ch.takeAfter = c.takeAfter;
    RequestClose(ch, 42);
    EXPECT_EQ(ch.sleeps, c.sleeps);
    EXPECT_EQ(ch.close, 42u);
  }
}

TEST(Requests, UpdateIsDroppedWhenThePreviousOneStaysPending) {
  struct Case {
    std::optional<uint32_t> before;
    int takeAfter;
    bool written;
    int sleeps;
  } cases[] = {{std::nullopt, -1, true, 0}, {kUpdateIdle, -1, true, 0},
               {kUpdateReload, 3, true, 3}, {kUpdateReload, -1, false, 200}};
  for (const Case& c : cases) {
    FakeControl ch;
    ch.update = c.before;
    ch.takeAfter = c.takeAfter;
    EXPECT_EQ(RequestUpdate(ch, kUpdateExit), c.written);
    EXPECT_EQ(ch.sleeps, c.sleeps);
    EXPECT_EQ(ch.update, c.written ? std::optional<uint32_t>(kUpdateExit) : c.before);
  }
}

}  // namespace
}  // namespace quorin::monitor
