#pragma once
// Texts of the server are single bytes of no declared encoding (pool names, host names,
// numbers a client typed); formats that must be UTF-8 (JSON, OpenMetrics) take them
// through here.
#include <string>
#include <string_view>

namespace quorin {

// Valid UTF-8 sequences pass unchanged; every other byte is read as Latin-1 (0x80..0xFF
// become U+0080..U+00FF), so nothing is lost and the result is always valid UTF-8.
// Overlong forms, surrogates and code points above U+10FFFF count as invalid bytes.
std::string ToValidUtf8(std::string_view bytes);

}  // namespace quorin
