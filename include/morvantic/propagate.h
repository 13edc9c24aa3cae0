/* The entry points above the method families: the dispatcher and the solver self-test. */
#ifndef MORVANTIC_PROPAGATE_H
#define MORVANTIC_PROPAGATE_H

#include "morvantic/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* h0: the step in seconds (the first step of an adaptive method); tol: the Runge–Kutta
 * tolerance. Returns a solution for free_solver_solution, or null. */
SolverSolution *propagate_orbit(Problem problem, Solver solver, enum SolverType type, double h0, double tol);

/* dy/dt = 2 (t^3 + t) / y integrated by rk4 over one second; the caller compares with t^2 + 1. */
SolverSolution *solver_toy_problem_test(void);
void toy_problem_derivative(double t, double jd, double *y, double *dydt, Spacecraft spacecraft);

#ifdef __cplusplus
}
#endif

#endif
