// The status board: the ring of the writer, the reader, and both over shared memory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/board/status_board.h"
#include "server/board/board.h"
#include "server/logging/log.h"
#include "server/config/settings.h"
#include "tests/support/scratch_folder.h"

namespace quorin {
namespace {

using namespace quorin::board;

IndexEntry entryAt(const std::vector<uint8_t>& block, int slot) {
  IndexEntry e{};
  std::memcpy(&e, block.data() + kIndexOffset + slot * kIndexEntrySize, sizeof e);
  return e;
}

int32_t countOf(const std::vector<uint8_t>& block) {
  int32_t c = 0;
  std::memcpy(&c, block.data(), sizeof c);
  return c;
}

// A message of length bytes: its type word carries tag so a reader can tell them apart.
std::vector<uint8_t> message(size_t length, int32_t tag) {
  std::vector<uint8_t> m(length, static_cast<uint8_t>(tag));
  std::memcpy(m.data(), &tag, sizeof tag);
  return m;
}

std::vector<int32_t> drainTags(Reader& r) {
  std::vector<int32_t> tags;
  r.Poll([&](const Message& m) { tags.push_back(m.Type()); });
  return tags;
}

TEST(BoardRing, FiveHundredAndOnePostsReuseTheFirstEntry) {
  std::vector<uint8_t> block(kBoardSize, 0xEE);
  ClearBoard(block.data());
  Reader reader(block.data());
  int32_t count = 0;
  for (int i = 0; i < 501; ++i) {
    auto m = message(8, 1000 + i);
    ASSERT_TRUE(WriteMessage(block.data(), count, m.data(), m.size()));
  }
  EXPECT_EQ(count, 501);
  EXPECT_EQ(countOf(block), 501);
  const IndexEntry first = entryAt(block, 0);
  EXPECT_EQ(first.offset, static_cast<int32_t>(kDataOffset + 500 * 8));
  EXPECT_EQ(first.length, 8);
  EXPECT_EQ(first.zero[0], 0);
  EXPECT_EQ(first.zero[1], 0);
  EXPECT_EQ(entryAt(block, 1).offset, static_cast<int32_t>(kDataOffset + 8));

  // The reader that had read nothing finds message 500 in slot 0; message 0 is gone.
  auto tags = drainTags(reader);
  ASSERT_EQ(tags.size(), 500u);
  EXPECT_EQ(tags.front(), 1001);
  EXPECT_EQ(tags.back(), 1500);
  EXPECT_EQ(reader.Lost(), 1);
  EXPECT_EQ(reader.Position(), 501);
  EXPECT_TRUE(drainTags(reader).empty());
}

struct WrapCase {
  const char* name;
  std::vector<size_t> sizes;
  int32_t lastOffset;           // where the last message went
  std::vector<int> emptySlots;  // entries the later messages covered
  std::vector<int> liveSlots;
};
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class BoardWrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(BoardWrap, CoveredMessagesReadAsEmpty) {
  const WrapCase& c = GetParam();
  std::vector<uint8_t> block(kBoardSize, 0);
  Reader reader(block.data());
  int32_t count = 0;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    auto m = message(c.sizes[i], static_cast<int32_t>(i + 1));
    ASSERT_TRUE(WriteMessage(block.data(), count, m.data(), m.size())) << i;
  }
  EXPECT_EQ(entryAt(block, static_cast<int>(c.sizes.size()) - 1).offset, c.lastOffset);
  for (int s : c.emptySlots) EXPECT_EQ(entryAt(block, s).offset, 0) << "slot " << s;
  for (int s : c.liveSlots) EXPECT_NE(entryAt(block, s).offset, 0) << "slot " << s;
  // The reader gets every live message whole and counts the covered ones as lost.
  std::vector<int32_t> tags;
  reader.Poll([&](const Message& m) {
    EXPECT_EQ(m.bytes.size(), c.sizes[m.number]);
    EXPECT_EQ(m.bytes.back(), static_cast<uint8_t>(m.Type()));
    tags.push_back(m.Type());
  });
  EXPECT_EQ(tags.size(), c.liveSlots.size());
  EXPECT_EQ(reader.Lost(), static_cast<int64_t>(c.emptySlots.size()));
}

constexpr size_t kQuarter = kDataAreaSize / 4;  // 260119: the largest message
INSTANTIATE_TEST_SUITE_P(
    Cases, BoardWrap,
    ::testing::Values(
        WrapCase{"NoRoomAtTheEnd", {200000, 200000, 200000, 200000, 200000, 200000}, 8100, {0}, {1, 2, 3, 4, 5}},
        // Exactly as many bytes left as the message needs still starts the ring again.
        WrapCase{"ExactFitWraps", {kQuarter, kQuarter, kQuarter, kQuarter}, 8100, {0}, {1, 2, 3}},
        WrapCase{"NextCoversTheSecond", {kQuarter, kQuarter, kQuarter, kQuarter, 8},
                 static_cast<int32_t>(8100 + kQuarter), {0, 1}, {2, 3, 4}},
        WrapCase{"PartlyCovered", {250000, 250000, 250000, 250000, 100000, 200000}, 108100, {0, 1},
                 {2, 3, 4, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoardRing, FourTimesTheLengthMustFit) {
  std::vector<uint8_t> block(kBoardSize, 0);
  int32_t count = 0;
  auto fits = message(kQuarter, 1), tooBig = message(kQuarter + 1, 2);
  EXPECT_FALSE(WriteMessage(block.data(), count, tooBig.data(), tooBig.size()));
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(WriteMessage(block.data(), count, fits.data(), fits.size()));
  EXPECT_EQ(count, 1);
}

// A writer in another process posts as fast as it can, wrapping the ring many times,
// while a reader polls: every message the reader hands over is whole and in order;
// what the writer overwrote first is counted as lost, never handed over torn.
TEST(BoardRing, ReaderInAnotherProcessNeverSeesATornMessage) {
  void* shared = ::mmap(nullptr, kBoardSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* block = static_cast<uint8_t*>(shared);
  ClearBoard(block);
  Reader reader(block);
  constexpr int kPosts = 60000;
  auto fill = [](int seq, size_t k) { return static_cast<uint8_t>(seq * 31 + k * 7); };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int32_t count = 0;
    std::vector<uint8_t> m;
    for (int seq = 0; seq < kPosts; ++seq) {
      m.resize(16 + static_cast<size_t>(seq * 7919) % 60000);
      for (size_t k = 8; k < m.size(); ++k) m[k] = fill(seq, k);
      const int32_t head[2] = {kEventTrace, seq};
      std::memcpy(m.data(), head, sizeof head);
      WriteMessage(block, count, m.data(), m.size());
    }
    ::_exit(0);
  }
  int handed = 0, torn = 0, lastSeq = -1;
  bool outOfOrder = false;
  auto check = [&](const Message& m) {
    int32_t seq = 0;
    std::memcpy(&seq, m.bytes.data() + 4, sizeof seq);
    for (size_t k = 8; k < m.bytes.size(); ++k) torn += m.bytes[k] != fill(seq, k);
    outOfOrder = outOfOrder || seq <= lastSeq || seq != m.number;
    lastSeq = seq;
    ++handed;
  };
  int status = 0;
  // Bounded by the writer: it ends after kPosts messages, then one last poll.
  while (::waitpid(child, &status, WNOHANG) == 0) reader.Poll(check);
  reader.Poll(check);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(torn, 0);
  EXPECT_FALSE(outOfOrder);
  EXPECT_GT(handed, 0);
  EXPECT_EQ(reader.Position(), kPosts);
  EXPECT_EQ(handed + reader.Lost(), kPosts);
  ::munmap(shared, kBoardSize);
}

// The server's board over shared memory, read by a reader as a monitor reads it.
class SharedBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "/quorin-board-test-" + std::to_string(::getpid());
    ::setenv("QUORIN_BOARD_NAME", name_.c_str(), 1);
    ::shm_unlink(name_.c_str());
  }
  void TearDown() override {
    board_->Close();
    ::shm_unlink(name_.c_str());
  }
  std::string name_;
  std::shared_ptr<Board> board_ = std::make_shared<Board>();
};

std::vector<ConnectionEntry> connections(size_t n, const std::string& host = "client") {
  std::vector<ConnectionEntry> list(n);
  for (size_t i = 0; i < n; ++i) {
    list[i].id = static_cast<int32_t>(i + 1);
    list[i].user = "user";
    list[i].hostName = host;
    list[i].address = "2001:db8:1234:5678::abcd";
    list[i].port = "COM1";
    list[i].pool = "Pool1";
    list[i].startTime = 133'000'000'000'000'000 + static_cast<int64_t>(i);
    list[i].bytesToPort = 10;
    list[i].bytesToClient = 4'000'000'000u;
  }
  return list;
}

TEST_F(SharedBoard, ConnectionListUpToTheLimitAndTextsCutToTheirFields) {
  ASSERT_TRUE(board_->Create());
  Reader reader;
  ASSERT_TRUE(reader.Open());
  const std::string host80(80, 'h');
  board_->PublishConnections(connections(kMaxListedConnections, host80));
  // More than fit: the newest that fit instead of nothing (a monitor kept a stale list).
  board_->PublishConnections(connections(kMaxListedConnections + 300));
  board_->PublishConnections(connections(0));
  std::vector<std::vector<ConnectionRecord>> lists;
  reader.Poll([&](const Message& m) {
    std::vector<ConnectionRecord> list;
    ASSERT_TRUE(DecodeConnections(m, list));
    lists.push_back(list);
  });
  ASSERT_EQ(lists.size(), 3u);
  ASSERT_EQ(lists[0].size(), 1204u);
  ASSERT_EQ(lists[1].size(), 1204u);
  EXPECT_EQ(lists[1].front().id, 1);
  EXPECT_EQ(lists[1].back().id, 1204);
  EXPECT_TRUE(lists[2].empty());
  const ConnectionRecord& last = lists[0].back();
  EXPECT_EQ(GetText(last.hostName), std::string(63, 'h'));
  EXPECT_EQ(GetText(last.address), "2001:db8:1234:5678:");  // 19 characters
  EXPECT_EQ(GetText(last.user), "user");
  EXPECT_EQ(GetText(last.pool), "Pool1");
  EXPECT_EQ(last.id, 1204);
  EXPECT_EQ(last.startTime, 133'000'000'000'000'000 + 1203);
  EXPECT_EQ(last.bytesToClient, 4'000'000'000u);
}

// What a reader sees: the size of each connection list, and -1 - state for a state.
std::vector<int> listsAndStates(Reader& reader) {
  std::vector<int> seen;
  reader.Poll([&](const Message& m) {
    std::vector<ConnectionRecord> list;
    if (DecodeConnections(m, list)) {
      seen.push_back(static_cast<int>(list.size()));
    } else if (int32_t state = 0; DecodeState(m, state)) {
      seen.push_back(-1 - state);
    }
  });
  return seen;
}

// A burst of changes to a long list is folded into a few publications, and the last
// change always reaches the board, with no further change to carry it.
TEST_F(SharedBoard, ABurstOfChangesEndsWithTheLatestList) {
  std::atomic<size_t> listed{1000};  // 10 ms of pause a publication
  Board board;
  board.SetConnectionSnapshot([&] { return connections(listed.load()); });
  ASSERT_TRUE(board.Create());
  Reader reader;
  ASSERT_TRUE(reader.Open());
  constexpr int kChanges = 200;
  for (int i = 1; i <= kChanges; ++i) {
    listed = 1000 + static_cast<size_t>(i);
    board.PublishConnections();
  }
  std::vector<int> seen;
  // Bounded: the pause is 10 ms; a loaded machine gets two seconds.
  for (int i = 0; i < 200 && (seen.empty() || seen.back() != 1000 + kChanges); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int n : listsAndStates(reader)) seen.push_back(n);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 1000 + kChanges);
  EXPECT_LT(seen.size() + static_cast<size_t>(reader.Lost()), 20u) << "every change posted a list of its own";
  // The first change of a quiet board goes out at once (the ring holds four such lists).
  if (reader.Lost() == 0) {
    EXPECT_EQ(seen.front(), 1001);
  }
}

// A publication still due when the server stops goes out before the state, and none
// comes after it.
TEST_F(SharedBoard, ADuePublicationIsFlushedBeforeTheStopState) {
  std::atomic<size_t> listed{1000};
  Board board;
  board.SetConnectionSnapshot([&] { return connections(listed.load()); });
  ASSERT_TRUE(board.Create());
  Reader reader;
  ASSERT_TRUE(reader.Open());
  board.PublishConnections();
  listed = 3;
  board.PublishConnections();  // within the pause: due later
  board.FlushConnections();
  board.PostServerState(kStateStopping);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // past the longest pause
  board.FlushConnections();  // nothing due: nothing posted
  EXPECT_EQ(listsAndStates(reader), (std::vector<int>{1000, 3, -1 - kStateStopping}));
}

TEST_F(SharedBoard, LogRecordsReachTheBoardAndEventsKeepNinetyNineCharacters) {
  testing::TempFolders dirs;
  LogSettings s;
  s.path = dirs.root() + "/logs";
  auto store = std::make_shared<SettingsStore>();
  store->SetLog(s);
  LogSinks sinks;
  sinks.settings = store;
  sinks.statusBoard = board_;
  InstallLog(std::make_shared<LogWriter>(std::move(sinks)));
  ASSERT_TRUE(board_->Create());
  Reader reader;
  ASSERT_TRUE(reader.Open());
  LogEvent(LogRecord{.ip = "10.0.0.1", .host = std::string(80, 'h'), .event = "OPEN",
                     .comment = std::string(150, 'c')});
  LogDialedCall("2026-12-14 10:00:00", "00:01:02", "5551234", "user", "host", "10.0.0.1", "COM1",
                "Pool1", "10", "20");
  EventTraceRecord rec{};
  DialedTraceRecord dialed{};
  int events = 0, dials = 0;
  reader.Poll([&](const Message& m) {
    events += DecodeEvent(m, rec);
    dials += DecodeDialed(m, dialed);
    EXPECT_EQ(m.bytes.size(), m.Type() == kEventTrace ? 808u : 1008u);
  });
  ASSERT_EQ(events, 1);
  EXPECT_EQ(GetText(rec.system), std::string(80, 'h'));
  EXPECT_EQ(GetText(rec.comment), std::string(99, 'c'));
  EXPECT_EQ(GetText(rec.event), "OPEN");
  ASSERT_EQ(dials, 1);
  EXPECT_EQ(dialed.value, 808);
  EXPECT_EQ(GetText(dialed.timestamp), "2026-12-14 10:00:00");  // eighth on the board
  EXPECT_EQ(GetText(dialed.duration), "00:01:02");
  EXPECT_EQ(GetText(dialed.brecive), "20");
  InstallLog(nullptr);
}

TEST_F(SharedBoard, ReaderStartedBeforeTheServerFollowsRestarts) {
  Reader reader;
  EXPECT_EQ(drainTags(reader), std::vector<int32_t>{});
  EXPECT_FALSE(reader.IsOpen());

  auto states = [&] {
    std::vector<int32_t> out;
    reader.Poll([&](const Message& m) {
      int32_t v = -1;
      EXPECT_TRUE(DecodeState(m, v));
      out.push_back(v);
    });
    return out;
  };
  ASSERT_TRUE(board_->Create());
  for (int v : {kStateStarted, kStateAlive, kStateAlive}) board_->PostServerState(v);
  EXPECT_EQ(states(), (std::vector<int32_t>{2, 0, 0}));
  EXPECT_EQ(reader.Position(), 3);
  board_->PostServerState(kStateStopping);
  EXPECT_EQ(states(), std::vector<int32_t>{1});
  board_->Close();

  // The same block again: the count falls back to 0 and the reader starts over with it.
  ASSERT_TRUE(board_->Create());
  board_->PostServerState(kStateStarted);
  EXPECT_EQ(states(), std::vector<int32_t>{2});
  EXPECT_EQ(reader.Position(), 1);
  board_->Close();

  // A block removed and created anew (by another server run) is opened again.
  RemoveBoard();
  ASSERT_TRUE(board_->Create());
  board_->PostServerState(kStateStarted);
  board_->PostServerState(kStateAlive);
  EXPECT_EQ(states(), (std::vector<int32_t>{2, 0}));
}

TEST_F(SharedBoard, NoBoardDropsEveryPost) {
  EXPECT_EQ(board_->DataAreaSize(), 0u);
  board_->PostServerState(kStateAlive);  // nothing to write to: no crash, no block
  Reader reader;
  EXPECT_FALSE(reader.Open());
  ASSERT_TRUE(board_->Create());
  EXPECT_EQ(board_->DataAreaSize(), kDataAreaSize);
  struct stat st{};
  ASSERT_EQ(::stat(("/dev/shm" + name_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kBoardSize));
}

TEST_F(SharedBoard, ABlockSomebodyElsePlantedIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a block owned by another user";
  const int planted = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(planted, 0);
  ASSERT_EQ(::ftruncate(planted, kBoardSize), 0);
  ASSERT_EQ(::fchown(planted, 65534, 65534), 0);
  struct stat before{};
  ASSERT_EQ(::fstat(planted, &before), 0);
  ASSERT_TRUE(board_->Create());
  board_->PostServerState(kStateStarted);
  // The planter's descriptor sees nothing of what the server posts.
  struct stat after{};
  ASSERT_EQ(::stat(("/dev/shm" + name_).c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 0u);
  int32_t plantedCount = -1;
  ASSERT_EQ(::pread(planted, &plantedCount, sizeof plantedCount, 0), 4);
  EXPECT_EQ(plantedCount, 0);
  ::close(planted);
}

}  // namespace
}  // namespace quorin
