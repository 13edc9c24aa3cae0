// Explicit Runge–Kutta integration: the driver, the one-step engine and the method
// constructors. A method is data (an RKSolver), handed to the same engine.
#ifndef MORVANTIC_RK_H
#define MORVANTIC_RK_H

#include "morvantic/types.h"

extern "C" {
SolverSolution *rk_solve(RKSolver solver, DerivativeFunction f, Problem problem, double tol, double h0);
double rk_step(DerivativeFunction f, RKSolver solver, Spacecraft spacecraft, double t, double jd, double *y, double h);

RKSolver rk4(void);
double rk4_err_corr(double h, double (*K)[6]);

RKSolver rk45(void);
double rk45_err_corr(double h, double (*K)[6]);

RKSolver rk1012(void);
double rk1012_err_corr(double h, double (*K)[6]);
}

#endif
