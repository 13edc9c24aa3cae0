// The engine leaves out products with a zero coefficient; that must never change a bit, also
// for states holding -0, infinities or NaN and for right-hand sides that return them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "force_model.h"
#include "morvantic/rk.h"
#include "runge_kutta.h"
#include "support.h"

namespace {

using morvantic_test::bits;
using morvantic_test::same_value;

// The force model, except that the stage at time `poisoned_t` returns `poison` in one component.
struct ForceModelWithPoison {
    double poisoned_t;
    int component;
    double poison;
    void operator()(double t, double, double *z, double *dydt) const {
        morvantic::orbit_derivative(z, dydt, 1000.0);
        if (t == poisoned_t) dydt[component] = poison;
    }
};

TEST(RungeKuttaEngine, LeavingOutZeroCoefficientsChangesNoBit) {
    const double z = -0.0;
    const double states[][6] = {
        {6778137.0, 0.0, 0.0, 0.0, 4738.583, 5979.296},
        {6778137.0, z, z, z, 4738.583, 5979.296},
        {z, z, 7000000.0, 7546.0, z, z},
        {6778137.0, z, 0.0, z, 7546.0, z},
        {6778137.0, 0.0, z, 0.0, 7546.0, 0.0},  // equatorial, z = -0 with vz = +0
        {6778137.0, z, 0.0, 0.0, 0.0, 7546.0},
        {6778137.0, INFINITY, 0.0, 0.0, 4738.583, 5979.296},
        {6778137.0, 0.0, NAN, 0.0, 4738.583, 5979.296},
        {z, z, z, z, z, z},
    };
    // rk4 with its zeros stored as -0, which multiply to the opposite sign.
    static double negative_zero_A[25][25];
    static double negative_zero_b[25];
    RKSolver signed_zeros = rk4();
    static ButcherTableau signed_tableau = *signed_zeros.weights;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < i; ++j)
            negative_zero_A[i][j] = signed_tableau.A[i][j] == 0.0 ? -0.0 : signed_tableau.A[i][j];
        negative_zero_b[i] = signed_tableau.b[i];
    }
    signed_tableau.A = negative_zero_A;
    signed_tableau.b = negative_zero_b;
    signed_zeros.weights = &signed_tableau;
    std::vector<RKSolver> solvers = morvantic_test::runge_kutta_methods();
    solvers.push_back(signed_zeros);
    const ForceModelWithPoison rhs_cases[] = {
        {-1.0, 0, 0.0},        // never poisoned
        {0.0, 3, INFINITY},    // the first stage
        {30.0, 4, -INFINITY},  // a middle stage of rk4 and several of rk1012
        {30.0, 1, NAN},       {60.0, 5, -0.0},
    };
    for (const RKSolver &solver : solvers) {
        const morvantic::NonzeroCoefficients plan = morvantic::nonzero_coefficients(solver);
        for (const auto &state : states) {
            for (const ForceModelWithPoison &rhs : rhs_cases) {
                double sparse[6], dense[6];
                std::memcpy(sparse, state, sizeof sparse);
                std::memcpy(dense, state, sizeof dense);
                const double err_sparse = morvantic::runge_kutta_step(rhs, solver, &plan, 0.0, 2451545.0, sparse, 60.0);
                const double err_dense = morvantic::runge_kutta_step(rhs, solver, nullptr, 0.0, 2451545.0, dense, 60.0);
                EXPECT_TRUE(same_value(err_sparse, err_dense)) << solver.num_stages;
                for (int k = 0; k < 6; ++k)
                    EXPECT_TRUE(same_value(sparse[k], dense[k]))
                        << solver.num_stages << " stages, component " << k << ", poison at t=" << rhs.poisoned_t;
            }
        }
    }
}

double no_error(double, double (*)[6]) { return 0.0; }

// The case the -0 check exists for: a running sum that starts at -0 becomes +0 when a zero
// coefficient's +0 product is added, and keeps -0 when it is left out.
TEST(RungeKuttaEngine, NegativeZeroStateAddsEveryProduct) {
    static double A[25][25] = {{}, {0.0}, {0.0, 1.0}};
    static double b[25] = {0.0, 0.0, 1.0};
    static double c[25] = {0.0, 0.5, 1.0};
    static ButcherTableau tableau = {A, b, c};
    RKSolver solver = rk4();
    solver.num_stages = 3;
    solver.weights = &tableau;
    solver.err_corr = no_error;
    // +0 at the first stage, -0 at the second, the stage state itself at the third.
    auto rhs = [](double t, double, double *z, double *dydt) {
        for (int k = 0; k < 6; ++k) dydt[k] = t == 0.0 ? 0.0 : t == 30.0 ? -0.0 : z[k];
    };
    const morvantic::NonzeroCoefficients plan = morvantic::nonzero_coefficients(solver);
    double sparse[6] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0}, dense[6];
    std::memcpy(dense, sparse, sizeof dense);
    morvantic::runge_kutta_step(rhs, solver, &plan, 0.0, 0.0, sparse, 60.0);
    morvantic::runge_kutta_step(rhs, solver, nullptr, 0.0, 0.0, dense, 60.0);
    for (int k = 0; k < 6; ++k) {
        EXPECT_FALSE(std::signbit(dense[k]));  // the products as written turn -0 into +0
        EXPECT_EQ(bits(sparse[k]), bits(dense[k]));
    }
}

TEST(RungeKuttaEngine, PlanListsExactlyTheNonzeroCoefficients) {
    const RKSolver solver = rk1012();
    const morvantic::NonzeroCoefficients plan = morvantic::nonzero_coefficients(solver);
    std::size_t listed = 0, nonzero = 0;
    for (std::size_t i = 0; i < solver.num_stages; ++i) {
        listed += plan.row_count[i];
        for (std::size_t j = 0; j < i; ++j) nonzero += solver.weights->A[i][j] != 0.0;
        for (std::size_t n = 0; n < plan.row_count[i]; ++n) EXPECT_NE(solver.weights->A[i][plan.row_column[i][n]], 0.0);
    }
    EXPECT_EQ(listed, nonzero);
    EXPECT_LT(nonzero, 300u);  // Feagin's rows are sparse: the plan has something to leave out
    std::size_t weights = 0;
    for (std::size_t i = 0; i < solver.num_stages; ++i) weights += solver.weights->b[i] != 0.0;
    EXPECT_EQ(plan.weight_count, weights);
}

}  // namespace
