// The counters and their exposition in the OpenMetrics text format.
#include <array>
#include <map>
#include <mutex>

#include "common/platform/installed.h"
#include "common/text/utf8.h"
#include "server/metrics/metrics.h"

#ifndef QUORIN_VERSION
// Counts what the server does in relaxed atomics and turns them into one text page for a scraper.
// Counting functions reach the installed registry, find or make the pool's entry under its mutex,
// and add one outside it. Gauges are not stored here: a callback given to SetLiveSource supplies
// them as a Live when Render is called. Render first makes sure each live pool has an entry, then
// walks the pools under the mutex and writes one metric family after another.
#define QUORIN_VERSION "unknown"
#endif

namespace quorin::metrics {
namespace {

// Each counter stands alone and publishes no other data, so atomic adds are enough. A page is
// therefore no snapshot: one counter may already include an event that another does not yet show.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Indexed by the numeric value of Refusal, so the order here must follow the enum. The size is
// written out: a name left off the end would compile as a null pointer, and it also sizes the
// counters of each pool.
constexpr std::array<const char*, 8> kRefusalNames = {"no_port",   "unknown_pool", "hour",         "login_failed",
                                                      "login_timeout", "throttled", "tls_required", "tls_setup"};
// Same rule as above, for EndReason.
constexpr std::array<const char*, 9> kEndNames = {"client", "refused", "idle", "reset", "hour",
                                                  "credentials", "port_lost", "server_stop", "error"};

// Everything counted of one pool. Only the bytes are on the relay's path; the rest are
// rare events.
struct PoolCounters {
  // Shared, so whoever got it from BytesOf can go on adding after this registry has been replaced
  // and freed.
  std::shared_ptr<PoolBytes> bytes = std::make_shared<PoolBytes>();
  std::array<std::atomic<uint64_t>, kRefusalNames.size()> refusals{};
  std::atomic<uint64_t> failedLogins{0};
  std::atomic<uint64_t> portErrors{0};
  std::atomic<uint64_t> devicesLost{0};
};

}  // namespace

struct Registry {
  std::mutex mu;  // guards the map, not the counters
  // Entries are added and never erased, and each sits behind its own pointer, so a reference stays
  // good while the registry lives. std::less<> lets a string_view be looked up without building a
  // string.
  std::map<std::string, std::unique_ptr<PoolCounters>, std::less<>> pools;
  std::array<std::atomic<uint64_t>, kEndNames.size()> ends{};
  std::atomic<uint64_t> addressBlocks{0};
  std::atomic<uint64_t> boardPosted{0};
  std::atomic<uint64_t> boardDropped{0};
  std::atomic<int64_t> startTime{0};
  LiveSource live;  // under mu

  // Finds or makes the entry. It takes mu itself, so calling it with mu held would deadlock. The
  // reference is used after the lock is gone, which holds only because entries stay put.
  PoolCounters& Pool(std::string_view name) {
    std::lock_guard lk(mu);
    auto it = pools.find(name);
    if (it == pools.end()) it = pools.emplace(std::string(name), std::make_unique<PoolCounters>()).first;
    return *it->second;
  }
};

namespace {

Installed<Registry> g_registry;  // the one the counting functions reach

// Returns a share, not a reference: the registry stays alive until the caller's statement or
// variable ends, even if another is installed meanwhile.
std::shared_ptr<Registry> registry() { return g_registry.GetOrDefault(); }

// A label value: UTF-8, with backslash, quote and line feed escaped.
std::string labelValue(std::string_view raw) {
  std::string out;
  // Working byte by byte is enough, since no byte of a multi-byte UTF-8 character equals one of
  // the three escaped ones. A pool named a"b comes out as a\"b.
  for (char c : ToValidUtf8(raw)) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

class Writer {
 public:
  // Opens a family; its samples must follow before the next family starts. Counters are named here
  // without the _total their samples carry, and a unit must also be the ending of the name, as in
  // quorin_relayed_bytes.
  void Family(const char* name, const char* type, const char* help, const char* unit = nullptr) {
    out_ += "# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
    if (unit) {
      out_ += "# UNIT ";
      out_ += name;
      out_ += ' ';
      out_ += unit;
      out_ += '\n';
    }
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += '\n';
  }
  // name{labels} value; labels are (key, raw value) pairs.
  void Sample(std::string_view name, std::initializer_list<std::pair<const char*, std::string_view>> labels,
              uint64_t value) {
    out_ += name;
    if (labels.size() > 0) {
      out_ += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += k;
        out_ += "=\"";
        out_ += labelValue(v);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += std::to_string(value);
    out_ += '\n';
  }
  std::string Finish() {
    // OpenMetrics requires this end mark; without it a reader takes the page as cut short.
    out_ += "# EOF\n";
    // Moves the text out, so the writer is spent after this call.
    return std::move(out_);
  }

 private:
  std::string out_;
};

}  // namespace

// Takes the mutex for the lookup, so a relay is better off keeping the result than asking per
// block.
std::shared_ptr<PoolBytes> BytesOf(std::string_view pool) { return registry()->Pool(pool).bytes; }

void CountRefusal(Refusal why, std::string_view pool) {
  registry()->Pool(pool).refusals[static_cast<size_t>(why)].fetch_add(1, kRelaxed);
}

void CountEnd(EndReason why) { registry()->ends[static_cast<size_t>(why)].fetch_add(1, kRelaxed); }

void CountFailedLogin(std::string_view pool) { registry()->Pool(pool).failedLogins.fetch_add(1, kRelaxed); }

void CountAddressBlocked() { registry()->addressBlocks.fetch_add(1, kRelaxed); }

void CountPortError(std::string_view pool) { registry()->Pool(pool).portErrors.fetch_add(1, kRelaxed); }

void CountDeviceLost(std::string_view pool) { registry()->Pool(pool).devicesLost.fetch_add(1, kRelaxed); }

void CountBoardMessage(bool posted) {
  auto r = registry();
  (posted ? r->boardPosted : r->boardDropped).fetch_add(1, kRelaxed);
}

void SetLiveSource(LiveSource source) {
  auto r = registry();
  std::lock_guard lk(r->mu);
  // Under mu because Render copies the function at the same time. An empty source makes Render use
  // a default Live.
  r->live = std::move(source);
}

void SetStartTime(std::time_t when) { registry()->startTime.store(static_cast<int64_t>(when), kRelaxed); }

std::string Render() {
  LiveSource source;
  {
    auto r = registry();
    std::lock_guard lk(r->mu);
    // Copied so that the source runs without mu: it may then take its own locks or call the
    // counting functions, which lock mu too.
    source = r->live;
  }
  return Render(source ? source() : Live{});
}

std::string Render(const Live& live) {
  const auto held = registry();
  Registry& r = *held;
  // Every configured pool shows up from the first scrape, with zeros, so rates work at
  // once; pools counted earlier (before a reload took them away) keep their series.
  for (const PoolLive& p : live.pools) r.Pool(p.name);
  // Must come after the loop above, as Pool locks this same mutex. Held to the end so that no new
  // pool changes the map during the walks.
  std::lock_guard lk(r.mu);
  Writer w;
  w.Family("quorin_build", "info", "Version of the running server.");
  w.Sample("quorin_build_info", {{"version", QUORIN_VERSION}}, 1);
  w.Family("quorin_start_time_seconds", "gauge", "When the server started, in seconds since the epoch.", "seconds");
  // Negative numbers are raised to 0 before the cast, here and in the gauges below; -1 would
  // otherwise print as 18446744073709551615.
  w.Sample("quorin_start_time_seconds", {}, static_cast<uint64_t>(std::max<int64_t>(0, r.startTime.load(kRelaxed))));

  w.Family("quorin_connections_open", "gauge",
           "Open client connections by the pool whose port they hold (\"\": no port yet).");
  w.Sample("quorin_connections_open", {{"pool", ""}}, static_cast<uint64_t>(std::max(0, live.withoutPort)));
  for (const PoolLive& p : live.pools)
    w.Sample("quorin_connections_open", {{"pool", p.name}}, static_cast<uint64_t>(std::max(0, p.connections)));
  w.Family("quorin_ports", "gauge", "Ports listed in each pool, free or held by a connection.");
  for (const PoolLive& p : live.pools) {
    w.Sample("quorin_ports", {{"pool", p.name}, {"state", "busy"}}, static_cast<uint64_t>(std::max(0, p.portsBusy)));
    w.Sample("quorin_ports", {{"pool", p.name}, {"state", "free"}}, static_cast<uint64_t>(std::max(0, p.portsFree)));
  }

  w.Family("quorin_relayed_bytes", "counter", "Bytes relayed per pool, to the port and to the client.", "bytes");
  // The map is walked again for each family because the format wants a family's samples together,
  // not grouped by pool.
  for (const auto& [name, c] : r.pools) {
    if (name.empty()) continue;  // relaying always happens on a configured pool
    w.Sample("quorin_relayed_bytes_total", {{"pool", name}, {"direction", "to_port"}}, c->bytes->toPort.load(kRelaxed));
    w.Sample("quorin_relayed_bytes_total", {{"pool", name}, {"direction", "to_client"}},
             c->bytes->toClient.load(kRelaxed));
  }
  w.Family("quorin_refusals", "counter", "Clients turned away before relaying, by pool and reason.");
  for (const auto& [name, c] : r.pools)
    for (size_t i = 0; i < kRefusalNames.size(); ++i) {
      const uint64_t n = c->refusals[i].load(kRelaxed);
      // Unknown pools count under "" alone, and "" shows only what happened to it.
      const bool unknownReason = i == static_cast<size_t>(Refusal::kUnknownPool);
      // A named pool gets seven lines, zeros included, one for each reason but the unknown pool.
      // With a single unknown-pool refusal counted under "", that name gets just one line.
      if (name.empty() ? n > 0 : !unknownReason) w.Sample("quorin_refusals_total", {{"pool", name}, {"reason", kRefusalNames[i]}}, n);
    }
  w.Family("quorin_connections_closed", "counter", "Connections ended, by reason.");
  for (size_t i = 0; i < kEndNames.size(); ++i)
    w.Sample("quorin_connections_closed_total", {{"reason", kEndNames[i]}}, r.ends[i].load(kRelaxed));
  w.Family("quorin_failed_logins", "counter", "Wrong logins or passwords, each attempt counted.");
  for (const auto& [name, c] : r.pools)
    if (!name.empty()) w.Sample("quorin_failed_logins_total", {{"pool", name}}, c->failedLogins.load(kRelaxed));
  w.Family("quorin_address_blocks", "counter", "Client addresses blocked after failed logins.");
  w.Sample("quorin_address_blocks_total", {}, r.addressBlocks.load(kRelaxed));
  w.Family("quorin_blocked_addresses", "gauge", "Client addresses blocked now.");
  w.Sample("quorin_blocked_addresses", {}, static_cast<uint64_t>(std::max(0, live.blockedAddresses)));
  w.Family("quorin_port_errors", "counter", "Ports that could not be opened or written (busy ports not counted).");
  for (const auto& [name, c] : r.pools)
    if (!name.empty()) w.Sample("quorin_port_errors_total", {{"pool", name}}, c->portErrors.load(kRelaxed));
  w.Family("quorin_port_devices_lost", "counter", "Port devices that went away during a session.");
  for (const auto& [name, c] : r.pools)
    if (!name.empty()) w.Sample("quorin_port_devices_lost_total", {{"pool", name}}, c->devicesLost.load(kRelaxed));
  w.Family("quorin_board_messages", "counter", "Messages for the status board, posted or dropped.");
  w.Sample("quorin_board_messages_total", {{"outcome", "posted"}}, r.boardPosted.load(kRelaxed));
  w.Sample("quorin_board_messages_total", {{"outcome", "dropped"}}, r.boardDropped.load(kRelaxed));
  return w.Finish();
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }
// Totals are not carried over: counts already made stay in the registry that took them.
void InstallRegistry(std::shared_ptr<Registry> registry) { g_registry.Install(std::move(registry)); }

}  // namespace quorin::metrics
