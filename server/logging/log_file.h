#pragma once
// The text log files. A link or anything but a regular file at a log's name is refused
// (the folder may be the quorin group's); a refused file is said once, as an event,
// until it takes a line again; a line that cannot be written is said on stderr once
// for each reason, not once per line.
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

class LogFiles {
 public:
  // Appends "<timestamp>\t<f1>\t...\t<fn>\r\r\n" to folder/file. False when it cannot be opened.
  bool Append(const std::string& folder, const std::string& file, std::string_view timestamp,
              std::span<const std::string_view> fields);
  // Paths refused since the last call, each once until it takes a line again.
  std::vector<std::string> TakeRefused();

 private:
  void noteRefused(const std::string& path);
  void noteWritable(const std::string& path);
  void noteFailure(const std::string& path, int err);

  std::mutex refusedMu_;
  std::set<std::string> refusedSaid_;
  std::vector<std::string> refusedNews_;
  std::mutex failuresMu_;
  std::set<int> failuresSaid_;
};

}  // namespace quorin
