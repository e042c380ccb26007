// The status board over POSIX shared memory.
#include "server/board/board.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/board/status_board.h"
#include "common/platform/files.h"
#include "common/platform/unique_fd.h"
#include "server/metrics/metrics.h"

namespace quorin::board {
namespace {

constexpr mode_t kBoardMode = 0640;  // the server writes; the quorin group reads

// The writer lock guards the view and the writer's count.
std::mutex g_writerMu;
uint8_t* g_view = nullptr;
int32_t g_count = 0;

// Orders whole publications (snapshot, then post); taken before any list lock.
std::mutex g_publishMu;
std::mutex g_sourceMu;
ConnectionSnapshot g_snapshot;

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

size_t DataAreaSize() {
  std::lock_guard lk(g_writerMu);
  return g_view ? kDataAreaSize : 0;
}

void PostBoardMessage(const void* message, size_t length) {
  bool posted = false;
  {
    std::lock_guard lk(g_writerMu);
    if (g_view) posted = WriteMessage(g_view, g_count, message, length);
  }
  metrics::CountBoardMessage(posted);
}

void SetConnectionSnapshot(ConnectionSnapshot snapshot) {
  std::lock_guard lk(g_sourceMu);
  g_snapshot = std::move(snapshot);
}

void PublishConnections() {
  std::lock_guard order(g_publishMu);
  ConnectionSnapshot snapshot;
  {
    std::lock_guard lk(g_sourceMu);
    snapshot = g_snapshot;
  }
  PublishConnections(snapshot ? snapshot() : std::vector<ConnectionEntry>{});
}

void PublishConnections(const std::vector<ConnectionEntry>& connections) {
  if (connections.size() > kMaxListedConnections) return;  // would fail the 4 x L rule
  std::vector<uint8_t> bytes(sizeof(ConnectionListHeader) + connections.size() * sizeof(ConnectionRecord));
  ConnectionListHeader h{kConnectionList, static_cast<int32_t>(connections.size())};
  std::memcpy(bytes.data(), &h, sizeof h);
  uint8_t* at = bytes.data() + sizeof h;
  for (const ConnectionEntry& c : connections) {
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
  PostBoardMessage(bytes.data(), bytes.size());
}

void PostServerState(int32_t value) {
  const StateMessage m{kServerState, value};
  PostBoardMessage(&m, sizeof m);
}

bool CreateBoard() {
  std::lock_guard lk(g_writerMu);
  if (g_view) {
    ClearBoard(g_view);
    g_count = 0;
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
  g_view = static_cast<uint8_t*>(view);
  // An existing block (held by a monitor, or left by an earlier run) starts over: its
  // readers see the count fall and follow.
  ClearBoard(g_view);
  g_count = 0;
  return true;
}

void CloseBoard() {
  std::lock_guard lk(g_writerMu);
  if (g_view) ::munmap(g_view, kBoardSize);
  g_view = nullptr;
  g_count = 0;
}

void RemoveBoard() { (void)::shm_unlink(BoardName().c_str()); }

}  // namespace quorin::board
