#pragma once
// QuorinTty's settings: the command line, or key=value lines of a configuration
// file (/etc/quorin/tty/<name>.conf for the systemd unit) with the same names.
#include <optional>
#include <string>
#include <vector>

#include "tools/tty/line_settings.h"
#include "tools/tty/transport_linux.h"

namespace quorin::tty {

struct Options {
  ServerAddress server;
  std::string pool;
  int portNumber = 0;  // COMn asked for by number, 0 for any port of the pool
  std::string link;
  TlsOptions tls;
  std::string user;
  std::string passwordFile;
  std::optional<DataFormat> format;
  bool once = false;
};

// Parses the arguments (without the program name). --config FILE reads the file
// at that point; later arguments win. False with the reason in error.
bool ParseOptions(const std::vector<std::string>& args, Options& o, std::string& error);
// Reads key=value lines (# comments, blank lines). Unknown keys are errors.
bool ReadConfigFile(const std::string& path, Options& o, std::string& error);
// The first line of the password file, without its line end.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error);

extern const char* const kUsage;

}  // namespace quorin::tty
