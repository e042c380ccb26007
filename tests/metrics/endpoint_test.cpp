// The /metrics endpoint in process: scrapes over loopback while other threads count,
// a restart on another address, and a stop that leaves nothing listening.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/metrics/metrics.h"

namespace quorin {
namespace {

// A port the kernel had free a moment ago.
int freePort() {
  // The address is zeroed, so the bind asks for port 0 and the kernel picks one, which getsockname
  // then writes back. Closing the socket gives the port up again: it is likely to be free, not
  // reserved.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends request to port on address and returns what came back before the server closed
// (bounded: 5 s of silence ends it). Empty when nothing accepted the connection.
std::string ask(const char* address, int port, const std::string& request) {
  // A colon occurs in IPv6 literals only, so it selects the family. Host names are not resolved
  // here, as inet_pton takes numeric addresses.
  const bool v6 = std::string(address).find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Large enough for either family, and zeroed so the fields not set below are 0.
  sockaddr_storage s{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a->sin_addr);
    len = sizeof *a;
  }
  std::string out;
  // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a SIGPIPE
  // that would end the test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&s), len) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (int round = 0; round < 1000; ++round) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means that the server closed and a negative value is an error; either way the bytes
      // received so far are returned.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

const std::string kGet = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(MetricsEndpoint, ScrapesWhileOthersCountThenMovesAndStops) {
  metrics::Endpoint endpoint;
  metrics::InstallRegistry(metrics::NewRegistry());
  // Port states are asked for at scrape time, and this fixed answer is what the busy line checked
  // below comes from.
  metrics::SetLiveSource([] {
    metrics::Live live;
    live.pools.push_back({"Modems", 1, 1, 0});
    return live;
  });
  const int port = freePort();
  std::string error;
  ASSERT_TRUE(endpoint.Start({port, "127.0.0.1"}, error)) << error;
  EXPECT_EQ(endpoint.Running(), (MetricsSettings{port, "127.0.0.1"}));

  // Relays count on their own threads while scrapes render.
  std::atomic<bool> stop{false};
  std::vector<std::thread> counters;
  for (int t = 0; t < 2; ++t) {
    counters.emplace_back([&] {
      auto bytes = metrics::BytesOf("Modems");
      // The loop ends at its bound or at the flag, whichever comes first, so a failing scrape
      // cannot leave the threads running for long.
      for (int i = 0; i < 100000 && !stop.load(); ++i) {
        // Relaxed order is enough: the increments must not be lost, but no other data depends on
        // seeing them.
        bytes->toPort.fetch_add(1, std::memory_order_relaxed);
        if (i % 1000 == 0) metrics::CountRefusal(metrics::Refusal::kNoPort, "Modems");
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    const std::string answer = ask("127.0.0.1", port, kGet);
    // rfind from position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("application/openmetrics-text"), std::string::npos);
    EXPECT_NE(answer.find("quorin_ports{pool=\"Modems\",state=\"busy\"} 1\n"), std::string::npos);
    // The end marker is six bytes long and has to come last, which also shows that the answer was
    // not cut off. A shorter answer is compared whole, because the subtraction would wrap.
    EXPECT_EQ(answer.size() >= 6 ? answer.substr(answer.size() - 6) : answer, "# EOF\n");
  }
  stop.store(true);
  for (auto& t : counters) t.join();

  const int moved = freePort();
  // Starting a running endpoint moves it: the old address must stop answering, and the new one is
  // IPv6 to cover the other family.
  ASSERT_TRUE(endpoint.Start({moved, "::1"}, error)) << error;
  EXPECT_EQ(ask("127.0.0.1", port, kGet), "");
  EXPECT_EQ(ask("::1", moved, "GET /other HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);

  endpoint.Stop();
  EXPECT_EQ(endpoint.Running().port, 0);
  EXPECT_EQ(ask("::1", moved, kGet), "");
  // Takes the test's source out again so that later scrapes in this process do not report its
  // pool.
  metrics::SetLiveSource(nullptr);
}

TEST(MetricsEndpoint, RefusesWhatItCannotServe) {
  metrics::Endpoint endpoint;
  std::string error;
  // A name is refused even though it could be resolved; only numeric addresses are taken.
  EXPECT_FALSE(endpoint.Start({9464, "localhost"}, error));
  EXPECT_NE(error.find("not an IPv4 or IPv6 address"), std::string::npos) << error;
  // Somebody else listens there already.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The holder gets a port from the kernel and keeps it open until after the attempt, so the
  // conflict is certain.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  // Emptied so that the next check cannot match text left from the first refusal.
  error.clear();
  EXPECT_FALSE(endpoint.Start({ntohs(a.sin_port), "127.0.0.1"}, error));
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  // A failed start leaves the endpoint stopped, which shows as port 0.
  EXPECT_EQ(endpoint.Running().port, 0);
  ::close(holder);
}

}  // namespace
}  // namespace quorin
