/*
 * Loads shared libraries by name on demand and finds functions in them; Symbol goes through Open,
 * so a lookup always has a loaded library.
 */
#include "pkg/utils/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace tolvar::lazy {

void* Open(const char* soname) {
  static std::mutex mu;
  static std::map<std::string, void*> opened;
  std::lock_guard lock(mu);
  // A first request inserts a null entry, which leads to dlopen; handles stay open, so addresses
  // found remain valid.
  void*& handle = opened[soname];
  if (!handle) {
    handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      std::fprintf(stderr, "Error: cannot load %s: %s\n", soname, ::dlerror());
      std::abort();
    }
  }
  return handle;
}

void* Symbol(const char* soname, const char* name) {
  void* f = ::dlsym(Open(soname), name);
  if (!f) {
    std::fprintf(stderr, "Error: %s has no %s\n", soname, name);
    std::abort();
  }
  return f;
}

}  // namespace tolvar::lazy
