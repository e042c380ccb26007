#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "server/host/host.h"

namespace {

// A connection has a few threads; the deepest path they take (TLS handshake, PAM,
// LDAP and ODBC clients) stays far below this. 8 MiB each would reserve 50 GB of
// address space at 2,000 connections.
constexpr size_t kThreadStack = 1u << 20;

}  // namespace

int main(int argc, char** argv) {
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, kThreadStack) == 0) pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  int code = quorin::HostMain(argc, argv);
  // Connection threads may still be running when the server has stopped; the process
  // ends them by ending, without running static destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(code);
}
