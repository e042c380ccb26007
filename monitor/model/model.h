#pragma once
// The monitor's logic without widgets: command line, port lists and their order,
// the pool tables, the connection list's filter and order, the activity store and
// the layout factors. Everything here is tested without a display.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config/pool.h"

namespace quorin::monitor {

// ---- command line ----

struct CommandLine {
  bool minimize = false;
  bool allowExit = false;
};
// Looks at the first 10 words; the first "-minimize" or "-allowexit" (case
// ignored) takes effect and ends the scan, so at most one of them is in force.
CommandLine ParseCommandLine(const std::vector<std::string>& words);

// ---- ports ----

// A port listed under its own device name carries this marker.
inline constexpr char kPortMarker = '*';
std::string_view WithoutMarker(std::string_view name);
// Order of the port lists: COM names first, by their number (COM2 before COM10);
// other names after them, by unsigned byte comparison.
bool PortLess(std::string_view a, std::string_view b);
// Inserts before the first entry that sorts after name, or at the end.
void InsertPortSorted(std::vector<std::string>& list, std::string name);

struct PortLists {
  std::vector<std::string> available;
  std::vector<std::string> assigned;
};
// machinePorts: (device, COM name) in map order, at most 256 taken. table[1..16].
// Assigned: the machine ports that the current pool lists; available: those no pool lists.
PortLists BuildPortLists(const std::vector<std::pair<std::string, std::string>>& machinePorts,
                         const PoolRecord* table, int currentPool);
// Moves the selected entries (indexes into from) to the other list: for each, every
// entry of the same name leaves from and goes to its sorted place in to.
void MovePorts(std::vector<std::string>& from, std::vector<std::string>& to,
               std::vector<int> selected);
// Clears the pool's 256 port entries and fills them from the assigned list in order,
// without the marker and without duplicates.
void StorePorts(const std::vector<std::string>& assigned, PoolRecord& rec);

// ---- pools ----

// A table of 17 records; index 0 is never a pool.
struct PoolTableCopy {
  PoolRecord rec[kMaxPools + 1];
  std::string defDomain[kMaxPools + 1];
};
int NamedPoolCount(const PoolTableCopy& t);
// The first record with an empty name (1..16), or 0 when all 16 are pools.
int FirstFreePool(const PoolTableCopy& t);
// Removes pool n: the later records move down one place, record 16 loses its name.
void RemovePoolAt(PoolTableCopy& t, int n);

// ---- connections ----

struct Connection {
  std::string user, system, ip, port, pool;
  int64_t startTime = 0;   // file time: 100 ns units since 1601, UTC
  int32_t id = 0;
  uint32_t bytesToPort = 0;
  uint32_t bytesToClient = 0;
};

enum ConnColumn { kColUser, kColSystem, kColIp, kColPort, kColPool, kColDuration, kColBytesSent,
                  kColBytesReceived, kConnColumns };

struct SortState {
  int column = kColUser;
  int direction = 1;
  // Columns 0..5 sort: the same column again turns the direction, another one starts at +1.
  void Click(int clicked);
};
// Rows of the connection list: indexes into table, filtered by pool name (empty:
// all) and ordered stably by the sort state.
std::vector<int> OrderConnections(const std::vector<Connection>& table, std::string_view poolFilter,
                                  const SortState& sort);
// now - start as a time of day, "hh:mm:ss" (a connection of 25 hours shows 01:00:00).
std::string FormatDuration(int64_t nowFileTime, int64_t startFileTime);
int64_t FileTimeNow();

// ---- activity log ----

struct ActivityRecord {
  std::string time;  // "YYYY-MM-DD hh:mm:ss"
  std::string system, ip, port, pool, event, user, phone, comment;
};
std::string LocalTimeText();
// One line of a text log: up to nine tab-separated fields in the record's order.
ActivityRecord ParseLogLine(std::string_view line);

// The store behind the activity list: at most 600 entries, at most 500 rows.
class ActivityStore {
 public:
  static constexpr size_t kMaxStored = 600;
  static constexpr size_t kMaxRows = 500;
  // Adds an entry; true when it passes the filter and so becomes a row.
  bool Add(ActivityRecord r);
  void SetFilter(std::string pool);
  const std::string& Filter() const { return filter_; }
  void Clear();
  const std::deque<ActivityRecord>& Rows() const { return rows_; }
  size_t Stored() const { return store_.size(); }

 private:
  bool passes(const ActivityRecord& r) const { return filter_.empty() || r.pool == filter_; }
  std::deque<ActivityRecord> store_;
  std::deque<ActivityRecord> rows_;
  std::string filter_;
};

// ---- layout ----

// dpi / 96, and above 1 raised to f * (f * f / 20 + 1): 120 dpi gives 1.34765625.
double DpiFactor(double dpi);

}  // namespace quorin::monitor
