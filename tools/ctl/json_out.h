#pragma once
// QuorinSvcCtl's JSON (schema 1): the status as one object, the activity as one object
// per line. Texts from the board are single bytes of no declared encoding; they come
// out as valid UTF-8 (bytes that are not UTF-8 read as Latin-1) with every control
// character escaped.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/board/status_board.h"

namespace quorin::ctljson {

inline constexpr int kSchema = 1;

// A JSON string literal, quotes included.
std::string Quote(std::string_view bytes);

// One object, keys in the order they are added; values are JSON text.
class Object {
 public:
  Object& Text(std::string_view key, std::string_view bytes);
  Object& Number(std::string_view key, int64_t value);
  Object& Null(std::string_view key);
  Object& Raw(std::string_view key, std::string json);
  std::string Str() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// Board state value as the schema names it: running, started, stopped, removed, or
// "unknown" for a value no server posts.
std::string StateName(int32_t state);
// Time as RFC 3339 in UTC ("2026-12-14T20:53:54Z").
std::string UtcTime(std::time_t t);

// The status: state, version and every connection.
std::string Status(std::string_view state, const std::vector<board::ConnectionRecord>& connections);
// One board message as a line of tail --json; nullopt for messages tail does not show
// (the heartbeat). readAt is empty for messages that were on the board before.
std::optional<std::string> TailLine(const board::Message& m, std::optional<std::time_t> readAt);

}  // namespace quorin::ctljson
