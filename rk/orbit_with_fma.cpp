// The orbit integration compiled with -mfma; rk_solve calls it on processors that have FMA.
#define MORVANTIC_INSTRUCTION_SET with_fma

#include "fourth_power.h"
#include "integrate.h"
#include "orbit_solvers.h"

namespace morvantic {

SolverSolution *solve_orbit_with_fma(const RKSolver &solver, const Problem &problem, double tol, double h0) {
    return integrate_orbit(solver, problem, tol, h0);
}

double fourth_power_with_fma(double r) { return fourth_power(r); }

}  // namespace morvantic
