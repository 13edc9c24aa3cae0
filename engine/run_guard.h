// Steps a run refuses to go on from, where its driver would go on and return garbage or never
// end: a fixed step carried through the Earth's centre, and an adaptive step shrunk below what
// the time axis resolves. Each check reads only the two ends of an accepted step.
#ifndef MORVANTIC_ENGINE_RUN_GUARD_H
#define MORVANTIC_ENGINE_RUN_GUARD_H

#include <cmath>

#include "morvantic/types.h"

namespace morvantic {

// An adaptive step this many units in the last place of the time axis, or fewer, resolves
// nothing: the run would need some 1e14 such steps a day.
constexpr double kUnresolvedStepUlps = 64.0;

// Energy per unit mass, point mass alone: the J2 term changes it by a thousandth, far below
// what the check looks for.
inline double kepler_energy(const double y[6]) {
    const double r = std::sqrt(y[0] * y[0] + y[1] * y[1] + y[2] * y[2]);
    return 0.5 * (y[3] * y[3] + y[4] * y[4] + y[5] * y[5]) - EARTH_MU / r;
}

// The sum of the kinetic and potential energies per unit mass: what no step's error on an
// orbit it can follow comes near.
inline double energy_scale(const double y[6]) {
    const double r = std::sqrt(y[0] * y[0] + y[1] * y[1] + y[2] * y[2]);
    return 0.5 * (y[3] * y[3] + y[4] * y[4] + y[5] * y[5]) + EARTH_MU / r;
}

// True when a fixed step from `before` to `after` changed the energy by more than the energy
// scale it started with, or took it further than the start's scale from the start's energy: a
// step that passes near the centre gains orders of magnitude more, in one step or in a few
// whose scale grows as they fall.
inline bool singular_step(const double start[6], const double before[6], const double after[6]) {
    const double energy = kepler_energy(after);
    const double step_change = std::fabs(energy - kepler_energy(before));
    const double change = std::fabs(energy - kepler_energy(start));
    if (!std::isfinite(step_change) || !std::isfinite(change)) return false;  // reported as non-finite
    return step_change > energy_scale(before) || change > energy_scale(start);
}

// True when an adaptive step of h seconds ending at t, no longer than the one before it, lies
// within kUnresolvedStepUlps units in the last place of t (of 1 s, near the start).
inline bool unresolved_step(double h, double previous_h, double t) {
    const double scale = std::fmax(std::fabs(t), 1.0);
    return h <= previous_h && h < kUnresolvedStepUlps * (std::nextafter(scale, INFINITY) - scale);
}

}  // namespace morvantic

#endif
