// Writes the files the packages ship from the very texts -instserv writes, so a packaged
// service and one installed from a build folder cannot drift apart.
// Usage: quorin-install-files <program folder> <output folder>
#include <cstdio>
#include <string>

#include "common/platform/atomic_file.h"
#include "common/platform/paths.h"
#include "server/auth/auth.h"
#include "server/host/install.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <program folder> <output folder>\n", argv[0]);
    return 2;
  }
  using namespace quorin;
  const std::string program = argv[1];
  const std::string out = argv[2];
  const struct {
    std::string name;
    std::string text;
  } files[] = {
      {kServiceUnit, ServiceUnitText(program, "")},
      {kPamService, PamServiceFileText()},
      {std::string(kMonitorProgram) + ".desktop", AutostartEntryText(program)},
  };
  for (const auto& f : files) {
    const std::string path = JoinPath(out, f.name);
    if (!WriteFileAtomic(path, f.text, 0644)) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
