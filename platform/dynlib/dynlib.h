// Loading a system library on first use: libraries only some commands need
// (HTTP and mail, archives) stay out of the process that forks the clean's
// workers until a command asks for them.
// Stand-in for the host framework's dynamic library loading.
#pragma once

#include <dlfcn.h>

#include <string>

#include "platform/errors/errors.h"

namespace korvo::dynlib {

// The handle of `soname`, loaded with every symbol bound now and kept local.
// OSError "cannot load <soname>: <why>" when it cannot be loaded.
inline void* open_library(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw OSError(std::string("cannot load ") + soname + ": " +
                  (why != nullptr ? why : "unknown error"));
  }
  return handle;
}

// Sets the function pointer `out` to `symbol` of the loaded library; OSError
// naming the library and the symbol when it has none.
template <typename F>
void resolve(void* handle, const char* soname, const char* symbol, F& out) {
  void* address = ::dlsym(handle, symbol);
  if (address == nullptr)
    throw OSError(std::string(soname) + " cannot be used: it has no " + symbol);
  out = reinterpret_cast<F>(address);
}

}  // namespace korvo::dynlib
