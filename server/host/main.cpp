#include <cstdio>
#include <cstdlib>

#include "server/host/host.h"

int main(int argc, char** argv) {
  int code = quorin::HostMain(argc, argv);
  // Connection threads may still be running when the server has stopped; the process
  // ends them by ending, without running static destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(code);
}
