#include "symplectic_lanes.h"

#include "cpu_features.h"

namespace morvantic {

void give_symplectic_lane_steps(int width, SymplecticRun *const runs[], int count) {
    using namespace symplectic_lanes;
    StepKernel *kernel = width > 4 ? step_baseline8 : step_baseline4;
#if MORVANTIC_SIMD_BUILD
    if (width > 4 && processor_has_avx512())
        kernel = step_avx512_8;
    else if (processor_has_avx2())
        kernel = width > 4 ? step_avx2_8 : step_avx2_4;
#endif
    kernel(count, runs);
}

}  // namespace morvantic
