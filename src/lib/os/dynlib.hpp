#pragma once

#include <string>

#include "lib/base/error.hpp"

namespace velmora {

// A shared library opened with dlopen. Never closed: the process is short and the
// loaders keep function pointers into it.
class DynLib {
 public:
  // Opens the first of `names` that loads; the failure names the library and dlerror().
  [[nodiscard]] static Result<DynLib> open(std::initializer_list<const char*> names);

  // Looks up `symbol`; the failure names the symbol and the library.
  template <class Fn>
  [[nodiscard]] Result<void> get(const char* symbol, Fn*& out) const {
    auto p = VELMORA_TRY(lookup(symbol));
    out = reinterpret_cast<Fn*>(p);
    return {};
  }

  const std::string& name() const { return m_name; }

 private:
  [[nodiscard]] Result<void*> lookup(const char* symbol) const;
  void* m_handle = nullptr;
  std::string m_name;
};

}  // namespace velmora
