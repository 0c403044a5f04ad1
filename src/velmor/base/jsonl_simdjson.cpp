#include "velmor/base/jsonl_simdjson.hpp"

#include <dlfcn.h>

#include <cstdlib>

#include <simdjson.h>

#ifndef VELMOR_SIMDJSON_SONAME
#define VELMOR_SIMDJSON_SONAME "libsimdjson.so"
#endif

namespace velmor::base::detail {

namespace {

using Active = simdjson::internal::atomic_ptr<const simdjson::implementation>;

// The functions of the library that code inline in <simdjson.h> calls.
struct Library {
  Active* active = nullptr;
  double (*from_chars)(const char*) noexcept = nullptr;
  double (*from_chars_until)(const char*, const char*) noexcept = nullptr;
};

template <typename Function>
bool find(void* handle, const char* name, Function& out) {
  void* symbol = ::dlsym(handle, name);
  out = reinterpret_cast<Function>(symbol);
  return symbol != nullptr;
}

const Library* library() {
  static const Library* const loaded = []() -> const Library* {
    // Local: the library's symbols stay out of the global scope (and its libstdc++ out of
    // ours, which may be linked in statically).
    void* handle = ::dlopen(VELMOR_SIMDJSON_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    static Library lib;
    Active& (*get_active)() = nullptr;
    if (!find(handle, "_ZN8simdjson25get_active_implementationEv", get_active) ||
        !find(handle, "_ZN8simdjson8internal10from_charsEPKc", lib.from_chars) ||
        !find(handle, "_ZN8simdjson8internal10from_charsEPKcS2_", lib.from_chars_until)) {
      return nullptr;
    }
    lib.active = &get_active();
    return &lib;
  }();
  return loaded;
}

// Reached only after load_simdjson() said yes.
const Library& loaded_library() {
  const Library* lib = library();
  if (lib == nullptr) std::abort();
  return *lib;
}

}  // namespace

bool load_simdjson() { return library() != nullptr; }

}  // namespace velmor::base::detail

namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
  return *velmor::base::detail::loaded_library().active;
}

namespace internal {

double from_chars(const char* first) noexcept {
  return velmor::base::detail::loaded_library().from_chars(first);
}

double from_chars(const char* first, const char* end) noexcept {
  return velmor::base::detail::loaded_library().from_chars_until(first, end);
}

}  // namespace internal

}  // namespace simdjson
