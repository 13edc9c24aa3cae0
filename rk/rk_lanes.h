// Runge–Kutta runs in lanes: the next steps of several runs computed at once, one run a lane of a
// vector register, each lane's stages, fields, weighted sums and error estimate those of the run
// alone bit for bit, under the library's model or the point mass and J2 about a moving axis. Each
// lane has its own time and step; the run then takes the steps as ever (its own acceptance, step
// size control, count and status), each while it reaches it at the time and with the step it was
// computed for (a shortened last step, a rejection or any other change of step the run computes
// alone), so each lane keeps its own.
#ifndef MORVANTIC_RK_RK_LANES_H
#define MORVANTIC_RK_RK_LANES_H

#include "integrate.h"
#include "morvantic/types.h"

namespace morvantic {

namespace model {
struct Model;
}

// Whether runs of this solver under this model (null: the library's) can share lanes.
bool rk_lanes_take(const RKSolver &solver, const model::Model *model);

// Gives each of `count` runs (count <= width <= 8; width 4 or 8, a width the processor lacks in
// registers is run on narrower ones with the same bits) its next steps of its present step, each
// one's end state and error: kGivenSteps of a fixed-step solver, whose steps are known before the
// run takes them, and one of an adaptive pair, whose next step follows from this one's error. The
// runs share one solver, mass and model, which rk_lanes_take accepts, and none is finished.
void give_rk_lane_steps(int width, RungeKuttaRun *const runs[], int count);

namespace rk_lanes {
// The kernels, one per instruction set and width (lanes_*.cpp). Under a moving axis (J2 of
// `coefficient`, null for the library's model) axis[n S + k][i] is its direction at stage k of
// step n of lane i, of a solver of S stages.
typedef void StepKernel(int count, RungeKuttaRun *const runs[], unsigned steps, const double *coefficient,
                        const double (*axis)[8][3]);
StepKernel step_baseline4, step_baseline8, step_avx2_4, step_avx2_8, step_avx512_8;
}  // namespace rk_lanes

}  // namespace morvantic

#endif
