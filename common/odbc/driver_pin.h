#pragma once
// Keeps ODBC driver libraries loaded once a connection has loaded them.
//
// The driver manager unloads a driver when its last connection closes, and the
// logging opens a connection per row: some drivers (the SQLite one among them) lose
// memory at every unload, and reloading costs time. Pinning them keeps the
// per-row connection without the reload.
#include <set>
#include <string>

namespace quorin::odbc_internal {

// Names of the shared objects loaded right now.
std::set<std::string> LoadedObjects();
// Takes a lasting reference to every object loaded now that is not in before.
void PinObjectsLoadedSince(const std::set<std::string>& before);

}  // namespace quorin::odbc_internal
