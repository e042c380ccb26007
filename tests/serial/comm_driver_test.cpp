/*
 * Runs the serial driver against a live device end and checks both sides of it. In the
 * CommDriverTest cases the driver opens a pty's slave through a COM name from a scratch port map,
 * while the test plays the device at the master and a recording up-stream counts what is reported.
 * Other descriptors and forked processes act as competing users of the port. The last fixture
 * spawns the virtual modem and talks to it through the same driver. Throughout, a wait round
 * returns 0 after handling events, 1 when the port or connection is finished and 2 on a timeout.
 */
#include "server/serial/comm_driver_linux.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <signal.h>
#include <spawn.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include "tests/support/serial_fixtures.h"

namespace quorin {
namespace {

using testing::Pty;
using testing::RecordingUpStream;
using testing::ScratchDataFolder;

// What the record holds after an open when the device had no input parity check; kPfParity comes
// on top if INPCK was already set.
constexpr uint32_t kOpeningFlags =
    kPfBinary | kPfOutxCts | kPfDtrEnable | kPfTxContinueOnXoff | kPfRtsEnable;

// Gives each test a fresh pty mapped to COM7 and an empty lock folder. Drivers are locals of the
// tests, so they are gone before the up-stream they report to.
class CommDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(pty_.master(), 0);
    data_.writePortMap("[SERIALCOMM]\n" + pty_.slavePath() + "=COM7\n");
    std::filesystem::create_directory(lockDir());
  }

  std::string lockDir() const { return data_.path() + "/lock"; }
  // Slave /dev/pts/5 gives LCK..pts_5: substr drops the five characters of /dev/, then the slash
  // at index 3 becomes an underscore. The fixed index relies on a three-letter directory such as
  // pts.
  std::string lockFile() const {
    return lockDir() + "/LCK.." + pty_.slavePath().substr(5).replace(3, 1, "_");
  }

  // Opens COM7 with the given knobs; null when the driver refuses.
  std::shared_ptr<CommDriver> open(CommDriverKnobs knobs = {}) {
    // Overrides the caller's value, so a driver opened here keeps its locks inside the scratch
    // folder.
    knobs.lockFolder = lockDir();
    auto d = std::make_shared<CommDriver>(knobs);
    PortSettings s{};
    uint32_t ms = 0xFFFF;
    if (d->Open("COM7", s, ms, 0) != 1) return nullptr;
    d->SetUpStream(&up_);
    return d;
  }

  // On Linux the master end of a pty reports the slave's settings. Asking there avoids a second
  // open of the slave, which the driver holds exclusively.
  termios deviceTermios() {
    termios t{};
    EXPECT_EQ(tcgetattr(pty_.master(), &t), 0);
    return t;
  }

  ScratchDataFolder data_;
  Pty pty_;
  RecordingUpStream up_;
};

TEST_F(CommDriverTest, OpenAppliesOpeningSettingsAndKeepsParityCheck) {
  for (bool parityCheckBefore : {false, true}) {
    SCOPED_TRACE(parityCheckBefore);
    termios t = deviceTermios();
    // Start from a rate and stop-bit count that the open has to replace, so the 9600 and one stop
    // bit checked below cannot be leftovers.
    cfsetspeed(&t, B115200);
    t.c_cflag |= CSTOPB;
    if (parityCheckBefore) t.c_iflag |= INPCK; else t.c_iflag &= ~INPCK;
    ASSERT_EQ(tcsetattr(pty_.master(), TCSANOW, &t), 0);

    PortSettings s{};
    // Not 0, so the 0 expected below shows that the open wrote it.
    uint32_t modem = 0xFFFF;
    SerialDrivePtr d = SerialPorts().Open("com7", s, modem, 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(s.length, sizeof(PortSettings));
    EXPECT_EQ(s.baud, 9600u);
    EXPECT_EQ(s.byteSize, 8);
    EXPECT_EQ(s.parity, 0);
    EXPECT_EQ(s.stopBits, 0);
    EXPECT_EQ(s.flags, kOpeningFlags | (parityCheckBefore ? kPfParity : 0u));
    EXPECT_EQ(s.xonChar, 17);
    EXPECT_EQ(s.xoffChar, 19);
    EXPECT_EQ(s.xonLimit, 1024u);
    EXPECT_EQ(s.xoffLimit, 1024u);
    EXPECT_EQ(modem, 0u);  // a pty has no modem lines

    termios now = deviceTermios();
    EXPECT_EQ(cfgetospeed(&now), B9600);
    EXPECT_FALSE(now.c_cflag & CSTOPB);
    EXPECT_TRUE(now.c_cflag & CRTSCTS);
    EXPECT_FALSE(now.c_lflag & (ICANON | ECHO));
    EXPECT_FALSE(now.c_oflag & OPOST);
    EXPECT_EQ(d->Close(), 1);
    EXPECT_EQ(d->Close(), 1);
  }
}

TEST_F(CommDriverTest, OnlyComNamesOfExistingPortsGiveADriver) {
  // COM8 is mapped to a device that does not exist, so it fails at the device, while LPT1, CO and
  // COMX already fail as names.
  data_.writePortMap("[SERIALCOMM]\n" + pty_.slavePath() + "=COM7\n/dev/quorin-none=COM8\n");
  struct Case {
    const char* name;
    bool opens;
  } cases[] = {{"COM7", true}, {"com7", true}, {"cOm7", true}, {"LPT1", false},
               {"CO", false},  {"COM8", false}, {"COMX", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortSettings s{};
    uint32_t ms = 0;
    SerialDrivePtr d = SerialPorts().Open(c.name, s, ms, 0);
    EXPECT_EQ(d != nullptr, c.opens);
    // The three spellings of COM7 share one port; left open, the first would make the next one
    // busy.
    if (d) d->Close();
  }
}

TEST_F(CommDriverTest, APortHasOneOwnerWithinTheProcess) {
  auto first = open();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(open(), nullptr);
  first->Close();
  auto again = open();
  ASSERT_NE(again, nullptr);
  again->Close();

  // Connections searching at the same moment: exactly one gets the port.
  constexpr int kContenders = 8;
  std::barrier start(kContenders);
  // Each thread writes its own slot and the slots are read after the joins, so no lock is needed.
  // They also keep the winner open until then: an early close would let a late contender in and
  // count two owners.
  std::vector<std::shared_ptr<CommDriver>> got(kContenders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kContenders; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = open();
    });
  }
  for (auto& t : threads) t.join();
  int owners = 0;
  for (auto& d : got) owners += d != nullptr;
  EXPECT_EQ(owners, 1);
  for (auto& d : got)
    if (d) d->Close();
}

TEST_F(CommDriverTest, ClosingGivesTheExclusiveFlagBack) {
  // Someone else keeps the tty open (as a modem emulator does), so the flag would outlive us.
  int other = ::open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // The other descriptor had to come first: once the driver has set the exclusive flag, a further
  // open fails with EBUSY unless the caller has CAP_SYS_ADMIN.
  auto d = open();
  ASSERT_NE(d, nullptr);
  int exclusive = 0;
  ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
  d->Close();
  ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  close(other);
}

TEST_F(CommDriverTest, APortHeldByAnotherProcessIsBusy) {
  // ready carries the child's verdict to the parent; release keeps the child blocked in its read
  // until the parent closes the write end.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Otherwise the child would hold a write end of release itself, and its read would never see
    // the end of the pipe.
    close(release[1]);
    close(ready[0]);
    int fd = ::open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY);
    char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(release[0], &c, 1);
    // _exit skips the exit handlers copied from the parent, which must not run in the child too.
    _exit(0);
  }
  // With the parent's copy closed, a child that dies early makes the read below return 0 instead
  // of hanging.
  close(ready[1]);
  close(release[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  EXPECT_EQ(open(), nullptr);
  close(release[1]);
  int status = 0;
  // An exiting process drops its descriptors, and with them the lock, before it can be reaped, so
  // the next open cannot come too early.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(ready[0]);
  auto d = open();
  ASSERT_NE(d, nullptr);
  d->Close();
}

TEST_F(CommDriverTest, UucpLockFilesOfLiveHoldersAreRespected) {
  // Process 1 lives as long as the system or container does, so a lock naming it is never stale.
  static constexpr int32_t kLivePid = 1;
  // A reaped child leaves a pid that no longer names a process; before waitpid it would still
  // exist as a zombie.
  pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);

  // The pid as four raw bytes. The length is given because some of them are 0, where a plain C
  // string would end.
  const std::string binaryLive(reinterpret_cast<const char*>(&kLivePid), 4);
  struct Case {
    const char* what;
    std::string content;  // empty: no lock file
    bool opens;
  } cases[] = {{"no lock", "", true},
               {"live holder", "         1\n", false},
               {"live holder, unpadded text", "  1\n", false},
               {"live holder, binary pid", binaryLive, false},
               {"dead holder", "        " + std::to_string(dead) + "\n", true}};
  // The holder keeps the tty open: a refused open must not leave it exclusive to nobody.
  int holderFd = ::open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holderFd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused open leaves the holder's file in place, so it is cleared before the next case.
    std::filesystem::remove(lockFile());
    if (!c.content.empty()) std::ofstream(lockFile(), std::ios::binary) << c.content;
    auto d = open();
    EXPECT_EQ(d != nullptr, c.opens);
    int exclusive = -1;
    if (!d) {
      ASSERT_EQ(ioctl(holderFd, TIOCGEXCL, &exclusive), 0);
      EXPECT_EQ(exclusive, 0);
      EXPECT_TRUE(std::filesystem::exists(lockFile()));  // the holder's lock stays
      continue;
    }
    std::ifstream in(lockFile());
    long pid = 0;
    in >> pid;
    EXPECT_EQ(pid, getpid());
    d->Close();
    EXPECT_FALSE(std::filesystem::exists(lockFile()));
  }
  close(holderFd);
  std::filesystem::remove(lockFile());
}

// A port mapped through a link (as /dev/serial/by-id names are) is locked under the
// device it stands for, as other programs of the machine name it; the lock is the only
// file the open leaves in the folder, and the close takes it away.
TEST_F(CommDriverTest, LockOfAPortMappedThroughALinkNamesTheDevice) {
  const std::string link = data_.path() + "/usb-Modem-if00";
  std::filesystem::create_symlink(pty_.slavePath(), link);
  data_.writePortMap("[SERIALCOMM]\n" + link + "=COM7\n");
  auto d = open();
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(lockDir()))
    names.push_back(e.path().string());
  // The expected name comes from the pty's path and not from the link. Comparing the whole listing
  // also catches a temporary file left behind.
  EXPECT_EQ(names, std::vector<std::string>{lockFile()});
  std::ifstream in(lockFile());
  std::string text;
  std::getline(in, text);
  // The pid is right-aligned in ten columns: 1234 follows six spaces.
  EXPECT_EQ(text, std::string(10 - std::to_string(getpid()).size(), ' ') + std::to_string(getpid()));
  d->Close();
  EXPECT_TRUE(std::filesystem::is_empty(lockDir()));
}

TEST_F(CommDriverTest, AppliedSettingsReachTheDeviceAndTheRecord) {
  auto d = open();
  ASSERT_NE(d, nullptr);
  PortSettings s{};
  s.baud = 57600;
  s.byteSize = 8;
  // A code, not a count: 0 is one stop bit, 1 is one and a half and 2 is two, so this must set
  // CSTOPB.
  s.stopBits = 2;
  s.flags = kPfOutxCts | kPfOutX | kPfInX;
  s.xonChar = 17;
  s.xoffChar = 19;
  EXPECT_TRUE(d->ApplySettings(s));
  termios t = deviceTermios();
  EXPECT_EQ(cfgetospeed(&t), B57600);
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_TRUE(t.c_cflag & CRTSCTS);
  EXPECT_TRUE(t.c_iflag & IXON);
  EXPECT_TRUE(t.c_iflag & IXOFF);
  PortSettings back{};
  ASSERT_TRUE(d->GetCommState(back));
  EXPECT_EQ(back.baud, 57600u);
  EXPECT_EQ(back.stopBits, 2);
  EXPECT_TRUE(back.flags & kPfOutxCts);
  EXPECT_TRUE(back.flags & kPfOutX);
  EXPECT_TRUE(back.flags & kPfInX);

  // 7E1 with RTS disable and handshake both asked: the record keeps what was asked.
  s.baud = 9600;
  s.byteSize = 7;
  s.parity = 2;
  s.stopBits = 0;
  s.flags = kPfRtsDisable | kPfRtsHandshake;
  (void)d->ApplySettings(s);  // a pty may refuse 7 bits and parity, depending on the kernel
  // CurrentSettings returns what was asked even if the device refused it, so these checks hold
  // whatever the kernel did with 7 bits and parity.
  PortSettings rec = d->CurrentSettings();
  EXPECT_EQ(rec.byteSize, 7);
  EXPECT_EQ(rec.parity, 2);
  // Of the two RTS requests disable wins, and handshake is dropped from the record.
  EXPECT_EQ(rec.flags & (kPfRtsDisable | kPfRtsHandshake), kPfRtsDisable);
  t = deviceTermios();
  // Rate and flow control have to change even where the character format was refused, so nothing
  // of the first settings may remain here.
  EXPECT_EQ(cfgetospeed(&t), B9600);
  EXPECT_FALSE(t.c_cflag & CRTSCTS);
  EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));

  // A rate without a termios constant goes through termios2.
  s.byteSize = 8;
  s.parity = 0;
  s.baud = 31250;
  EXPECT_TRUE(d->ApplySettings(s));
  ASSERT_TRUE(d->GetCommState(back));
  EXPECT_EQ(back.baud, 31250u);
  d->Close();
  EXPECT_FALSE(d->GetCommState(back));
}

TEST_F(CommDriverTest, WriteDeliversEverythingAndReportsOnce) {
  auto d = open();
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> data(1000);
  // Counts 0 to 255 and wraps, so byte 256 is 0 again and the last of the 1000 is 231; a lost or
  // swapped stretch shows in the comparison.
  std::iota(data.begin(), data.end(), 0);
  std::vector<uint8_t> got;
  // Draining the master while Write runs keeps the transfer independent of how much the pty can
  // buffer.
  std::thread reader([&] { got = pty_.readMaster(data.size()); });
  EXPECT_TRUE(d->Write(static_cast<uint32_t>(data.size()), data.data()));
  reader.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(up_.writeQueued.load(), 1);
  EXPECT_LE(up_.pauses.load(), 1);  // more than 256 bytes always ask for a pause

  // Once the writer has drained, a wait round reports the empty transmitter.
  d->SetWaitTimeout(2000);
  // Several rounds are allowed, because one may return for another reason before the empty
  // transmitter is reported.
  for (int i = 0; i < 5 && up_.transmitEmpty.load() == 0; ++i) d->WaitEvents();
  EXPECT_EQ(up_.transmitEmpty.load(), 1);
  d->Close();
}

TEST_F(CommDriverTest, StalledOutputPausesTheClientOnceThenDrops) {
  struct Case {
    const char* what;
    int alive;
    int expectedChecks;  // -1: the whole limit
  } cases[] = {{"port stalls", 1, -1}, {"connection gone", 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingUpStream up;
    up.alive = c.alive;
    CommDriverKnobs knobs;
    // Twenty rounds of 1 ms make the stall limit run out quickly.
    knobs.writeRoundMs = 1;
    knobs.writeStallRounds = 20;
    auto d = open(knobs);
    ASSERT_NE(d, nullptr);
    // Replaces the fixture's up-stream, so the counters start at 0 in each case. It is declared
    // before the driver and therefore outlives it.
    d->SetUpStream(&up);
    ASSERT_TRUE(d->Escape(EscapeCode::kSetXoff));  // output held as by a received XOFF
    std::vector<uint8_t> data(1000, 'x');
    // Write returns true even when it gives up on the rest; the loss shows in writeQueued staying
    // 0.
    EXPECT_TRUE(d->Write(static_cast<uint32_t>(data.size()), data.data()));
    EXPECT_EQ(up.pauses.load(), 1);
    EXPECT_EQ(up.writeQueued.load(), 0);
    if (c.expectedChecks < 0) {
      // A live connection is checked 20 times or more before the driver gives up, a dead one ends
      // the wait at the first check.
      EXPECT_GE(up.livenessChecks.load(), 20);
    } else {
      EXPECT_EQ(up.livenessChecks.load(), c.expectedChecks);
    }
    ASSERT_TRUE(d->Escape(EscapeCode::kSetXon));
    // What the writer held goes out; the dropped rest never does.
    std::vector<uint8_t> got = pty_.readMaster(data.size(), 200);
    EXPECT_LE(got.size(), 2 * CommDriver::kStagingSize);
    d->Close();
  }
}

TEST_F(CommDriverTest, ShortRepliesGoUpAtOnceAndBurstsAreGathered) {
  auto d = open();
  ASSERT_NE(d, nullptr);
  d->SetWaitTimeout(2000);
  ASSERT_TRUE(pty_.writeMaster({'O', 'K'}));
  ASSERT_EQ(d->WaitEvents(), 0);
  {
    std::lock_guard lk(up_.mu);
    ASSERT_EQ(up_.pieces.size(), 1u);
    EXPECT_EQ(up_.pieces[0], (std::vector<uint8_t>{'O', 'K'}));
  }
  std::vector<uint8_t> burst(600, 'b');
  ASSERT_TRUE(pty_.writeMaster(burst));
  // 602 is the earlier 2 bytes plus the 600 of the burst, which may need more than one round to
  // arrive.
  for (int i = 0; i < 10 && up_.receivedTotal() < 602; ++i) ASSERT_EQ(d->WaitEvents(), 0);
  EXPECT_EQ(up_.receivedTotal(), 602u);
  {
    std::lock_guard lk(up_.mu);
    // pieces[0] was the short reply, so this is the start of the burst.
    EXPECT_GT(up_.pieces[1].size(), 256u);
  }
  // A connection that fails on receive ends the round with 1.
  up_.receiveResult = 0;
  ASSERT_TRUE(pty_.writeMaster({'x'}));
  EXPECT_EQ(d->WaitEvents(), 1);
  d->Close();
}

TEST_F(CommDriverTest, AWaitingPortHoldsNoReadBuffer) {
  auto d = open();
  ASSERT_NE(d, nullptr);
  d->SetWaitTimeout(2000);
  // Holding each spare block empties the shared list, so a block counted later can only come from
  // the driver's rounds.
  std::vector<ReadBuffer> held;
  while (SpareReadBlocks() > 0) held.push_back(LendReadBlock());
  ASSERT_TRUE(pty_.writeMaster({'O', 'K'}));
  ASSERT_EQ(d->WaitEvents(), 0);
  // The round's block is back on the shared list before the next wait.
  EXPECT_EQ(SpareReadBlocks(), 1u);
  ASSERT_TRUE(pty_.writeMaster({'A', 'T'}));
  ASSERT_EQ(d->WaitEvents(), 0);
  // Still 1 and not 2: the second round took the block that the first gave back.
  EXPECT_EQ(SpareReadBlocks(), 1u);
  EXPECT_EQ(up_.receivedTotal(), 4u);
  d->Close();
}

TEST_F(CommDriverTest, PurgeDropsInputAndImmediateBytesGoOut) {
  auto d = open();
  ASSERT_NE(d, nullptr);
  d->SetWaitTimeout(30);
  ASSERT_TRUE(pty_.writeMaster({'s', 't', 'a', 'l', 'e'}));
  // Wait until the bytes reached the port before purging them.
  int pending = 0;
  for (int i = 0; i < 200 && pending < 5; ++i) {
    // FIONREAD on a second slave descriptor shows what has arrived. The kernel may pass bytes on
    // after the master's write has returned, so a purge without this wait could come before them.
    int slave = ::open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0 && errno == EBUSY) GTEST_SKIP() << "looking beside an exclusive port needs root";
    ASSERT_GE(slave, 0);
    ASSERT_EQ(ioctl(slave, FIONREAD, &pending), 0);
    close(slave);
    if (pending < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(pending, 5);
  EXPECT_TRUE(d->Purge(kPurgeRxClear));
  // A timeout: the purged bytes no longer wake the wait.
  EXPECT_EQ(d->WaitEvents(), 2);
  EXPECT_EQ(up_.receivedTotal(), 0u);

  EXPECT_TRUE(d->TransmitImmediate('Z'));
  EXPECT_EQ(pty_.readMaster(1), (std::vector<uint8_t>{'Z'}));
  EXPECT_EQ(d->Escape(EscapeCode::kSetDtr).err, ENOTTY) << "a pty has no modem lines";
  d->Close();  // closed: nothing left to refuse
  EXPECT_TRUE(d->Purge(kPurgeRxClear | kPurgeTxClear));
  EXPECT_TRUE(d->Escape(EscapeCode::kSetBreak));
}

TEST_F(CommDriverTest, WaitEventsTimesOutWithoutEvents) {
  auto d = open();
  ASSERT_NE(d, nullptr);
  d->SetWaitTimeout(30);
  EXPECT_EQ(d->WaitEvents(), 2);
  // A timeout leaves the port usable, so the next wait times out too instead of ending with 1.
  EXPECT_EQ(d->WaitEvents(), 2);
  EXPECT_EQ(d->GetModemStatus(), 0u);
  d->Close();
}

TEST_F(CommDriverTest, AWaitEndsWhenTheDeviceGoesOrThePortCloses) {
  for (bool deviceGoes : {true, false}) {
    SCOPED_TRACE(deviceGoes ? "device gone" : "closed");
    // Each round needs its own pty, since the first closes its master for good.
    Pty pty;
    data_.writePortMap("[SERIALCOMM]\n" + pty.slavePath() + "=COM7\n");
    auto d = open();
    ASSERT_NE(d, nullptr);
    // Far longer than the test takes, so it is the hangup or the close that wakes the waiter.
    d->SetWaitTimeout(60000);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = d->WaitEvents(); });
    // Give the waiter a moment to block; the outcome does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (deviceGoes) {
      pty.closeMaster();
    } else {
      d->Close();
    }
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(d->WaitEvents(), 1);  // and again at once, never a spin
    d->Close();
    if (!deviceGoes) {
      // Tried only after a plain close, because a slave whose master is gone cannot be opened
      // again.
      auto again = open();  // the port was given back
      EXPECT_NE(again, nullptr);
      if (again) again->Close();
    }
  }
}

TEST(ModemLinesTest, LinesAndChangesKeepTheirWindowsValues) {
  EXPECT_EQ(ModemStatusFromLines(0), 0u);
  // DTR and RTS are outputs and add nothing: 0x10 + 0x20 + 0x40 + 0x80 = 0xF0.
  EXPECT_EQ(ModemStatusFromLines(TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD | TIOCM_DTR | TIOCM_RTS),
            0xF0u);
  // Status and event bits are numbered differently: 0x10 means CTS as a status but DSR as an
  // event.
  struct Case {
    int line;
    uint32_t status, event;
  } cases[] = {{TIOCM_CTS, 0x10, 0x08}, {TIOCM_DSR, 0x20, 0x10}, {TIOCM_RNG, 0x40, 0x100},
               {TIOCM_CD, 0x80, 0x20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ModemStatusFromLines(c.line), c.status);
    // The line rises from none here and falls from all four below. For CTS the fall is 0xF0 to
    // 0xE0, and both directions give 0x08.
    EXPECT_EQ(ModemChangeEvents(0, c.status), c.event);
    EXPECT_EQ(ModemChangeEvents(0xF0, 0xF0 & ~c.status), c.event);
  }
  EXPECT_EQ(ModemChangeEvents(0x30, 0x30), 0u);
}

// The driver against the virtual modem: what a connection sees of a real modem.
class VirtualModemTest : public ::testing::Test {
 protected:
  // Starts the modem with its standard output on a pipe and takes the first line it prints as the
  // device path to map to COM2.
  void SetUp() override {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string exe = QUORIN_VMODEM_PATH;
    char* argv[] = {exe.data(), const_cast<char*>("--connect-delay-ms"), const_cast<char*>("10"),
                    nullptr};
    ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end closed, a modem that exits without printing ends the loop below
    // at the end of the pipe, and the emptiness check then fails the test.
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') device_.push_back(c);
    close(out[0]);
    ASSERT_FALSE(device_.empty());
    data_.writePortMap("[SERIALCOMM]\n" + device_ + "=COM2\n");
  }
  void TearDown() override {
    // pid_ is still -1 if SetUp stopped before the spawn, and kill(-1) would signal every process
    // the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Sends text and gathers what comes back until `until` arrived (bounded rounds).
  std::string converse(CommDriver& d, const std::string& text, const std::string& until) {
    RecordingUpStream up;
    d.SetUpStream(&up);
    (void)d.Write(static_cast<uint32_t>(text.size()),
                  reinterpret_cast<const uint8_t*>(text.data()));
    std::string got;
    for (int i = 0; i < 20 && got.find(until) == std::string::npos; ++i) {
      // The port is finished, so the text gathered up to the round before is returned.
      if (d.WaitEvents() == 1) break;
      std::lock_guard lk(up.mu);
      // Rebuilt from all pieces each round, because the awaited text may be split between two of
      // them.
      got.clear();
      for (auto& p : up.pieces) got.append(p.begin(), p.end());
    }
    // up dies with this call, so the driver has to let go of it first.
    d.SetUpStream(nullptr);
    return got;
  }

  ScratchDataFolder data_;
  pid_t pid_ = -1;
  std::string device_;
};

TEST_F(VirtualModemTest, DialsAndRelaysThroughTheDriver) {
  for (int connection = 0; connection < 3; ++connection) {  // the port can be had again
    SCOPED_TRACE(connection);
    auto d = std::make_shared<CommDriver>();
    PortSettings s{};
    uint32_t ms = 0;
    ASSERT_EQ(d->Open("COM2", s, ms, 0), 1);
    d->SetWaitTimeout(500);
    if (connection < 2) {
      // The modem echoes the command with its carriage return, then sends OK with a CR LF on
      // either side.
      EXPECT_EQ(converse(*d, "ATZ\r", "OK\r\n"), "ATZ\r\r\nOK\r\n");
      EXPECT_NE(converse(*d, "ATI\r", "OK\r\n").find("Quorin Virtual Modem 1.0"),
                std::string::npos);
    } else {
      EXPECT_EQ(converse(*d, "ATD1234\r", "CONNECT 9600\r\n"), "ATD1234\r\r\nCONNECT 9600\r\n");
      // After CONNECT the text comes back just as sent, with no result code around it.
      EXPECT_EQ(converse(*d, "ping", "ping"), "ping");
    }
    d->Close();
  }
}

}  // namespace
}  // namespace quorin
