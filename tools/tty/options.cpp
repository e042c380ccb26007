/*
 * Fills Options from command-line arguments and key=value files, then checks that the settings fit
 * together. ParseOptions and ReadConfigFile both hand their settings to apply, so names and value
 * rules are the same in both. Settings are stored as they are met, so a later one replaces an
 * earlier one, and a failure can leave the options partly filled. The combination check runs once
 * after the last argument, which lets settings come in any order and from either source.
 */
#include "tools/tty/options.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quorin::tty {
namespace {

// Matching is case-sensitive, and out stays as it was on a bad value. Since "no" is accepted,
// --tls=no can undo a tls=yes read earlier from a file.
bool parseFlag(const std::string& value, bool& out) {
  if (value == "1" || value == "yes" || value == "true" || value == "on") out = true;
  else if (value == "0" || value == "no" || value == "false" || value == "off") out = false;
  else return false;
  return true;
}

bool parsePortNumber(std::string text, int& out) {
  if (text.size() > 3 && (text.compare(0, 3, "COM") == 0 || text.compare(0, 3, "com") == 0)) {
    text.erase(0, 3);
  }
  // At most three digits get through, so stoi cannot overflow or throw. "COM12" gives 12, while a
  // bare "COM" keeps its letters and fails here.
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  int n = std::stoi(text);
  if (n < 1 || n > 255) return false;
  out = n;
  return true;
}

// These names may stand without a value on the command line. A new flag missing here would take
// the next argument as its value.
bool isFlag(const std::string& key) { return key == "tls" || key == "insecure" || key == "once"; }

// One setting by its name (without "--"); flags carry "1" from the command line.
bool apply(const std::string& key, const std::string& value, Options& o, std::string& error) {
  bool ok = true;
  // The comma expressions store the value only after the tests before them pass, then yield true.
  // The format is assigned first and tested afterwards, so a bad one leaves it empty.
  if (key == "server") ok = ParseServerAddress(value, o.server);
  else if (key == "pool") ok = !value.empty() && value.size() <= 30 && (o.pool = value, true);
  else if (key == "port") ok = parsePortNumber(value, o.portNumber);
  else if (key == "link") ok = !value.empty() && (o.link = value, true);
  else if (key == "tls") ok = parseFlag(value, o.tls.enabled);
  else if (key == "ca") ok = !value.empty() && (o.tls.caFile = value, true);
  else if (key == "insecure") ok = parseFlag(value, o.tls.insecure);
  else if (key == "user") o.user = value;
  else if (key == "password-file") ok = !value.empty() && (o.passwordFile = value, true);
  else if (key == "format") ok = (o.format = ParseDataFormat(value)).has_value();
  else if (key == "once") ok = parseFlag(value, o.once);
  else if (key == "password") {
    // Returns before the shared message below, which would print the value.
    error = "a password is never taken this way; put it in a file and name it with password-file";
    return false;
  } else {
    error = "unknown setting " + key;
    return false;
  }
  if (!ok) error = "bad value for " + key + ": " + value;
  return ok;
}

bool check(const Options& o, std::string& error) {
  // The first rule broken gives the message. A pool or a port number is enough, and both together
  // also pass.
  if (o.server.host.empty()) error = "no server given (--server host[:port])";
  else if (o.link.empty()) error = "no device path given (--link /dev/ttyQ0)";
  else if (o.pool.empty() && o.portNumber == 0) error = "no pool given (--pool NAME or --port COMn)";
  else if ((!o.tls.caFile.empty() || o.tls.insecure) && !o.tls.enabled) error = "--ca and --insecure need --tls";
  else if (!o.tls.caFile.empty() && o.tls.insecure) error = "--ca and --insecure exclude each other";
  else if (!o.user.empty() && o.passwordFile.empty()) error = "--user needs --password-file";
  else return true;
  return false;
}

}  // namespace

const char* const kUsage =
    "usage: QuorinTty --server host[:port] --pool NAME [--port COMn] --link PATH\n"
    "                 [--tls [--ca FILE | --insecure]] [--user NAME --password-file FILE]\n"
    "                 [--format 8N1] [--once] [--config FILE]\n";

bool ParseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
      error = "unexpected argument " + a;
      return false;
    }
    std::string key = a.substr(2), value;
    // Splits at the first '=', so the value itself may contain more of them.
    auto eq = key.find('=');
    if (eq != std::string::npos) {
      value = key.substr(eq + 1);
      key.erase(eq);
    } else if (isFlag(key)) {
      // A flag does not look at the next argument: in "--tls yes" the "yes" is then refused as
      // unexpected.
      value = "1";
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      error = a + " needs a value";
      return false;
    }
    // Handled here and not in apply, so a configuration file cannot name another one: there
    // "config" is an unknown setting.
    if (key == "config") {
      if (!ReadConfigFile(value, o, error)) return false;
    } else if (!apply(key, value, o, error)) {
      return false;
    }
  }
  return check(o, error);
}

bool ReadConfigFile(const std::string& path, Options& o, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    // A # starts a comment only as the first visible character; after a value it belongs to the
    // value.
    if (start == std::string::npos || line[start] == '#') continue;
    auto eq = line.find('=', start);
    std::string key = line.substr(start, eq == std::string::npos ? std::string::npos : eq - start);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::string value;
    if (eq != std::string::npos) {
      value = line.substr(eq + 1);
      // For "key=" the search finds nothing and returns npos, and erasing that many characters
      // from an empty string does no harm.
      value.erase(0, value.find_first_not_of(" \t"));
    }
    // A line without '=' fails before apply is called, so flags need a value here: "tls=yes", not
    // "tls".
    if (eq == std::string::npos || !apply(key, value, o, error)) {
      if (eq == std::string::npos) error = "expected key=value";
      error = path + ":" + std::to_string(number) + ": " + error;
      return false;
    }
  }
  return true;
}

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "password file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::getline(in, password);
  // Only a carriage return is removed; spaces stay part of the password, unlike in configuration
  // lines. An empty file gives an empty password and still succeeds.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return true;
}

}  // namespace quorin::tty
