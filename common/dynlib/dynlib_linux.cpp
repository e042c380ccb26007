#include <dlfcn.h>

#include <vector>

#include "common/dynlib/dynlib.h"

namespace quorin {

bool DynamicLibrary::Load(std::initializer_list<SymbolSlot> slots) {
  std::call_once(once_, [&] {
    // dlerror() is per thread; clear what an earlier call of this thread left.
    (void)dlerror();
    // The handle is kept for the life of the process on purpose: the libraries
    // start threads and register handlers that an unload would leave dangling.
    void* handle = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      error_ = soname_ + ": " + (why ? why : "cannot be loaded");
      return;
    }
    std::vector<void*> found;
    found.reserve(slots.size());
    for (const SymbolSlot& s : slots) {
      (void)dlerror();
      void* address = dlsym(handle, s.name);
      if (address == nullptr) {
        const char* why = dlerror();
        error_ = soname_ + ": " + (why ? why : std::string("no symbol ") + s.name);
        dlclose(handle);
        return;
      }
      found.push_back(address);
    }
    size_t i = 0;
    for (const SymbolSlot& s : slots) std::memcpy(s.target, &found[i++], sizeof(void*));
    loaded_ = true;
  });
  return loaded_;
}

}  // namespace quorin
