// What blocks of runs (fleet.cpp) need of a run beyond the public API: the Taylor, symplectic or
// Runge–Kutta run inside it, whose next step they compute in lanes with other runs'.
#ifndef MORVANTIC_ENGINE_RUN_LANES_H
#define MORVANTIC_ENGINE_RUN_LANES_H

#include "integrate.h"
#include "morvantic/engine.h"
#include "symplectic_run.h"
#include "taylor_run.h"

namespace morvantic {

// The run's Taylor run while it will take further steps and lanes can serve its model; else null.
TaylorRun *lane_run(MorvanticRun *run);

// The run's symplectic run while it will take further steps and lanes can serve its model; else null.
SymplecticRun *symplectic_lane_run(MorvanticRun *run);

// The run's Runge–Kutta run while it will attempt further steps and lanes can serve its model;
// else null.
RungeKuttaRun *rk_lane_run(MorvanticRun *run);

// Whether runs of this record go in lanes: Taylor runs of the library's model or of the point mass
// and J2 about a moving axis, and symplectic and Runge–Kutta runs of those models.
bool lanes_serve(const MorvanticRunOptions &options);

}  // namespace morvantic

#endif
