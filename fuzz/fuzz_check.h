#pragma once

// A check that holds in every build: a fuzz harness must stop on a broken invariant whether or
// not NDEBUG is defined.

#include <cstdio>
#include <cstdlib>

#define KX_FUZZ_CHECK(condition)                                                             \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)
