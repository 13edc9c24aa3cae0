#ifndef MORVANTIC_CORE_PROPAGATE_H
#define MORVANTIC_CORE_PROPAGATE_H

#include "core/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* h0: the step in seconds (the first step of an adaptive method); tol: the Runge–Kutta
 * tolerance. Returns a solution for free_solver_solution, or null. */
SolverSolution *propagate_orbit(Problem problem, Solver solver, enum SolverType type, double h0, double tol);

#ifdef __cplusplus
}
#endif

#endif
