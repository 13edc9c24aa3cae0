// The solver self-test: dy/dt = 2 (t^3 + t) / y with y(0) = 1, whose solution is y = t^2 + 1,
// integrated over one second with the classic solver at a fixed step of 0.05 s. The caller
// compares the result with the closed form.
#include <cmath>

#include "morvantic/propagate.h"
#include "morvantic/rk.h"

extern "C" {

// The equation rides in component 0; the other five stay 0. Reads only t and y[0].
void toy_problem_derivative(double t, double, double *y, double *dydt, Spacecraft) {
    double p = std::pow(t, 3.0);
    p = p + t;
    p = p + p;
    dydt[0] = p / y[0];
    for (int k = 1; k < 6; ++k) dydt[k] = 0.0;
}

SolverSolution *solver_toy_problem_test(void) {
    double y0[6] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const Problem problem = initialize_problem(0.0, 1.0 / SECONDS_PER_DAY, y0, initialize_spacecraft(1.0));
    return rk_solve(rk4(), toy_problem_derivative, problem, 1e-6, 0.05);
}
}
