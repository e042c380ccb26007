// Receive gathering settings and the direct write path of CommDriver, on a pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "server/loop/event_loop.h"
#include "server/serial/comm_driver_linux.h"
#include "tests/support/serial_fixtures.h"

namespace quorin {
namespace {

using testing::Pty;
using testing::RecordingUpStream;
using testing::ScratchDataFolder;

class CommDriverRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(pty_.master(), 0);
    data_.writePortMap("[SERIALCOMM]\n" + pty_.slavePath() + "=COM7\n");
  }

  std::shared_ptr<CommDriver> open(RecordingUpStream& up, CommDriverKnobs knobs = {}) {
    knobs.lockFolder = data_.path();
    auto d = std::make_shared<CommDriver>(knobs);
    PortSettings s{};
    uint32_t ms = 0;
    if (d->Open("COM7", s, ms, 0) != 1) return nullptr;
    d->SetUpStream(&up);
    d->SetWaitTimeout(5000);
    return d;
  }

  ScratchDataFolder data_;
  Pty pty_;
};

// One round of port events at a time: as a thread waits for them (WaitEvents), or
// as the relay's event loop serves the port (the round's callback holds the loop
// until the test asks for the next round).
class Rounds {
 public:
  Rounds(CommDriver& d, EventLoop* loop) : d_(d), loop_(loop) {}
  ~Rounds() { Stop(); }

  int Next() {
    if (!loop_) return d_.WaitEvents();
    std::unique_lock lk(mu_);
    if (!started_) {
      started_ = true;
      lk.unlock();
      LoopRounds r{.round = [this](int rc) { return OnRound(rc); },
                   .ended = [this](bool) {
                     std::lock_guard g(mu_);
                     ended_ = true;
                     cv_.notify_all();
                   }};
      if (!d_.ServeOnLoop(*loop_, std::move(r))) return -1;
      lk.lock();
    } else {
      go_ = true;
      cv_.notify_all();
    }
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return result_.has_value() || ended_; })) return -1;
    if (!result_) return 1;
    const int rc = *result_;
    result_.reset();
    return rc;
  }

  // Ends the loop's service of the port and waits for its end.
  void Stop() {
    std::unique_lock lk(mu_);
    if (!loop_ || !started_) return;
    stop_ = go_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return ended_; });
  }

 private:
  bool OnRound(int rc) {
    std::unique_lock lk(mu_);
    result_ = rc;
    cv_.notify_all();
    cv_.wait(lk, [&] { return go_; });
    go_ = false;
    return !stop_ && rc != 1;
  }

  CommDriver& d_;
  EventLoop* loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, go_ = false, stop_ = false, ended_ = false;
  std::optional<int> result_;
};

// The gathering's rounds, waited for by a thread (false) or served by the loop (true).
class GatherRoundsTest : public CommDriverRelayTest, public ::testing::WithParamInterface<bool> {
 protected:
  EventLoop* loop() {
    if (!GetParam()) return nullptr;
    if (!loop_) loop_ = std::make_unique<EventLoop>(EventLoopOptions{.threads = 2});
    return loop_.get();
  }
  std::unique_ptr<EventLoop> loop_;
};

INSTANTIATE_TEST_SUITE_P(Waits, GatherRoundsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnTheLoop" : "OnAThread"; });

TEST_P(GatherRoundsTest, GatherDelayDecidesWhetherAReplyWaits) {
  struct Case {
    const char* what;
    GatherSetting setting;
    uint32_t pauses;
    int minMs;  // a pause never ends early
  } cases[] = {
      {"default: one character time (9 ms at 9600 8N1)", GatherSetting::ByRule(), 1, 9},
      {"0: no gathering", GatherSetting::Off(), 0, 0},
      {"fixed 100 ms", GatherSetting::FromKeyValue(100), 1, 100},
      {"whole frames: 3.5 characters (4 ms at 9600 8N1)", GatherSetting::Frame(), 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingUpStream up;
    auto d = open(up);
    ASSERT_NE(d, nullptr);
    d->SetGatherDelay(c.setting);
    Rounds rounds(*d, loop());
    std::vector<uint8_t> reply(16);
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>('a' + i);
    ASSERT_TRUE(pty_.writeMaster(reply));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(rounds.Next(), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start).count();
    {
      std::lock_guard lk(up.mu);
      ASSERT_EQ(up.pieces.size(), 1u);
      EXPECT_EQ(up.pieces[0], reply);
    }
    EXPECT_EQ(d->GatherPauses(), c.pauses);
    EXPECT_GE(ms, c.minMs);
    d->Close();
  }
}

// Whether the round's gathering ran until the line was quiet: only a piece cut short
// (a short first read, more than 256 bytes at once) leaves more of a burst to build up.
TEST_P(GatherRoundsTest, ARoundTellsWhetherItsBurstEndedOnAQuietLine) {
  struct Case {
    const char* what;
    size_t bytes;
    bool settled;
  } cases[] = {
      {"16 bytes wait one pause, then the line is quiet", 16, true},
      {"a short first read goes up at once", 3, false},
      {"a large first read goes up at once", 300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingUpStream up;
    auto d = open(up);
    ASSERT_NE(d, nullptr);
    Rounds rounds(*d, loop());
    ASSERT_TRUE(pty_.writeMaster(std::vector<uint8_t>(c.bytes, 'q')));
    for (int i = 0; i < 50 && up.receivedTotal() == 0; ++i) ASSERT_EQ(rounds.Next(), 0);
    ASSERT_GT(up.receivedTotal(), 0u);
    EXPECT_EQ(d->RoundSettled(), c.settled);
    d->Close();
  }
}

TEST_P(GatherRoundsTest, WithoutGatheringABurstGoesUpAsLargeAsTheBufferAllows) {
  RecordingUpStream up;
  auto d = open(up);
  ASSERT_NE(d, nullptr);
  d->SetGatherDelay(GatherSetting::Off());
  Rounds rounds(*d, loop());
  std::vector<uint8_t> burst(3000, 'b');
  ASSERT_TRUE(pty_.writeMaster(burst));
  for (int i = 0; i < 50 && up.receivedTotal() < burst.size(); ++i) ASSERT_EQ(rounds.Next(), 0);
  EXPECT_EQ(up.receivedTotal(), burst.size());
  EXPECT_EQ(d->GatherPauses(), 0u);
  d->Close();
}

// Whole-frame gathering against a line the test writes with chosen gaps. At 600 baud
// 8E1 a frame ends after 64 ms of quiet; the gaps below stay far from it either way.
// (A pty takes bytes at once whatever the rate; the driver's record sets the gap.)
class FrameGatherTest : public GatherRoundsTest {
 protected:
  struct Step {
    int afterMs;  // quiet before the bytes are written
    std::string bytes;
  };

  void SetUp() override {
    CommDriverRelayTest::SetUp();
    d_ = open(up_);
    ASSERT_NE(d_, nullptr);
    d_->SetGatherDelay(GatherSetting::Frame());
    d_->SetWaitTimeout(200);
    setBaud(600);
    rounds_ = std::make_unique<Rounds>(*d_, loop());
  }
  void TearDown() override {
    if (d_) d_->Close();
    rounds_.reset();
    CommDriverRelayTest::TearDown();
  }
  // As an RFC 2217 client changes the line mid-session.
  void setBaud(uint32_t baud) {
    PortSettings s = d_->CurrentSettings();
    s.baud = baud;
    s.byteSize = 8;
    s.parity = 2;
    s.stopBits = 0;
    // A pty refuses parity; the driver's record, which the gathering reads, takes it.
    (void)d_->ApplySettings(s);
    ASSERT_EQ(d_->CurrentDcb().baudRate, baud);
    ASSERT_EQ(d_->CurrentDcb().parity, 2);
  }
  // Writes the steps from a thread while the driver reads; the pieces that went up.
  std::vector<std::string> relay(const std::vector<Step>& steps, std::vector<bool>* settled = nullptr) {
    {
      std::lock_guard lk(up_.mu);
      up_.pieces.clear();
    }
    size_t expected = 0;
    for (const Step& s : steps) expected += s.bytes.size();
    std::atomic<bool> writing{true};
    std::thread writer([&] {
      for (const Step& s : steps) {
        std::this_thread::sleep_for(std::chrono::milliseconds(s.afterMs));
        pty_.writeMaster(std::vector<uint8_t>(s.bytes.begin(), s.bytes.end()));
      }
      writing = false;
    });
    for (int i = 0; i < 100 && (writing || up_.receivedTotal() < expected); ++i) {
      const size_t before = up_.receivedTotal();
      if (rounds_->Next() == 1) break;
      if (settled && up_.receivedTotal() > before) settled->push_back(d_->RoundSettled());
    }
    writer.join();
    std::lock_guard lk(up_.mu);
    std::vector<std::string> out;
    for (const auto& p : up_.pieces) out.emplace_back(p.begin(), p.end());
    return out;
  }

  RecordingUpStream up_;
  std::shared_ptr<CommDriver> d_;
  std::unique_ptr<Rounds> rounds_;
};

INSTANTIATE_TEST_SUITE_P(Waits, FrameGatherTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnTheLoop" : "OnAThread"; });

TEST_P(FrameGatherTest, AFrameGoesUpWholeOnceTheLineIsQuiet) {
  struct Case {
    const char* what;
    uint32_t baud;
    std::vector<Step> steps;
    std::vector<std::string> pieces;
  } cases[] = {
      {"two frames 300 ms apart: two pieces", 600,
       {{0, "request1"}, {300, "answer-2"}}, {"request1", "answer-2"}},
      {"a 5 ms gap inside a frame: one piece, short first read included", 600,
       {{0, "req"}, {5, "uest"}}, {"request"}},
      {"a 30 ms gap at 600 baud is inside the frame", 600,
       {{0, "abcd"}, {30, "efgh"}}, {"abcdefgh"}},
      {"the client raised the rate: the same gap now ends a frame (1.75 ms)", 115200,
       {{0, "abcd"}, {30, "efgh"}}, {"abcd", "efgh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setBaud(c.baud);
    std::vector<bool> settled;
    EXPECT_EQ(relay(c.steps, &settled), c.pieces);
    EXPECT_EQ(settled, std::vector<bool>(c.pieces.size(), true)) << "each piece ended on a quiet line";
  }
}

// A line that never goes quiet still goes up, cut as by default: a piece holds no
// more than the longest frame (256 bytes) and goes with more of the burst to follow.
TEST_P(FrameGatherTest, ALineThatNeverGoesQuietIsStillSent) {
  std::vector<Step> steps(12, Step{5, std::string(64, 'x')});  // 768 bytes in 60 ms
  std::vector<bool> settled;
  const std::vector<std::string> pieces = relay(steps, &settled);
  ASSERT_EQ(settled.size(), pieces.size());
  size_t total = 0, cut = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    total += pieces[i].size();
    if (pieces[i].size() > kLongestFrame && pieces[i].size() <= kLongestFrame + 64 && !settled[i]) ++cut;
  }
  EXPECT_EQ(total, 768u);
  EXPECT_GE(cut, 1u) << "no piece was cut at the longest frame while bytes kept coming";
}

// The device takes part of each message straight from Write and the rest once it has
// room again (a pty holds far less than one of these messages); the reader sees one
// unbroken sequence.
TEST_F(CommDriverRelayTest, DirectAndStagedBytesKeepTheirOrder) {
  RecordingUpStream up;
  auto d = open(up);
  ASSERT_NE(d, nullptr);
  constexpr size_t kTotal = 600 * 1024;  // several times what a pty holds
  std::vector<uint8_t> data(kTotal);
  for (size_t i = 0; i < kTotal; ++i) data[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
  std::vector<uint8_t> got;
  std::thread reader([&] { got = pty_.readMaster(kTotal, 10000); });
  // Messages of changing sizes, so some start while the device is still full
  // and some when it has room.
  size_t off = 0, writes = 0;
  for (size_t size = 1; off < kTotal; size = size * 3 % 9001 + 1, ++writes) {
    size_t n = std::min(size, kTotal - off);
    ASSERT_TRUE(d->Write(static_cast<uint32_t>(n), data.data() + off));
    off += n;
  }
  reader.join();
  ASSERT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == data) << "bytes out of order";
  EXPECT_EQ(up.writeQueued.load(), static_cast<int>(writes));  // one report per Write
  d->Close();
}

// A device that takes nothing: the direct write gets EAGAIN, the Write waits for room,
// the client is asked once to pause and the output goes after the limit.
TEST_F(CommDriverRelayTest, StalledDeviceStillPausesOnceAndDrops) {
  RecordingUpStream up;
  CommDriverKnobs knobs;
  knobs.writeRoundMs = 1;
  knobs.writeStallRounds = 20;
  auto d = open(up, knobs);
  ASSERT_NE(d, nullptr);
  // Write until the pty, which nobody reads, refuses more for the whole limit and
  // a Write is dropped (its space comes back in steps while the tty moves its buffer).
  std::vector<uint8_t> chunk(4096, 'f');
  bool dropped = false;
  for (int i = 0; i < 4096 && !dropped; ++i) {
    const int queuedBefore = up.writeQueued.load();
    ASSERT_TRUE(d->Write(static_cast<uint32_t>(chunk.size()), chunk.data()));
    dropped = up.writeQueued.load() == queuedBefore;  // dropped: never reported queued
  }
  ASSERT_TRUE(dropped) << "the device never stalled";
  EXPECT_EQ(up.pauses.load(), 1);  // suspended from the first stall on: asked once
  EXPECT_GE(up.livenessChecks.load(), 20);
  d->Close();
}

// A device that keeps taking bytes, slowly, while the client has already gone: the
// Write does not push the whole message first, it looks at the client every round.
TEST_F(CommDriverRelayTest, SlowButMovingDeviceStillNoticesAClientThatLeft) {
  RecordingUpStream up;
  up.alive = 0;
  auto d = open(up);
  ASSERT_NE(d, nullptr);
  constexpr size_t kTotal = 16 * 1024 * 1024;  // about 4 s at the reader's pace
  std::vector<uint8_t> data(kTotal, 'r');
  std::atomic<bool> done{false};
  std::atomic<size_t> taken{0};
  std::thread reader([&] {
    uint8_t buf[4096];
    for (int i = 0; i < 40000 && !done.load(); ++i) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (poll(&p, 1, 1) > 0) {
        ssize_t n = read(pty_.master(), buf, sizeof buf);
        if (n > 0) taken += static_cast<size_t>(n);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(d->Write(static_cast<uint32_t>(kTotal), data.data()));
  done = true;
  reader.join();
  EXPECT_LT(taken.load(), kTotal / 2);
  EXPECT_GE(up.livenessChecks.load(), 1);
  d->Close();
}

}  // namespace
}  // namespace quorin
