/*
 * Asks the processor through compiler builtins which instruction sets it has. A function-local
 * static holds each answer, and a build without the matching macro returns false without probing.
 */
#include "cpu_features.h"

namespace morvantic {

bool processor_has_fma() {
#if MORVANTIC_FMA_BUILD
    static const bool has_fma = [] {
        // Needed in case a static initialiser calls this before the runtime has filled in the
        // processor data.
        __builtin_cpu_init();
        return __builtin_cpu_supports("fma") != 0;
    }();
    return has_fma;
#else
    return false;
#endif
}

bool processor_has_avx2() {
#if MORVANTIC_SIMD_BUILD
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

bool processor_has_avx512() {
#if MORVANTIC_SIMD_BUILD
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return has;
#else
    return false;
#endif
}

}  // namespace morvantic
