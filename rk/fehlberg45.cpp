// Fehlberg's embedded pair of orders 4 and 5 (Fehlberg, 1969): 6 stages, the fifth-order
// solution propagated, the difference from the fourth-order one as the error estimate.
// Every coefficient is the quotient of two exact integers, rounded once to the nearest double.
#include <cmath>

#include "morvantic/rk.h"

namespace morvantic {
namespace {

double fehlberg_A[6][25] = {
    {},
    {1.0 / 4},
    {3.0 / 32, 9.0 / 32},
    {1932.0 / 2197, -7200.0 / 2197, 7296.0 / 2197},
    {439.0 / 216, -8.0, 3680.0 / 513, -845.0 / 4104},
    {-8.0 / 27, 2.0, -3544.0 / 2565, 1859.0 / 4104, -11.0 / 40},
};
double fehlberg_c[6] = {0.0, 1.0 / 4, 3.0 / 8, 12.0 / 13, 1.0, 1.0 / 2};
// The fifth-order weights.
double fehlberg_b[6] = {16.0 / 135, 0.0, 6656.0 / 12825, 28561.0 / 56430, -9.0 / 50, 2.0 / 55};
ButcherTableau fehlberg_tableau = {fehlberg_A, fehlberg_b, fehlberg_c};

// The fifth-order weights minus the fourth-order ones (25/216, 0, 1408/2565, 2197/4104, -1/5, 0).
constexpr double fehlberg_e[6] = {1.0 / 360, 0.0, -128.0 / 4275, -2197.0 / 75240, 1.0 / 50, 2.0 / 55};

}  // namespace
}  // namespace morvantic

extern "C" {

// The difference of the two solutions' increments divided by h: an error per unit of step,
// from the first three components only. h itself does not enter.
double rk45_err_corr(double, double (*K)[6]) {
    double S[3] = {0.0, 0.0, 0.0};
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 3; ++j) S[j] = morvantic::fehlberg_e[i] * K[i][j] + S[j];
    return std::sqrt((S[0] * S[0] + S[1] * S[1]) + S[2] * S[2]);
}

RKSolver rk45(void) {
    static const RKSolver solver = {&morvantic::fehlberg_tableau, rk45_err_corr, true, 6, 5};
    return solver;
}
}
