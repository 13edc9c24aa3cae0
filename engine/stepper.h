// One stepper interface over the method families, for the engine's run (run.cpp): a stepper
// begins at the start, advances by accepted steps into the run's scratch, says when it has ended
// and whether it reached the end, and what its steps carry for the dense output. The run keeps
// the output loop alone (held-back points, modes, samples, events, budget).
#ifndef MORVANTIC_ENGINE_STEPPER_H
#define MORVANTIC_ENGINE_STEPPER_H

#include <cstddef>
#include <memory>

#include "model.h"
#include "morvantic/engine.h"
#include "symplectic_run.h"
#include "taylor_run.h"

namespace morvantic {

struct RungeKuttaRun;

// Where a stepper writes its points: the times, epochs and states of its steps' ends and, where
// not null, each step's Taylor polynomial or its length.
struct StepScratch {
    double *t, *jd;
    double (*y)[6];
    TaylorPolynomial *polynomials;
    double *lengths;
};

class Stepper {
   public:
    virtual ~Stepper() = default;
    // The ends of at most `room` further steps, attempting at most `attempts` (less those spent).
    virtual std::size_t advance(std::size_t room, std::size_t &attempts, const StepScratch &scratch) = 0;
    // No step will be attempted again.
    virtual bool ended() const = 0;
    // Of a stepper that ended with its latest point at (t, jd): whether that is the run's end.
    virtual bool complete(double t, double jd) const = 0;
    // Its steps' times are those of equal steps (the run replays them from the step count).
    virtual bool fixed_step() const = 0;
    // Its last step is shortened onto the end by the driver's own rule (a fixed-step Runge–Kutta run).
    virtual bool shortens_last_step() const { return false; }
    // Its last step lands on the span exactly, so the run does not land it.
    virtual bool lands() const { return false; }
    // Its steps' own polynomials (a Taylor run), where it has them; the run then samples those.
    virtual const TaylorRun *taylor() const { return nullptr; }
    virtual const model::SeriesModel *series() const { return nullptr; }
    // A Taylor run whose series lanes of runs may compute (taylor_lanes.h), or null.
    virtual TaylorRun *lane_run() { return nullptr; }
    // A symplectic run under the library's model, whose steps lanes of runs may compute, or null.
    virtual SymplecticRun *symplectic_lane_run() { return nullptr; }
    // A Runge–Kutta run whose steps lanes of runs may compute, or null.
    virtual RungeKuttaRun *rk_lane_run() { return nullptr; }
};

// The stepper of `options`'s method from y0, or null when its driver refuses the request (printing
// what the published driver prints) or the method cannot take the model.
std::unique_ptr<Stepper> begin_stepper(const MorvanticRunOptions &options, const double y0[6]);

}  // namespace morvantic

#endif
