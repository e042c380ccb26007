// Texts of no declared encoding on their way into UTF-8 formats: the Latin-1 fallback,
// JSON string escaping, OpenMetrics label values, and the exposition's shape.
#include <gtest/gtest.h>

#include "common/text/utf8.h"
#include "server/metrics/metrics.h"
#include "tools/ctl/json_out.h"

namespace quorin {
namespace {

// An invalid byte is converted on its own, not the sequence it seems to belong to: the surrogate
// ED A0 80 comes out as three two-byte characters. The bits of E9 (11101001) split into C3 (110
// plus 00011) and A9 (10 plus 101001).
TEST(Utf8, ValidPassesAndEveryOtherByteIsLatin1) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xc3\xbc", "\xc3\xbc"},                  // U+00FC as UTF-8 stays
      {"\xf0\x9f\x93\x9e", "\xf0\x9f\x93\x9e"},  // four bytes stay
      {"caf\xe9", "caf\xc3\xa9"},                // a lone Latin-1 byte
      {"\xff\xfe", "\xc3\xbf\xc3\xbe"},
      {"\xc3", "\xc3\x83"},                      // cut short at the end
      {"\xc0\xaf", "\xc3\x80\xc2\xaf"},          // overlong '/'
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},  // a surrogate
      {"\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(ToValidUtf8(c.in), c.out) << c.in;
}

// DEL (0x7f) is escaped along with the bytes below 0x20, while the slash stays bare. Invalid UTF-8
// gets the same Latin-1 treatment as in the test above, so a stray byte cannot spoil the output
// line.
TEST(Json, StringsEscapeEveryControlAndStayUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\u0000\u0001\u001b\u001f\u007f")"},
      {"caf\xe9", "\"caf\xc3\xa9\""},
      {"/", R"("/")"},
  };
  for (const Case& c : cases) EXPECT_EQ(ctljson::Quote(c.in), c.out) << c.in;
}

TEST(Json, TailLinesNameTheJournalFields) {
  board::Message m;
  // Value-initialised so that the text fields not set below are empty; they still appear in the
  // line as "" instead of being left out.
  EventTraceRecord e{};
  e.kind = board::kEventTrace;
  board::SetText(e.event, "OPEN");
  board::SetText(e.pool, "Modems");
  board::SetText(e.system, "host\x01");
  board::SetText(e.comment, "Credentials: None");
  m.bytes.assign(reinterpret_cast<const uint8_t*>(&e), reinterpret_cast<const uint8_t*>(&e) + sizeof e);
  EXPECT_EQ(ctljson::TailLine(m, std::nullopt),
            R"({"schema":1,"type":"event","time":null,"EVENT":"OPEN","POOL":"Modems","PORT":"",)"
            R"("HOST":"host\u0001","ADDRESS":"","USER":"","PHONE":"","COMMENT":"Credentials: None"})");
  // A state message is two 32-bit integers, the kind first and then the state.
  const int32_t alive[2] = {board::kServerState, board::kStateAlive};
  m.bytes.assign(reinterpret_cast<const uint8_t*>(alive), reinterpret_cast<const uint8_t*>(alive) + sizeof alive);
  EXPECT_EQ(ctljson::TailLine(m, 0), std::nullopt);  // the heartbeat is no line
  const int32_t stopping[2] = {board::kServerState, board::kStateStopping};
  m.bytes.assign(reinterpret_cast<const uint8_t*>(stopping),
                 reinterpret_cast<const uint8_t*>(stopping) + sizeof stopping);
  // Time 0 is a real time and prints as the epoch, unlike the nullopt above, which prints null.
  // The stopping state is reported as "stopped".
  EXPECT_EQ(ctljson::TailLine(m, 0), R"({"schema":1,"type":"state","time":"1970-01-01T00:00:00Z","state":"stopped"})");
}

TEST(MetricsText, PoolNamesAreEscapedAndCountersKeepTheirPools) {
  // A fresh registry, because the exact counts below must not include what other tests counted.
  metrics::InstallRegistry(metrics::NewRegistry());
  // One name with the three troublesome cases: a quote, a backslash and a byte that is not UTF-8.
  const std::string odd = "a\"b\\c\xe9";
  metrics::CountRefusal(metrics::Refusal::kNoPort, odd);
  metrics::CountRefusal(metrics::Refusal::kUnknownPool, "");
  metrics::BytesOf(odd)->toPort.fetch_add(7);
  metrics::CountEnd(metrics::EndReason::kIdle);
  metrics::Live live;
  live.pools.push_back({odd, 1, 1, 2});
  const std::string text = metrics::Render(live);
  // The search text runs from the metric's name to the newline, so a value of 10 or a differently
  // escaped label would not match.
  EXPECT_NE(text.find("quorin_refusals_total{pool=\"a\\\"b\\\\c\xc3\xa9\",reason=\"no_port\"} 1\n"), std::string::npos)
      << text;
  // A pool nobody configured shows only what happened to it.
  EXPECT_NE(text.find("quorin_refusals_total{pool=\"\",reason=\"unknown_pool\"} 1\n"), std::string::npos);
  // The search text ends before the value, so even a series standing at 0 would fail here.
  EXPECT_EQ(text.find("quorin_refusals_total{pool=\"\",reason=\"no_port\"}"), std::string::npos);
  EXPECT_NE(text.find("quorin_relayed_bytes_total{pool=\"a\\\"b\\\\c\xc3\xa9\",direction=\"to_port\"} 7\n"),
            std::string::npos);
  EXPECT_NE(text.find("quorin_ports{pool=\"a\\\"b\\\\c\xc3\xa9\",state=\"free\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("quorin_connections_closed_total{reason=\"idle\"} 1\n"), std::string::npos);
  // Must stop the test on failure: for a shorter text the unsigned size() - 6 would wrap and
  // substr would throw.
  ASSERT_GE(text.size(), 6u);
  EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
}

}  // namespace
}  // namespace quorin
