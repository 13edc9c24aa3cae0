// Symplectic runs in lanes: the next step of several runs computed at once, one run a lane of a
// vector register, each lane's drifts, fields and kicks those of the run alone bit for bit, under
// the library's model or the point mass and J2 about a moving axis. The run then takes the step
// as ever (its own time, count and status), so each lane keeps its own.
#ifndef MORVANTIC_SYMPLECTIC_LANES_H
#define MORVANTIC_SYMPLECTIC_LANES_H

#include <cstddef>

#include "symplectic_run.h"

namespace morvantic {

namespace model {
struct Model;
}

constexpr std::size_t kMaxLaneStages = 16;

// Whether runs of this solver under this model (null: the library's) can share lanes.
bool symplectic_lanes_take(const SymplecticSolver &solver, const model::Model *model);

// Gives each of `count` runs (count <= width <= 8; width 4 or 8, a width the processor lacks in
// registers is run on narrower ones with the same bits) its next step. The runs share one
// solver, mass and model, which symplectic_lanes_take accepts, and none is finished.
void give_symplectic_lane_steps(int width, SymplecticRun *const runs[], int count);

namespace symplectic_lanes {
// The kernels, one per instruction set and width (lanes_*.cpp). Under a moving axis (J2 of
// `coefficient`, null for the library's model) axis[k][i] is its direction at stage k of lane i.
typedef void StepKernel(int count, SymplecticRun *const runs[], const double *coefficient, const double (*axis)[8][3]);
StepKernel step_baseline4, step_baseline8, step_avx2_4, step_avx2_8, step_avx512_8;
}  // namespace symplectic_lanes

}  // namespace morvantic

#endif
