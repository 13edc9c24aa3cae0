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

}  // namespace morvantic

#endif
