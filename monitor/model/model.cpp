/*
 * Works on plain containers and strings that the caller owns; only the activity store keeps state
 * between calls. The port functions form a chain: BuildPortLists splits the machine's ports into
 * two sorted lists, MovePorts shifts names between them, and StorePorts writes the assigned list
 * back into the record's slots. One comparison, comparePorts, ranks names both there and in the
 * connection list's port column, so the two agree. Pool and port slots count from 1 and the first
 * empty one ends the used part, which is why removing and storing leave no gaps.
 */
#include "monitor/model/model.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quorin::monitor {
namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool isCom(std::string_view s) { return s.size() >= 3 && s.substr(0, 3) == "COM"; }

// The number after "COM" as atoi reads it; saturates instead of overflowing.
long long comNumber(std::string_view s) {
  long long v = 0;
  // A name without digits after "COM" counts as 0, and any other character ends the number:
  // "COM3*" gives 3, so the marker does not affect the order of COM ports.
  for (size_t i = 3; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // Before a step v is at most 10^12, so it ends at no more than 10^13 + 9, well inside long
    // long. Later digits are ignored, so huge numbers with the same leading digits tie.
    if (v > 1'000'000'000'000LL) break;
  }
  return v;
}

int byteCompare(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  // memcmp compares unsigned bytes, so 0x80 and above sort after ASCII even where char is signed.
  // It is skipped for length 0, where a view's data() may be null.
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// -1, 0, 1 in port-list order.
int comparePorts(std::string_view a, std::string_view b) {
  bool ca = isCom(a), cb = isCom(b);
  if (ca != cb) return ca ? -1 : 1;
  if (ca) {
    long long na = comNumber(a), nb = comNumber(b);
    return na < nb ? -1 : (na > nb ? 1 : 0);
  }
  return byteCompare(a, b);
}

int compareConnections(const Connection& a, const Connection& b, int column) {
  switch (column) {
    case kColUser: return byteCompare(a.user, b.user);
    case kColSystem: return byteCompare(a.system, b.system);
    case kColIp: return byteCompare(a.ip, b.ip);
    case kColPort: return comparePorts(a.port, b.port);
    case kColPool: return byteCompare(a.pool, b.pool);
    // Older is greater.
    case kColDuration: return a.startTime > b.startTime ? -1 : (a.startTime < b.startTime ? 1 : 0);
    // Columns without an order tie on each pair, so the stable sort leaves the table order.
    default: return 0;
  }
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& words) {
  CommandLine cl;
  for (size_t i = 0; i < words.size() && i < 10; ++i) {
    if (equalNoCase(words[i], "-allowexit")) {
      cl.allowExit = true;
      break;
    }
    if (equalNoCase(words[i], "-minimize")) {
      cl.minimize = true;
      break;
    }
  }
  return cl;
}

std::string_view WithoutMarker(std::string_view name) {
  if (!name.empty() && name.back() == kPortMarker) name.remove_suffix(1);
  return name;
}

bool PortLess(std::string_view a, std::string_view b) { return comparePorts(a, b) < 0; }

void InsertPortSorted(std::vector<std::string>& list, std::string name) {
  auto at = std::find_if(list.begin(), list.end(),
                         [&](const std::string& e) { return PortLess(name, e); });
  // An equal name lands after its equals, which keeps arrival order among ties such as "COM1" and
  // "COM01". The list must already be sorted.
  list.insert(at, std::move(name));
}

PortLists BuildPortLists(const std::vector<std::pair<std::string, std::string>>& machinePorts,
                         const PoolRecord* table, int currentPool) {
  // Reads slots from 1 up to the first empty one, so a port behind a gap would not be found. n is
  // not checked here; both callers keep it within 1..kMaxPools.
  auto poolHas = [&](int n, std::string_view port) {
    const PoolRecord& r = table[n];
    for (int k = 1; k <= kMaxPortSlots && r.Ports[k][0] != '\0'; ++k)
      if (FieldView(r.Ports[k]) == port) return true;
    return false;
  };
  PortLists lists;
  size_t taken = 0;
  for (const auto& [device, name] : machinePorts) {
    // Counts each machine port looked at, including those that end up in neither list.
    if (taken++ >= static_cast<size_t>(kMaxPortSlots)) break;
    // Only the displayed text gets the marker; the pools are searched by the bare name.
    std::string shown = device == name ? name + kPortMarker : name;
    if (currentPool >= 1 && currentPool <= kMaxPools && poolHas(currentPool, name)) {
      InsertPortSorted(lists.assigned, shown);
      continue;
    }
    bool inAnyPool = false;
    // A port that only another pool holds appears in neither list. With currentPool outside
    // 1..kMaxPools nothing is assigned, and only ports free of all pools are shown.
    for (int n = 1; n <= kMaxPools && !inAnyPool; ++n) inAnyPool = poolHas(n, name);
    if (!inAnyPool) InsertPortSorted(lists.available, shown);
  }
  return lists;
}

void MovePorts(std::vector<std::string>& from, std::vector<std::string>& to,
               std::vector<int> selected) {
  // Work by name: removing entries shifts the indexes of the others.
  std::vector<std::string> names;
  for (int i : selected)
    if (i >= 0 && static_cast<size_t>(i) < from.size()) names.push_back(from[i]);
  for (const std::string& picked : names) {
    // The key views the copy in names, not an entry of from, so it stays valid while entries are
    // moved out and erased. An index selected twice finds nothing the second time.
    std::string_view key = WithoutMarker(picked);
    std::vector<std::string> moved;
    for (auto it = from.begin(); it != from.end();) {
      if (WithoutMarker(*it) == key) {
        moved.push_back(std::move(*it));
        it = from.erase(it);
      } else {
        ++it;
      }
    }
    for (std::string& m : moved) InsertPortSorted(to, std::move(m));
  }
}

void StorePorts(const std::vector<std::string>& assigned, PoolRecord& rec) {
  std::memset(rec.Ports, 0, sizeof(rec.Ports));
  int k = 1;
  for (const std::string& entry : assigned) {
    if (k > kMaxPortSlots) break;
    std::string_view name = WithoutMarker(entry);
    bool seen = false;
    for (int j = 1; j < k && !seen; ++j) seen = FieldView(rec.Ports[j]) == name;
    // k advances only when a name is stored, so a skipped duplicate leaves no empty slot that
    // would end the list early.
    if (!seen) SetField(rec.Ports[k++], name);
  }
}

int NamedPoolCount(const PoolTableCopy& t) {
  int n = 0;
  while (n < kMaxPools && t.rec[n + 1].Name[0] != '\0') ++n;
  return n;
}

int FirstFreePool(const PoolTableCopy& t) {
  for (int n = 1; n <= kMaxPools; ++n)
    if (t.rec[n].Name[0] == '\0') return n;
  return 0;
}

void RemovePoolAt(PoolTableCopy& t, int n) {
  if (n < 1 || n > kMaxPools) return;
  // Removing pool 3 copies 4 to 3, 5 to 4 and so on up to 16 to 15. The default domain lives
  // outside the record and has to move along with it.
  for (int i = n; i < kMaxPools; ++i) {
    t.rec[i] = t.rec[i + 1];
    t.defDomain[i] = t.defDomain[i + 1];
  }
  t.rec[kMaxPools].Name[0] = '\0';
}

void SortState::Click(int clicked) {
  if (clicked < 0 || clicked > kColDuration) return;
  if (clicked == column) {
    direction = -direction;
  } else {
    column = clicked;
    direction = 1;
  }
}

std::vector<int> OrderConnections(const std::vector<Connection>& table, std::string_view poolFilter,
                                  const SortState& sort) {
  std::vector<int> rows;
  for (size_t i = 0; i < table.size(); ++i)
    if (poolFilter.empty() || table[i].pool == poolFilter) rows.push_back(static_cast<int>(i));
  std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
    // Multiplying by the direction reverses the order but leaves ties at 0, so equal rows keep
    // table order both ways.
    return compareConnections(table[a], table[b], sort.column) * sort.direction < 0;
  });
  return rows;
}

std::string FormatDuration(int64_t nowFileTime, int64_t startFileTime) {
  constexpr int64_t kTicksPerSecond = 10'000'000;
  int64_t seconds = (nowFileTime - startFileTime) / kTicksPerSecond;
  // The remainder keeps the sign: a start one second ahead of now gives -1, then 86399, shown as
  // 23:59:59.
  seconds %= 86400;
  if (seconds < 0) seconds += 86400;  // a clock set back shows a time of day all the same
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d", static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return buf;
}

int64_t FileTimeNow() {
  // 100 ns units since 1601-01-01 UTC.
  constexpr int64_t kEpochDiff = 116444736000000000LL;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  return kEpochDiff + ns / 100;
}

std::string LocalTimeText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

ActivityRecord ParseLogLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  ActivityRecord r;
  std::string* fields[9] = {&r.time, &r.system, &r.ip,    &r.port,   &r.pool,
                            &r.event, &r.user,  &r.phone, &r.comment};
  // A line with fewer tabs leaves the remaining fields empty: "a", tab, "b" sets time to "a" and
  // system to "b".
  for (int f = 0; f < 9; ++f) {
    size_t tab = line.find('\t');
    // The comment takes the rest of the line.
    if (f == 8 || tab == std::string_view::npos) {
      *fields[f] = std::string(line);
      break;
    }
    *fields[f] = std::string(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  return r;
}

bool ActivityStore::Add(ActivityRecord r) {
  // Stored whatever the filter says, so that SetFilter can later rebuild the rows for another
  // pool. Each deque is trimmed by its own length, so a row may outlast its stored entry until the
  // next SetFilter.
  store_.push_back(r);
  if (store_.size() > kMaxStored) store_.pop_front();
  if (!passes(r)) return false;
  rows_.push_back(std::move(r));
  if (rows_.size() > kMaxRows) rows_.pop_front();
  return true;
}

void ActivityStore::SetFilter(std::string pool) {
  filter_ = std::move(pool);
  rows_.clear();
  for (const ActivityRecord& r : store_)
    if (passes(r)) {
      rows_.push_back(r);
      if (rows_.size() > kMaxRows) rows_.pop_front();
    }
}

void ActivityStore::Clear() {
  store_.clear();
  rows_.clear();
}

double DpiFactor(double dpi) {
  double f = dpi / 96.0;
  // At 96 dpi or below the factor stays linear, 72 dpi giving 0.75; 144 dpi gives 1.5 * (2.25 / 20
  // + 1) = 1.66875.
  if (f > 1.0) f = f * (f * f / 20.0 + 1.0);
  return f;
}

}  // namespace quorin::monitor
