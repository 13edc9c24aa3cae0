// Taylor runs in lanes: the next steps of several runs computed at once, one run a lane of a
// vector register (their series, then each run's own step length, then their end states), each
// lane's step that of the run alone bit for bit. The run then takes the step as ever (its own
// time, end and status), so each lane keeps its own.
#ifndef MORVANTIC_TAYLOR_LANES_H
#define MORVANTIC_TAYLOR_LANES_H

#include "taylor_run.h"

namespace morvantic {

constexpr int kMaxLanes = 8;

// The widest lanes the processor holds in one register: 8 with AVX-512, 4 with AVX2, else 4
// (two SSE2 registers a number: still two independent chains of arithmetic a lane).
int widest_lanes();

// Whether runs of this series model can share lanes (the library's model, or the point mass and
// J2 about a moving axis); a general model's tape runs alone.
bool lanes_take(const model::SeriesModel *series);

// Gives each of `count` runs (count <= width <= kMaxLanes; width 4 or 8, a width the processor
// lacks in registers is run on narrower ones with the same bits) its next step. The runs share
// one model, which lanes_take accepts, and none is finished.
void give_lane_steps(int width, TaylorRun *const runs[], int count);
// give_lane_steps, then each run that keeps no polynomials takes its step ahead (take_given_step).
void take_lane_steps(int width, TaylorRun *const runs[], int count);

namespace lanes {
// What a lane's step rule reads of its run (taylor_step_length), lane by lane.
struct StepInputs {
    double tol[kMaxLanes], order[kMaxLanes], t[kMaxLanes], span[kMaxLanes], max_step[kMaxLanes];
    int orders[kMaxLanes];  // order, as an index
};
// The kernels, one per instruction set and register width (lanes_*.cpp). A kernel writes each lane's step
// length h[i] (0 where none can be made); where `soa` is not null, the coefficients of y (and, for
// the axis model, its cubic p) lane by lane: soa[(e (kMax + 1) + k) W + i] for the positions
// (e < 3) and velocities of lane i; and, where the lanes share one order, the end states
// ends[e W + i] of their steps.
typedef void SeriesKernel(int count, const double *const y[], const double (*const p[])[3], double K, int order,
                          const StepInputs &steps, double *soa, double *h, double *ends);
SeriesKernel series_baseline4, series_avx2_4, series_avx512_8;
}  // namespace lanes

}  // namespace morvantic

#endif
