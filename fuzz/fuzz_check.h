// Invariant checks inside fuzz targets. A broken invariant prints what broke
// and aborts, which libFuzzer and the corpus replay driver both report as a
// failure of the input at hand.
//
// Thread-safety: stateless.
#ifndef NIMB_FUZZ_FUZZ_CHECK_H_
#define NIMB_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)

#endif  // NIMB_FUZZ_FUZZ_CHECK_H_
