// Symplectic runs under the library's model in lanes: the next step of several runs computed at
// once, one run a lane of a vector register, each lane's drifts, field and kicks those of the run
// alone bit for bit. The run then takes the step as ever (its own time, count and status), so
// each lane keeps its own.
#ifndef MORVANTIC_SYMPLECTIC_LANES_H
#define MORVANTIC_SYMPLECTIC_LANES_H

#include "symplectic_run.h"

namespace morvantic {

// Gives each of `count` runs (count <= width <= 8; width 4 or 8, a width the processor lacks in
// registers is run on narrower ones with the same bits) its next step under the library's model.
// The runs share one solver and mass, and none is finished.
void give_symplectic_lane_steps(int width, SymplecticRun *const runs[], int count);

namespace symplectic_lanes {
// The kernels, one per instruction set and width (lanes_*.cpp).
typedef void StepKernel(int count, SymplecticRun *const runs[]);
StepKernel step_baseline4, step_baseline8, step_avx2_4, step_avx2_8, step_avx512_8;
}  // namespace symplectic_lanes

}  // namespace morvantic

#endif
