// Taylor runs in lanes: the series of several runs' next steps computed at once, one run a lane
// of a vector register, each lane's coefficients those of the run alone bit for bit. The run
// then takes its step as ever (its own step size, time and end), so each lane keeps its own.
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
// lacks in registers is run on narrower ones with the same bits) the series of its next step.
// The runs share one model, which lanes_take accepts, and none is finished.
void give_lane_series(int width, TaylorRun *const runs[], int count);

namespace lanes {
// The kernels, one per instruction set (lanes_*.cpp): y and, for the axis model, its cubic p.
typedef void Kernel(int count, const double *const y[], const double (*const p[])[3], double K, int order,
                    TaylorSeries *const out[]);
Kernel baseline4, baseline8, avx2_4, avx2_8, avx512_8;
}  // namespace lanes

}  // namespace morvantic

#endif
