#pragma once
// Internal to the TLS layer: the TLS 1.3 suites that a classic cipher string leaves allowed.
#include <string>
#include <string_view>

namespace quorin {

// Colon-separated TLS 1.3 suite names for SSL_CTX_set_ciphersuites; empty disables them.
std::string Tls13SuitesFor(std::string_view list);

}  // namespace quorin
