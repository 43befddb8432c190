#pragma once
// For a plain loop over a row of pixels that the compiler is to vectorise: built for AVX2 and
// for the baseline, the one to run picked at load time, and under GCC at -O3 (its -O2 leaves
// most loops of unknown length a pixel at a time).
#if defined(__clang__)
#define QUELBRIN_VECTOR_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define QUELBRIN_VECTOR_LOOP __attribute__((target_clones("avx2", "default"), optimize("O3")))
#endif
