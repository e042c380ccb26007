#pragma once
// Stack sizes asked for the server's own threads.
#include <cstddef>

namespace quorin {

// Instrumented code takes several times the stack of the plain build.
constexpr size_t ThreadStackBytes(size_t plainBytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return plainBytes * 8;
#else
  return plainBytes;
#endif
}

}  // namespace quorin
