#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/host/host.h"
#include "svc_help.h"  // generated from the manual page

namespace {

// A connection has a few threads; the deepest path they take (TLS handshake, PAM,
// LDAP and ODBC clients) stays far below this. 8 MiB each would reserve 50 GB of
// address space at 2,000 connections.
constexpr size_t kThreadStack = 1u << 20;

}  // namespace

int main(int argc, char** argv) {
  // Only as the sole argument: any other command line keeps its run-mode meaning.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kHelpText, stdout);
    return 0;
  }
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, kThreadStack) == 0) pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  // glibc makes up to 8 malloc arenas a core, each keeping what its threads freed; with
  // a thread or two a connection that adds up. Allocation is rare once a relay runs, so
  // an arena a core is enough.
  (void)mallopt(M_ARENA_MAX, static_cast<int>(std::max(2L, sysconf(_SC_NPROCESSORS_ONLN))));
  int code = quorin::HostMain(argc, argv);
  // Connection threads may still be running when the server has stopped; the process
  // ends them by ending, without running static destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(code);
}
