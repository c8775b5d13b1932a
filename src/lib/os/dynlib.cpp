/*
 * Loads a shared library by trying candidate names in order, then resolves symbols in the one that
 * loaded.
 */
#include "lib/os/dynlib.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "lib/os/trace.hpp"

namespace velmora {

Result<DynLib> DynLib::open(std::initializer_list<const char*> names) {
  std::string last;
  for (const char* n : names) {
    if (void* h = dlopen(n, RTLD_LAZY | RTLD_LOCAL)) {
      DynLib lib;
      lib.m_handle = h;
      lib.m_name = n;
      trace("library {} loaded", n);
      return lib;
    }
    const char* e = dlerror();
    // Overwritten on each miss: when two names fail, only the second one's reason reaches the
    // caller.
    last = e ? e : fmt::format("{}: cannot be opened", n);
  }
  trace("library not loaded: {}", last);
  return failure(last);
}

Result<void*> DynLib::lookup(const char* symbol) const {
  dlerror();
  void* p = dlsym(m_handle, symbol);
  if (!p) return failure(fmt::format("{}: symbol {} not found", m_name, symbol));
  return p;
}

}  // namespace velmora
