// The orbit integration compiled with -mfma; rk_solve calls it on processors that have FMA.
#define MORVANTIC_INSTRUCTION_SET with_fma

#include "fourth_power.h"
#include "integrate.h"
#include "orbit_solvers.h"

namespace morvantic {

SolverSolution *solve_orbit_with_fma(const RKSolver &solver, const Problem &problem, double tol, double h0) {
    return integrate_orbit(solver, problem, tol, h0);
}

std::size_t advance_orbit_with_fma(RungeKuttaRun &run, double mass, std::size_t room, std::size_t max_attempts,
                                   double *t, double *jd, double (*y)[6]) {
    return advance_orbit(run, mass, room, max_attempts, t, jd, y);
}

double fourth_power_with_fma(double r) { return fourth_power(r); }

}  // namespace morvantic
