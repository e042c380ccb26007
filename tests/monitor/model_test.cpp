// The monitor's logic without widgets: command line, port lists, pools, the
// connection list's order and filter, the activity store, layout factors.
#include "monitor/model/model.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

using namespace quorin::monitor;

// At most one flag comes out set, because the search ends at the first word it knows. In the fifth
// case "x" is passed over, "-AllowExit" matches, and "-minimize" after it has no effect. A word
// must match whole, dash included.
TEST(CommandLine, FirstKnownOptionWinsCaseIgnored) {
  struct Case {
    std::vector<std::string> words;
    bool minimize, allowExit;
  } cases[] = {
      {{}, false, false},
      {{"-minimize"}, true, false},
      {{"-ALLOWEXIT"}, false, true},
      {{"-minimize", "-allowexit"}, true, false},
      {{"x", "-AllowExit", "-minimize"}, false, true},
      {{"-minimized", "allowexit"}, false, false},
      // Only the first ten words count.
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "-allowexit"}, false, false},
  };
  for (const Case& c : cases) {
    CommandLine cl = ParseCommandLine(c.words);
    EXPECT_EQ(cl.minimize, c.minimize) << testing::PrintToString(c.words);
    EXPECT_EQ(cl.allowExit, c.allowExit) << testing::PrintToString(c.words);
  }
}

TEST(PortOrder, ComNumbersThenBytes) {
  std::vector<std::string> list;
  for (const char* p : {"COM10", "CNCA0", "COM2", "ttyX", "COM1", "COM2*", "Cb", "COM"})
    InsertPortSorted(list, p);
  // COM names form the first group and go by number, so COM10 follows COM2, and a starred name
  // follows its plain twin. The rest go by byte value, which puts the capital N of CNCA0 before
  // the small b of Cb.
  EXPECT_EQ(list, (std::vector<std::string>{"COM", "COM1", "COM2", "COM2*", "COM10", "CNCA0", "Cb", "ttyX"}));
}

// Ports are stored from index 1. The record starts zeroed, so the entry after the last port is
// empty and ends the list.
PoolRecord pool(const char* name, std::vector<const char*> ports) {
  PoolRecord r{};
  SetField(r.Name, name);
  for (size_t i = 0; i < ports.size(); ++i) SetField(r.Ports[i + 1], ports[i]);
  return r;
}

TEST(PortLists, AssignedAvailableAndOtherPoolsHidden) {
  PoolTableCopy t{};
  t.rec[1] = pool("A", {"COM10", "COM1", "COM9"});  // COM9 is not on the machine
  t.rec[2] = pool("B", {"COM3"});
  std::vector<std::pair<std::string, std::string>> machine = {
      {"/dev/ttyS0", "COM1"}, {"/dev/ttyUSB0", "COM10"}, {"/dev/ttyS1", "COM2"},
      {"/dev/ttyS2", "COM3"}, {"CNCA0", "CNCA0"}};
  // The lists are built for pool 1. COM3 belongs to pool 2 and COM9 is not on the machine, so
  // neither shows up in either list.
  PortLists l = BuildPortLists(machine, t.rec, 1);
  EXPECT_EQ(l.assigned, (std::vector<std::string>{"COM1", "COM10"}));
  EXPECT_EQ(l.available, (std::vector<std::string>{"COM2", "CNCA0*"}));

  // Moving, then storing: the missing COM9 drops out of the pool, the marker never lands in it.
  MovePorts(l.available, l.assigned, {1, 0});
  EXPECT_TRUE(l.available.empty());
  EXPECT_EQ(l.assigned, (std::vector<std::string>{"COM1", "COM2", "COM10", "CNCA0*"}));
  // Index 2 is COM10. Index 7 lies past the four entries and is ignored.
  MovePorts(l.assigned, l.available, {2, 7});
  EXPECT_EQ(l.available, (std::vector<std::string>{"COM10"}));
  StorePorts(l.assigned, t.rec[1]);
  EXPECT_EQ(FieldView(t.rec[1].Ports[1]), "COM1");
  EXPECT_EQ(FieldView(t.rec[1].Ports[2]), "COM2");
  EXPECT_EQ(FieldView(t.rec[1].Ports[3]), "CNCA0");
  EXPECT_EQ(t.rec[1].Ports[4][0], '\0');
}

TEST(PortLists, DuplicatesMoveTogetherAndStoreOnce) {
  std::vector<std::string> from = {"COM1", "COM1*", "COM2"}, to;
  // Only COM1* is picked, but COM1 is the same port without its star and goes along. Left behind,
  // it would be offered as available while assigned.
  MovePorts(from, to, {1});
  EXPECT_EQ(from, (std::vector<std::string>{"COM2"}));
  EXPECT_EQ(to, (std::vector<std::string>{"COM1", "COM1*"}));
  PoolRecord r{};
  StorePorts(to, r);
  EXPECT_EQ(FieldView(r.Ports[1]), "COM1");
  EXPECT_EQ(r.Ports[2][0], '\0');
}

TEST(Pools, RemoveMovesLaterPoolsDown) {
  PoolTableCopy t{};
  for (int n = 1; n <= kMaxPools; ++n) t.rec[n] = pool(("P" + std::to_string(n)).c_str(), {});
  EXPECT_EQ(NamedPoolCount(t), 16);
  // Pools are numbered from 1, so 0 can stand for "no free place".
  EXPECT_EQ(FirstFreePool(t), 0);
  t.defDomain[3] = "D3";
  // Places 3 to 16 each move down by one and place 16 becomes free. defDomain is kept beside the
  // records and has to shift with them, or P3 would end up with another pool's domain.
  RemovePoolAt(t, 2);
  EXPECT_EQ(NamedPoolCount(t), 15);
  EXPECT_EQ(FieldView(t.rec[2].Name), "P3");
  EXPECT_EQ(t.defDomain[2], "D3");
  EXPECT_EQ(FieldView(t.rec[15].Name), "P16");
  EXPECT_EQ(FirstFreePool(t), 16);
}

// Times are counted in ticks of 100 nanoseconds, ten million to the second.
constexpr int64_t kSecond = 10'000'000;

std::vector<std::string> usersOf(const std::vector<Connection>& t, const std::vector<int>& rows) {
  std::vector<std::string> out;
  for (int i : rows) out.push_back(t[static_cast<size_t>(i)].user);
  return out;
}

TEST(Connections, FilterAndStableSortByColumn) {
  const int64_t now = 1'000'000 * kSecond;
  // The connections have lasted 50, 10 and 90 seconds. Sorting returns indexes into this table,
  // and the table itself stays as it is.
  std::vector<Connection> t = {
      {"bob", "h1", "10.0.0.2", "COM10", "A", now - 50 * kSecond, 1, 0, 0},
      {"amy", "h2", "10.0.0.1", "COM2", "B", now - 10 * kSecond, 2, 0, 0},
      {"bob", "h3", "10.0.0.3", "COM1", "A", now - 90 * kSecond, 3, 0, 0},
  };
  struct Case {
    std::vector<int> clicks;
    std::string filter;
    std::vector<std::string> users;
  } cases[] = {
      {{}, "", {"amy", "bob", "bob"}},          // user, equal rows keep table order
      {{0}, "", {"bob", "bob", "amy"}},         // second click on the sort column turns it
      {{3}, "", {"bob", "amy", "bob"}},         // port: COM1, COM2, COM10
      {{5}, "", {"amy", "bob", "bob"}},         // duration: newest first on the first click
      {{5, 5}, "", {"bob", "bob", "amy"}},      // and last on the second
      {{6}, "", {"amy", "bob", "bob"}},         // byte columns do not sort
      {{}, "A", {"bob", "bob"}},
  };
  for (const Case& c : cases) {
    // A fresh state sorts by user, ascending, which is why a single click on column 0 already
    // reverses the order.
    SortState s;
    for (int col : c.clicks) s.Click(col);
    EXPECT_EQ(usersOf(t, OrderConnections(t, c.filter, s)), c.users)
        << testing::PrintToString(c.clicks) << " " << c.filter;
  }
  SortState byDuration;
  byDuration.Click(kColDuration);
  // Compared by index, since the user names cannot tell the two bobs apart.
  EXPECT_EQ(OrderConnections(t, "", byDuration), (std::vector<int>{1, 0, 2}));
}

TEST(Connections, DurationIsATimeOfDay) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {{0, "00:00:00"}, {59, "00:00:59"}, {3661, "01:01:01"},
               {25 * 3600, "01:00:00"}, {24 * 3600 + 30 * 60, "00:30:00"}, {86399, "23:59:59"}};
  // Whole days are dropped: 25 hours are 90000 seconds, less 86400 leaves 3600, shown as 01:00:00.
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.seconds * kSecond, 0), c.text) << c.seconds;
}

ActivityRecord rec(const std::string& pool, int n) {
  ActivityRecord r;
  r.pool = pool;
  r.comment = std::to_string(n);
  return r;
}

TEST(Activity, StoreOf600AndRowsOf500) {
  ActivityStore s;
  for (int i = 1; i <= 601; ++i) s.Add(rec(i % 2 ? "A" : "B", i));
  EXPECT_EQ(s.Stored(), 600u);
  ASSERT_EQ(s.Rows().size(), 500u);
  EXPECT_EQ(s.Rows().front().comment, "102");  // the 501st line pushed out the top row
  // The oldest stored line is gone: a filter cannot bring it back.
  s.SetFilter("A");
  EXPECT_EQ(s.Rows().size(), 300u);
  EXPECT_EQ(s.Rows().front().comment, "3");
  EXPECT_FALSE(s.Add(rec("B", 602)));  // stored, not shown
  EXPECT_TRUE(s.Add(rec("A", 603)));
  s.SetFilter("");
  EXPECT_EQ(s.Rows().back().comment, "603");
  s.Clear();
  EXPECT_EQ(s.Stored(), 0u);
  EXPECT_TRUE(s.Rows().empty());
}

TEST(Activity, LogLineFields) {
  // The ninth field takes everything after the eighth tab, further tabs included, without the line
  // end.
  ActivityRecord r = ParseLogLine("2026-01-02 03:04:05\tSYS\t1.2.3.4\tCOM1\tP\tOPEN\tu\t555\tnote\twith tab\r\n");
  EXPECT_EQ(r.time, "2026-01-02 03:04:05");
  EXPECT_EQ(r.port, "COM1");
  EXPECT_EQ(r.phone, "555");
  EXPECT_EQ(r.comment, "note\twith tab");
  ActivityRecord shortLine = ParseLogLine("only\ttwo");
  EXPECT_EQ(shortLine.system, "two");
  EXPECT_EQ(shortLine.comment, "");
}

TEST(Layout, DpiFactors) {
  EXPECT_DOUBLE_EQ(DpiFactor(96), 1.0);
  // This is not the plain quotient 120 / 96 = 1.25, while 96 and 72 do give theirs.
  EXPECT_DOUBLE_EQ(DpiFactor(120), 1.34765625);
  EXPECT_DOUBLE_EQ(DpiFactor(72), 0.75);
}

}  // namespace
}  // namespace quorin
