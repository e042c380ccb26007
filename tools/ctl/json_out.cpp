/*
 * Turns board records into JSON text for the status and for single tail lines. Both paths fill an
 * Object, whose adders all end in Raw, and Str joins the collected pairs into the result.
 * Fixed-size character arrays are first cut at their terminator, then Quote makes them valid UTF-8
 * and escapes them. Nothing is printed here and no state is kept between calls; the returned
 * strings have no newline at the end.
 */
#include "tools/ctl/json_out.h"

#include "common/text/utf8.h"

#ifndef QUORIN_VERSION
#define QUORIN_VERSION "unknown"
#endif

namespace quorin::ctljson {
namespace {

constexpr int64_t kUnixEpochFileTime = 116'444'736'000'000'000;  // 1970 in 100 ns units since 1601

// The view points into the record's own array, so it must not outlive the record. An array filled
// to its last byte without a terminator yields all N bytes.
template <size_t N>
std::string_view text(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string_view(field, n);
}

}  // namespace

std::string Quote(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : ToValidUtf8(bytes)) {
    // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would pass the test for
    // control characters below.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // DEL too: a script that prints a field raw must not send terminal controls.
        if (u < 0x20 || u == 0x7f) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

Object& Object::Text(std::string_view key, std::string_view bytes) { return Raw(key, Quote(bytes)); }
Object& Object::Number(std::string_view key, int64_t value) { return Raw(key, std::to_string(value)); }
Object& Object::Null(std::string_view key) { return Raw(key, "null"); }
// The value goes in unchecked, so it must already be valid JSON; only the key is quoted. A key
// added twice appears twice in the output.
Object& Object::Raw(std::string_view key, std::string json) {
  members_.emplace_back(Quote(key), std::move(json));
  return *this;
}

std::string Object::Str() const {
  std::string out = "{";
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) out += ',';
    out += members_[i].first;
    out += ':';
    out += members_[i].second;
  }
  out += '}';
  return out;
}

std::string StateName(int32_t state) {
  switch (state) {
    case board::kStateAlive: return "running";
    case board::kStateStopping: return "stopped";
    case board::kStateStarted: return "started";
    case board::kStateRemoved: return "removed";
  }
  return "unknown";
}

std::string UtcTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Status(std::string_view state, const std::vector<board::ConnectionRecord>& connections) {
  std::string list = "[";
  for (const board::ConnectionRecord& c : connections) {
    // A size of 1 is just the opening bracket, so the first element gets no comma.
    if (list.size() > 1) list += ',';
    Object o;
    o.Number("ID", c.id)
        .Text("USER", text(c.user))
        .Text("HOST", text(c.hostName))
        .Text("ADDRESS", text(c.address))
        .Text("PORT", text(c.port))
        .Text("POOL", text(c.pool));
    // A start time of zero, or any up to 1970, becomes null. One second past the epoch is a
    // difference of 10,000,000 units, giving 1970-01-01T00:00:01Z; fractions of a second are
    // dropped.
    if (c.startTime > kUnixEpochFileTime) {
      o.Text("START_TIME", UtcTime(static_cast<std::time_t>((c.startTime - kUnixEpochFileTime) / 10'000'000)));
    } else {
      o.Null("START_TIME");
    }
    o.Number("BYTES_TO_PORT", c.bytesToPort).Number("BYTES_TO_CLIENT", c.bytesToClient);
    list += o.Str();
  }
  list += ']';
  Object top;
  // The list needs Raw, since Text would turn the array into one quoted string.
  top.Number("schema", kSchema).Text("version", QUORIN_VERSION).Text("state", state).Raw("connections", list);
  return top.Str();
}

std::optional<std::string> TailLine(const board::Message& m, std::optional<std::time_t> readAt) {
  Object o;
  o.Number("schema", kSchema);
  // Runs after the type is added in each branch, which keeps the key order the same for every kind
  // of line.
  auto stamp = [&] { readAt ? o.Text("time", UtcTime(*readAt)) : o.Null("time"); };
  EventTraceRecord e{};
  DialedTraceRecord d{};
  int32_t state = 0;
  if (board::DecodeEvent(m, e)) {
    o.Text("type", "event");
    stamp();
    o.Text("EVENT", text(e.event))
        .Text("POOL", text(e.pool))
        .Text("PORT", text(e.port))
        .Text("HOST", text(e.system))
        .Text("ADDRESS", text(e.ip))
        .Text("USER", text(e.users))
        .Text("PHONE", text(e.phone))
        .Text("COMMENT", text(e.comment));
  } else if (board::DecodeDialed(m, d)) {
    o.Text("type", "dialed");
    stamp();
    // The keys up to PHONE match those of an event line. The byte counts are text in this record
    // and come out as strings, unlike the numbers in Status.
    o.Text("EVENT", "DIALED")
        .Text("POOL", text(d.pool))
        .Text("PORT", text(d.port))
        .Text("HOST", text(d.system))
        .Text("ADDRESS", text(d.ip))
        .Text("USER", text(d.users))
        .Text("PHONE", text(d.phone))
        .Text("TIMESTAMP", text(d.timestamp))
        .Text("DURATION", text(d.duration))
        .Text("BYTES_SENT", text(d.bsent))
        .Text("BYTES_RECEIVED", text(d.brecive));
  } else if (board::DecodeState(m, state) && state != board::kStateAlive) {
    o.Text("type", "state");
    stamp();
    o.Text("state", StateName(state));
  } else {
    return std::nullopt;
  }
  return o.Str();
}

}  // namespace quorin::ctljson
