// rk_solve with the force model as its right-hand side, built for the baseline instruction set
// and, where the compiler can, for processors with fused multiply-add. Both give the same
// bits: the force model uses the fused operation only where it is exact.
#ifndef MORVANTIC_RK_ORBIT_SOLVERS_H
#define MORVANTIC_RK_ORBIT_SOLVERS_H

#include "cpu_features.h"
#include "morvantic/types.h"

namespace morvantic {

SolverSolution *solve_orbit_baseline(const RKSolver &solver, const Problem &problem, double tol, double h0);

#if MORVANTIC_FMA_BUILD
// Only on a processor for which processor_has_fma() is true.
SolverSolution *solve_orbit_with_fma(const RKSolver &solver, const Problem &problem, double tol, double h0);
double fourth_power_with_fma(double r);
#endif

}  // namespace morvantic

#endif
