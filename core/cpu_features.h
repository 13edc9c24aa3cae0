// What the processor running the library can do, probed once.
#ifndef MORVANTIC_CORE_CPU_FEATURES_H
#define MORVANTIC_CORE_CPU_FEATURES_H

namespace morvantic {

// True where the library was also built for fused multiply-add (MORVANTIC_FMA_BUILD) and this
// processor has it; the first call probes, thread-safely, and later calls read the answer.
bool processor_has_fma();
// Where the library was also built for AVX2 and AVX-512F (MORVANTIC_SIMD_BUILD), whether this
// processor has them: the lanes of Taylor runs (taylor_lanes.h) run in their registers.
bool processor_has_avx2();
bool processor_has_avx512();

// Of a lane kernel built per instruction set and width, the one for `width` (4, or 8 above 4) on
// this processor: the widest registers it has, a width they lack run on narrower ones.
template <class Kernel>
Kernel *lane_kernel(int width, Kernel *baseline4, Kernel *baseline8, Kernel *avx2_4, Kernel *avx2_8, Kernel *avx512_8) {
#if MORVANTIC_SIMD_BUILD
    if (width > 4 && processor_has_avx512()) return avx512_8;
    if (processor_has_avx2()) return width > 4 ? avx2_8 : avx2_4;
#else
    (void)avx2_4, (void)avx2_8, (void)avx512_8;
#endif
    return width > 4 ? baseline8 : baseline4;
}

}  // namespace morvantic

#endif
