// The classic fourth-order Runge–Kutta method (Kutta, 1901). Its error estimate is always 0,
// so the driver runs it with a fixed step.
#include "morvantic/rk.h"

namespace morvantic {
namespace {

double rk4_A[4][25] = {
    {},
    {1.0 / 2},
    {0, 1.0 / 2},
    {0, 0, 1},
};
double rk4_b[4] = {1.0 / 6, 1.0 / 3, 1.0 / 3, 1.0 / 6};
double rk4_c[4] = {0, 1.0 / 2, 1.0 / 2, 1};
ButcherTableau rk4_tableau = {rk4_A, rk4_b, rk4_c};

}  // namespace
}  // namespace morvantic

extern "C" {

double rk4_err_corr(double, double (*)[6]) { return 0.0; }

RKSolver rk4(void) {
    static const RKSolver solver = {&morvantic::rk4_tableau, rk4_err_corr, false, 4, 4};
    return solver;
}
}
