// The status board over POSIX shared memory.
#include "server/board/board.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>

#include "common/board/status_board.h"
#include "common/platform/files.h"
#include "common/platform/unique_fd.h"
#include "server/metrics/metrics.h"

namespace quorin::board {
namespace {

constexpr mode_t kBoardMode = 0640;  // the server writes; the quorin group reads


// The block of an earlier run of ours is used again (a monitor may hold it); a block
// somebody else created in the shared folder is not: it is replaced by our own.
UniqueFd openOwnBlock(const std::string& name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kBoardMode));
    if (fd.valid() || errno != EEXIST) return fd;
    fd = UniqueFd(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0));
    struct stat st{};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid()) return fd;
    fd.reset();
    if (::shm_unlink(name.c_str()) != 0 && errno != ENOENT) return fd;
  }
  errno = EEXIST;
  return UniqueFd();
}

}  // namespace

Board::~Board() {
  {
    std::lock_guard lk(pendingMu_);
    quit_ = true;
  }
  pendingCv_.notify_all();
  if (publisher_.joinable()) publisher_.join();
  Close();
}

size_t Board::DataAreaSize() const {
  std::lock_guard lk(writerMu_);
  return view_ ? kDataAreaSize : 0;
}

void Board::Post(const void* message, size_t length) {
  bool posted = false;
  {
    std::lock_guard lk(writerMu_);
    if (view_) posted = WriteMessage(view_, count_, message, length);
  }
  metrics::CountBoardMessage(posted);
}

void Board::SetConnectionSnapshot(ConnectionSnapshot snapshot) {
  {
    std::lock_guard lk(sourceMu_);
    snapshot_ = std::move(snapshot);
  }
  std::lock_guard lk(pendingMu_);
  if (!publisher_.joinable() && !quit_) publisher_ = std::thread([this] { publisherMain(); });
}

void Board::PublishConnections() {
  {
    std::lock_guard lk(pendingMu_);
    if (pending_) return;  // the publication due takes its snapshot after this change
    const Clock::time_point now = Clock::now();
    if (publisher_.joinable() && now < lastStart_ + pause_) {
      pending_ = true;
      pendingCv_.notify_one();
      return;
    }
    lastStart_ = now;
  }
  publishNow();
}

void Board::PublishConnectionsNow() {
  {
    std::lock_guard lk(pendingMu_);
    pending_ = false;
    lastStart_ = Clock::now();
  }
  publishNow();
}

void Board::FlushConnections() {
  {
    std::lock_guard lk(pendingMu_);
    if (!pending_) return;
    pending_ = false;
    lastStart_ = Clock::now();
  }
  publishNow();
}

// The caller has cleared pending_ and set lastStart_ before this, so a change made
// after the snapshot below sees a pause running (or publishes itself, after this one).
void Board::publishNow() {
  std::lock_guard order(publishMu_);
  ConnectionSnapshot snapshot;
  {
    std::lock_guard lk(sourceMu_);
    snapshot = snapshot_;
  }
  const std::vector<ConnectionEntry> list = snapshot ? snapshot() : std::vector<ConnectionEntry>{};
  {
    std::lock_guard lk(pendingMu_);
    pause_ = std::min<Clock::duration>(kMaxPublishPause, kPublishPausePerEntry * static_cast<int64_t>(list.size()));
  }
  PublishConnections(list);
  // The pause runs from the end: a publication slower than its pause (a busy machine)
  // still leaves the pause free of publications.
  std::lock_guard lk(pendingMu_);
  lastStart_ = Clock::now();
}

void Board::publisherMain() {
  std::unique_lock lk(pendingMu_);
  while (!quit_) {
    if (!pending_) {
      pendingCv_.wait(lk);
      continue;
    }
    const Clock::time_point due = lastStart_ + pause_;
    if (Clock::now() < due) {
      pendingCv_.wait_until(lk, due);
      continue;
    }
    pending_ = false;
    lastStart_ = Clock::now();
    lk.unlock();
    publishNow();
    lk.lock();
  }
}

void Board::PublishConnections(const std::vector<ConnectionEntry>& connections) {
  // A longer list would fail the 4 x L rule and never be posted, leaving monitors with a
  // stale one: they get the newest connections (the list comes newest first) that fit.
  const size_t n = std::min(connections.size(), kMaxListedConnections);
  std::vector<uint8_t> bytes(sizeof(ConnectionListHeader) + n * sizeof(ConnectionRecord));
  ConnectionListHeader h{kConnectionList, static_cast<int32_t>(n)};
  std::memcpy(bytes.data(), &h, sizeof h);
  uint8_t* at = bytes.data() + sizeof h;
  for (const ConnectionEntry& c : std::span(connections).first(n)) {
    ConnectionRecord r{};
    SetText(r.user, c.user);
    SetText(r.hostName, c.hostName);
    SetText(r.address, c.address);
    SetText(r.port, c.port);
    SetText(r.pool, c.pool);
    r.startTime = c.startTime;
    r.id = c.id;
    r.bytesToPort = c.bytesToPort;
    r.bytesToClient = c.bytesToClient;
    std::memcpy(at, &r, sizeof r);
    at += sizeof r;
  }
  Post(bytes.data(), bytes.size());
}

void Board::PostServerState(int32_t value) {
  const StateMessage m{kServerState, value};
  Post(&m, sizeof m);
}

bool Board::Create() {
  std::lock_guard lk(writerMu_);
  if (view_) {
    ClearBoard(view_);
    count_ = 0;
    return true;
  }
  const std::string name = BoardName();
  UniqueFd fd = openOwnBlock(name);
  if (!fd.valid()) {
    std::fprintf(stderr, "QuorinSvc: cannot create the status board %s: %s\n", name.c_str(),
                 std::strerror(errno));
    return false;
  }
  (void)ShareWithGroup(fd.get(), kBoardMode);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 ||
      (st.st_size != static_cast<off_t>(kBoardSize) &&
       ::ftruncate(fd.get(), static_cast<off_t>(kBoardSize)) != 0)) {
    std::fprintf(stderr, "QuorinSvc: cannot size the status board %s: %s\n", name.c_str(),
                 std::strerror(errno));
    return false;
  }
  void* view = ::mmap(nullptr, kBoardSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (view == MAP_FAILED) {
    std::fprintf(stderr, "QuorinSvc: cannot map the status board %s: %s\n", name.c_str(),
                 std::strerror(errno));
    return false;
  }
  view_ = static_cast<uint8_t*>(view);
  // An existing block (held by a monitor, or left by an earlier run) starts over: its
  // readers see the count fall and follow.
  ClearBoard(view_);
  count_ = 0;
  return true;
}

void Board::Close() {
  std::lock_guard lk(writerMu_);
  if (view_) ::munmap(view_, kBoardSize);
  view_ = nullptr;
  count_ = 0;
}

void RemoveBoard() { (void)::shm_unlink(BoardName().c_str()); }


}  // namespace quorin::board
