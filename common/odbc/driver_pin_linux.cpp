#include <dlfcn.h>
#include <link.h>

#include "common/odbc/driver_pin.h"

namespace quorin::odbc_internal {

std::set<std::string> LoadedObjects() {
  std::set<std::string> names;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name && info->dlpi_name[0] == '/') {
          static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
        }
        return 0;
      },
      &names);
  return names;
}

void PinObjectsLoadedSince(const std::set<std::string>& before) {
  for (const std::string& name : LoadedObjects()) {
    if (before.count(name)) continue;
    // RTLD_NOLOAD only adds a reference to what is already there; the handle is
    // kept for the life of the process on purpose.
    (void)dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
  }
}

}  // namespace quorin::odbc_internal
