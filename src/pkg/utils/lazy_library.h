// A shared library opened with its first call instead of with the program,
// for libraries that cost memory at every start but serve only some work.
// A file stands in for the functions it calls with TOLVAR_LAZY_FORWARD,
// having included the library's header between
// `#pragma GCC visibility push(hidden)` and `pop`, so that the library's own
// calls of its functions never land on the stand-ins.
#pragma once

namespace tolvar::lazy {

// The library, opened once; a missing library ends the program with a message,
// as a missing library at start would.
void* Open(const char* soname);

// `name` in the library; a missing one ends the program likewise.
void* Symbol(const char* soname, const char* name);

}  // namespace tolvar::lazy

#define TOLVAR_LAZY_FORWARD(soname, ret, name, params, args)                                    \
  extern "C" ret name params {                                                                  \
    static auto* real = reinterpret_cast<ret(*) params>(::tolvar::lazy::Symbol(soname, #name)); \
    return real args;                                                                           \
  }
