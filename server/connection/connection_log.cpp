/*
 * Keeps a connection's address and host name current in its record and writes log events from
 * copies of that record. StartLookup has to come first, since it notes the thread and start time
 * that the later wait depends on. Log, LogAs and LogPhone then pass through UpdateHostName, which
 * may wait briefly, takes a new name if there is one and republishes the board. Only after that do
 * they copy the record, so the event already shows the new name.
 */
#include "server/connection/connection_log.h"

#include <algorithm>

#include "server/board/board.h"
#include "server/logging/log.h"

namespace quorin {
namespace {
constexpr int kResolverWaitMs = 15;
}  // namespace

void ConnectionLog::StartLookup(int socket) {
  std::string address = resolver_.ReadPeer(socket);
  record_.Update([&](ConnectionFields& f) {
    f.address = address;
    f.hostName = "Unknown";
  });
  lookupThread_ = std::this_thread::get_id();
  nameAwaited_ = false;
  lookupStart_ = std::chrono::steady_clock::now();
  resolver_.Start(address);
}

void ConnectionLog::AwaitQuickName() {
  if (nameAwaited_ || std::this_thread::get_id() != lookupThread_) return;
  nameAwaited_ = true;
  // What is left of the short wait the lookup gets, counted from its start.
  auto spent = std::chrono::steady_clock::now() - lookupStart_;
  // With 4 ms spent, 11 remain; with 40 spent the result is -25, which the max below turns into 0,
  // a check without waiting.
  auto left = std::chrono::milliseconds(kResolverWaitMs) - std::chrono::duration_cast<std::chrono::milliseconds>(spent);
  resolver_.WaitQuick(static_cast<int>(std::max<int64_t>(0, left.count())));
}

void ConnectionLog::UpdateHostName() {
  // The first record of the connection carries the name when the lookup was quick;
  // nothing before it (the Telnet offer above all) waits for the lookup.
  AwaitQuickName();
  std::string name;
  // The resolver hands over an answer once, so later records skip the update and the board is not
  // republished for a name it already has.
  if (!resolver_.Take(name)) return;
  record_.SetHostName(std::move(name));
  if (board_) board_->PublishConnections();
}

void ConnectionLog::Log(std::string_view event, std::string_view comment) {
  UpdateHostName();
  Write(event, comment);
}

void ConnectionLog::LogAs(std::string_view event, std::string_view users, std::string_view comment,
                          std::string_view pool, std::string_view port) {
  UpdateHostName();
  Write(event, users, comment, pool, port);
}

void ConnectionLog::LogPhone(std::string_view event, std::string_view phone, std::string_view comment) {
  UpdateHostName();
  const ConnectionFields f = record_.Snapshot();
  LogEvent(LogRecord{.ip = f.address, .host = f.hostName, .pool = f.poolName, .port = f.chosenPort,
                     .event = event, .user = f.user, .phone = phone, .comment = comment});
}

void ConnectionLog::Write(std::string_view event, std::string_view comment) {
  const ConnectionFields f = record_.Snapshot();
  LogEvent(LogRecord{.ip = f.address, .host = f.hostName, .pool = f.poolName,
                     .port = f.chosenPort, .event = event, .user = f.user, .comment = comment});
}

// Only address and host come from the record here; user, pool and port are the caller's, for
// events whose values the record does not hold yet.
void ConnectionLog::Write(std::string_view event, std::string_view users, std::string_view comment,
                          std::string_view pool, std::string_view port) {
  const ConnectionFields f = record_.Snapshot();
  LogEvent(LogRecord{.ip = f.address, .host = f.hostName, .pool = pool, .port = port,
                     .event = event, .user = users, .comment = comment});
}

}  // namespace quorin
