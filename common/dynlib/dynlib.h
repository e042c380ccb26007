#pragma once
// Optional libraries opened on first use instead of linked: a server whose settings
// never ask for a directory, a database or the metrics endpoint keeps their pages
// (and those of the TLS stacks they pull in) out of its memory.
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>

namespace quorin {

// One function to resolve: its name and the typed pointer that receives it.
struct SymbolSlot {
  const char* name;
  void* target;  // address of a function pointer
};

template <typename F>
SymbolSlot Slot(const char* name, F*& function) {
  static_assert(sizeof(F*) == sizeof(void*));
  return {name, &function};
}

class DynamicLibrary {
 public:
  // soname: the versioned name the build linked against ("libodbc.so.2"), so that a
  // library of another ABI is never taken.
  explicit DynamicLibrary(std::string soname) : soname_(std::move(soname)) {}
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Opens the library and fills every slot, once for the life of this object: later
  // calls (with the same slots) give the first answer. Safe from any thread. On
  // failure no slot is filled and Error() says why.
  bool Load(std::initializer_list<SymbolSlot> slots);
  // "<soname>: <dlerror()>" after a failed Load; empty otherwise.
  const std::string& Error() const { return error_; }
  const std::string& Soname() const { return soname_; }

 private:
  std::string soname_;
  std::once_flag once_;
  bool loaded_ = false;
  std::string error_;
};

}  // namespace quorin
