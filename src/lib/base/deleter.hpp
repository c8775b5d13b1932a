#pragma once

namespace velmora {

// The deleter of a std::unique_ptr that owns a C library's object: `Release` is the function
// (or captureless lambda) that gives it back, e.g.
// `std::unique_ptr<curl_slist, Deleter<free_slist>>`.
template <auto Release>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    if (p) Release(p);
  }
};

}  // namespace velmora
