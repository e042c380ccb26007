#pragma once
// Starting other programs: the monitor, systemctl, the firewall tools.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorin {

// Full path of an executable file called name in one of $PATH's folders (the usual
// default list when PATH is unset); "" when there is none.
std::string FindOnPath(std::string_view name);

// Starts argv (argv[0] looked up on PATH unless it holds a '/') with the environment of
// this process, an empty signal mask and default signal actions. The pid, or -1.
pid_t SpawnProcess(const std::vector<std::string>& argv);

// SpawnProcess and wait for the end. The exit status, or -1 when it could not be
// started or did not exit normally.
int RunAndWait(const std::vector<std::string>& argv);

}  // namespace quorin
