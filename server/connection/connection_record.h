#pragma once
// The texts of one connection that other threads read: the board, the log
// records, the host. Guarded by their own lock, read only as a whole copy, so a
// reader never sees half an update and never holds the lock while it logs.
#include <cstdint>
#include <mutex>
#include <string>

namespace quorin {

struct ConnectionFields {
  int32_t id = 0;
  std::string address;
  std::string hostName = "Unknown";
  std::string user;
  std::string displayPort;    // at most 7 characters, shown on the board
  std::string displayPool;    // set once the relay starts
  std::string poolName;       // of the connection's pool record, for log records
  std::string chosenPort;
  std::string requestedPool;  // as the client asked, for the records of a refusal
  std::string requestedPort;
  int64_t startTime = 0;
};

class ConnectionRecord {
 public:
  ConnectionFields Snapshot() const {
    std::lock_guard<std::mutex> lk(mu_);
    return fields_;
  }
  int32_t Id() const {
    std::lock_guard<std::mutex> lk(mu_);
    return fields_.id;
  }
  // Changes several fields as one step: `change` runs under the lock and must not log.
  template <typename Change>
  void Update(Change&& change) {
    std::lock_guard<std::mutex> lk(mu_);
    change(fields_);
  }
  void SetUser(std::string user) {
    Update([&](ConnectionFields& f) { f.user = std::move(user); });
  }
  void SetHostName(std::string name) {
    Update([&](ConnectionFields& f) { f.hostName = std::move(name); });
  }
  void SetChosenPort(std::string port) {
    Update([&](ConnectionFields& f) { f.chosenPort = std::move(port); });
  }

 private:
  mutable std::mutex mu_;
  ConnectionFields fields_;
};

}  // namespace quorin
