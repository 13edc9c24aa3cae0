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

// A fixed-step run's energy check: a step is refused when it changes the energy by more than
// the energy scale it started with, or takes it further than the start's scale from the
// start's energy. A step that passes near the centre gains orders of magnitude more, in one
// step or in a few whose scale grows as they fall. One square root a step: each state's
// energy and scale are kept for the step after it.
class EnergyGuard {
   public:
    void begin(const double y0[6]) {
        if (!measure(y0, start_energy_, start_scale_)) start_energy_ = start_scale_ = NAN;
        energy_ = start_energy_, scale_ = start_scale_;
    }
    // True when the step to `y` is refused; a non-finite state is not (the run reports it as such).
    bool refuses(const double y[6]) {
        double energy, scale;
        if (!measure(y, energy, scale)) return false;
        if (std::fabs(energy - energy_) > scale_ || std::fabs(energy - start_energy_) > start_scale_) return true;
        energy_ = energy, scale_ = scale;
        return false;
    }

   private:
    static bool measure(const double y[6], double &energy, double &scale) {
        const double potential = EARTH_MU / std::sqrt(y[0] * y[0] + y[1] * y[1] + y[2] * y[2]);
        const double kinetic = 0.5 * (y[3] * y[3] + y[4] * y[4] + y[5] * y[5]);
        energy = kinetic - potential, scale = kinetic + potential;
        return std::isfinite(energy) && std::isfinite(scale);
    }
    double start_energy_ = NAN, start_scale_ = NAN, energy_ = NAN, scale_ = NAN;
};

// True when an adaptive step of h seconds ending at t, no longer than the one before it, lies
// within kUnresolvedStepUlps units in the last place of t (of 1 s, near the start).
inline bool unresolved_step(double h, double previous_h, double t) {
    const double scale = std::fmax(std::fabs(t), 1.0);
    return h <= previous_h && h < kUnresolvedStepUlps * (std::nextafter(scale, INFINITY) - scale);
}

}  // namespace morvantic

#endif
