#include "server/connection/client_input.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/connection/client_link.h"
#include "server/connection/connection_log.h"

namespace quorin {
namespace {

std::string DataOf(const ClientInput& input) {
  const auto d = input.Events().Data();
  return std::string(d.begin(), d.end());
}

TEST(ClientInput, AnIdlePlainClientIsWaitedForWithoutABuffer) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ClientLink link(sv[0]);
  ASSERT_NE(link.Wrap(0), nullptr);
  link.SetClosed(false);
  ConnectionLog log(nullptr);
  ClientInput input(link, log);
  std::vector<ReadBuffer> held;
  while (SpareReadBlocks() > 0) held.push_back(LendReadBlock());

  ASSERT_EQ(write(sv[1], "abc", 3), 3);
  ASSERT_EQ(input.Read(false, false), ReadOutcome::kData);
  EXPECT_EQ(SpareReadBlocks(), 0u);  // in use while the bytes are parsed
  EXPECT_FALSE(input.Parse());
  input.FinishRead();
  EXPECT_EQ(DataOf(input), "abc");

  // Nothing comes within the limit: the wait held no block and the link stays open.
  link.SetReadTimeout(50);
  EXPECT_EQ(input.Read(false, false), ReadOutcome::kTimedOut);
  EXPECT_EQ(SpareReadBlocks(), 1u);
  EXPECT_FALSE(link.Closed());

  // What comes after the wait is read whole, also in a fast client's larger reads.
  const std::string more(700, 'x');
  ASSERT_EQ(write(sv[1], more.data(), more.size()), static_cast<ssize_t>(more.size()));
  ASSERT_EQ(input.Read(false, true), ReadOutcome::kData);
  EXPECT_FALSE(input.Parse());
  input.FinishRead();
  EXPECT_EQ(DataOf(input), std::string(512, 'x'));
  ASSERT_EQ(input.Read(false, true), ReadOutcome::kData);
  EXPECT_FALSE(input.Parse());
  EXPECT_EQ(DataOf(input), std::string(188, 'x'));

  // A timeout that closes, then a client that went.
  EXPECT_EQ(input.Read(true, false), ReadOutcome::kTimedOut);
  EXPECT_TRUE(link.Closed());
  link.SetClosed(false);
  ::close(sv[1]);
  EXPECT_EQ(input.Read(false, false), ReadOutcome::kClosed);
  EXPECT_TRUE(link.Closed());
}

}  // namespace
}  // namespace quorin
