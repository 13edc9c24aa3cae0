/*
 * Entry points for whole propagations, for runs advanced piece by piece and for single steps. The
 * library's own force model goes to a loop it is inlined into, in the FMA variant where the build
 * has one and the processor supports it; any other right-hand side is called through its pointer
 * by the same integration template.
 */
#include <cmath>

#include "cpu_features.h"
#include "force_model.h"
#include "integrate.h"
#include "morvantic/rk.h"
#include "orbit_solvers.h"
#include "runge_kutta.h"

namespace morvantic {
namespace {

// Any right-hand side reached through a function pointer; every call gets its own copy of the
// spacecraft, so nothing f does to it reaches later stages.
struct PointerRhs {
    DerivativeFunction f;
    Spacecraft spacecraft;
    void operator()(double t, double jd, double *z, double *dydt) const { f(t, jd, z, dydt, spacecraft); }
};

}  // namespace

SolverSolution *solve_orbit_baseline(const RKSolver &solver, const Problem &problem, double tol, double h0) {
    return integrate_orbit(solver, problem, tol, h0);
}

std::size_t advance_orbit_baseline(RungeKuttaRun &run, double mass, std::size_t room, std::size_t max_attempts,
                                   double *t, double *jd, double (*y)[6]) {
    return advance_orbit(run, mass, room, max_attempts, t, jd, y);
}

// The mass passed here drives the baseline's steps, not the one stored in the run.
std::size_t advance_orbit_run(RungeKuttaRun &run, double mass, std::size_t room, std::size_t max_attempts, double *t,
                              double *jd, double (*y)[6]) {
#if MORVANTIC_FMA_BUILD
    if (processor_has_fma()) return advance_orbit_with_fma(run, mass, room, max_attempts, t, jd, y);
#endif
    return advance_orbit_baseline(run, mass, room, max_attempts, t, jd, y);
}

}  // namespace morvantic

extern "C" {

SolverSolution *rk_solve(RKSolver solver, DerivativeFunction f, Problem problem, double tol, double h0) {
    // Matched by address, so a wrapper around orbit_dynamics takes the pointer path below.
    if (f == orbit_dynamics) {
#if MORVANTIC_FMA_BUILD
        if (morvantic::processor_has_fma()) return morvantic::solve_orbit_with_fma(solver, problem, tol, h0);
#endif
        return morvantic::solve_orbit_baseline(solver, problem, tol, h0);
    }
    return morvantic::integrate(solver, morvantic::PointerRhs{f, problem.spacecraft}, problem, tol, h0);
}

double rk_step(DerivativeFunction f, RKSolver solver, Spacecraft spacecraft, double t, double jd, double *y, double h) {
    if (!morvantic::is_runnable(solver)) return NAN;
    // Advances y in place and returns the error that the driver's loop compares with its
    // tolerance; a caller that may reject the step must keep its own copy of y. No coefficient
    // plan is prepared for a lone step.
    return morvantic::runge_kutta_step(morvantic::PointerRhs{f, spacecraft}, solver, nullptr, t, jd, y, h);
}
}
