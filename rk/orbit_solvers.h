// rk_solve, and the resumable run, with the force model as the right-hand side, built for the
// baseline instruction set and, where the compiler can, for processors with fused
// multiply-add. Both give the same bits: the force model uses the fused operation only where
// it is exact.
#ifndef MORVANTIC_RK_ORBIT_SOLVERS_H
#define MORVANTIC_RK_ORBIT_SOLVERS_H

#include <cstddef>

#include "cpu_features.h"
#include "integrate.h"
#include "morvantic/types.h"

namespace morvantic {

SolverSolution *solve_orbit_baseline(const RKSolver &solver, const Problem &problem, double tol, double h0);
std::size_t advance_orbit_baseline(RungeKuttaRun &run, double mass, std::size_t room, std::size_t max_attempts,
                                   double *t, double *jd, double (*y)[6]);
// advance_run with the force model, on the processor's best build.
std::size_t advance_orbit_run(RungeKuttaRun &run, double mass, std::size_t room, std::size_t max_attempts, double *t,
                              double *jd, double (*y)[6]);

#if MORVANTIC_FMA_BUILD
// Only on a processor for which processor_has_fma() is true.
SolverSolution *solve_orbit_with_fma(const RKSolver &solver, const Problem &problem, double tol, double h0);
std::size_t advance_orbit_with_fma(RungeKuttaRun &run, double mass, std::size_t room, std::size_t max_attempts,
                                   double *t, double *jd, double (*y)[6]);
double fourth_power_with_fma(double r);
#endif

}  // namespace morvantic

#endif
