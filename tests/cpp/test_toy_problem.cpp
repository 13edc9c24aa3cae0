// The solver self-test: dy/dt = 2 (t^3 + t) / y, y(0) = 1, through the Runge-Kutta driver with
// the classic solver at 0.05 s over one second; the solution is y = t^2 + 1.
#include <gtest/gtest.h>

#include <cmath>

#include "morvantic/propagate.h"
#include "morvantic/rk.h"

namespace {

TEST(ToyProblem, DerivativeReadsOnlyTimeAndTheFirstComponent) {
    double y[6] = {2.0, 7.0, 8.0, 9.0, 10.0, 11.0};
    double dydt[6] = {-1, -1, -1, -1, -1, -1};
    toy_problem_derivative(1.5, 123.0, y, dydt, initialize_spacecraft(5.0));
    const double p = std::pow(1.5, 3.0) + 1.5;
    EXPECT_EQ(dydt[0], (p + p) / 2.0);
    for (int k = 1; k < 6; ++k) EXPECT_EQ(dydt[k], 0.0) << k;
    double other[6] = {-1, -1, -1, -1, -1, -1};
    y[1] = y[5] = -3.0;
    toy_problem_derivative(1.5, -9.0, y, other, initialize_spacecraft(0.0));
    for (int k = 0; k < 6; ++k) EXPECT_EQ(other[k], dydt[k]) << k;
}

TEST(ToyProblem, TwentyStepsOfFiveHundredthsOfASecond) {
    SolverSolution *s = solver_toy_problem_test();
    ASSERT_NE(s, nullptr);
    // 20 accepted steps into room for 20 entries: the arrays must have grown (to 40) before the
    // 21st entry was stored, which the address sanitizer would otherwise report.
    EXPECT_EQ(s->n, 20u);

    struct Row {
        std::size_t k;
        double t, jd, y, error;
    };
    const Row rows[] = {
        {0, 0.0, 0.0, 1.0, 0.0},
        {1, 0.05, 5.787037037037037e-07, 1.0025000013, 1.3e-09},
        {2, 0.1, 1.1574074074074074e-06, 1.0100000051, 5.1e-09},
        {10, 0.49999999999999994, 5.787037037037037e-06, 1.2500000940, 9.4e-08},
        {20, 1.0000000000000002, 1.1574074074074073e-05, 2.0000001834, 1.8e-07},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(s->t[r.k], r.t) << r.k;
        EXPECT_EQ(s->jd[r.k], r.jd) << r.k;
        EXPECT_NEAR(s->y[r.k][0], r.y, 1e-10) << r.k;
        // The error column is given to two significant digits.
        const double half_unit = r.error == 0.0 ? 0.0 : 0.5 * std::pow(10.0, std::floor(std::log10(r.error)) - 1);
        EXPECT_NEAR(s->y[r.k][0] - (s->t[r.k] * s->t[r.k] + 1), r.error, half_unit) << r.k;
    }
    EXPECT_EQ(s->jd[20], 1.0 / SECONDS_PER_DAY);  // lands on t1 exactly
    EXPECT_NE(s->t[20], 1.0);

    double previous = -1.0;
    for (std::size_t k = 0; k <= s->n; ++k) {
        double t = 0.0, jd = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            t = t + 0.05;
            jd = jd + 0.05 / SECONDS_PER_DAY;
        }
        EXPECT_EQ(s->t[k], t) << k;  // running sums of the step, not k times it
        EXPECT_EQ(s->jd[k], jd) << k;
        const double error = s->y[k][0] - (s->t[k] * s->t[k] + 1);
        EXPECT_GE(error, previous) << k;  // grows steadily
        EXPECT_LT(error, 2e-7) << k;
        previous = error;
        for (int c = 1; c < 6; ++c) EXPECT_EQ(s->y[k][c], 0.0) << k << "," << c;
    }
    free_solver_solution(s);
}

TEST(ToyProblem, EachCallReturnsItsOwnIdenticalResult) {
    SolverSolution *a = solver_toy_problem_test(), *b = solver_toy_problem_test();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(a->y, b->y);
    ASSERT_EQ(a->n, b->n);
    for (std::size_t k = 0; k <= a->n; ++k) {
        EXPECT_EQ(a->t[k], b->t[k]);
        EXPECT_EQ(a->jd[k], b->jd[k]);
        for (int c = 0; c < 6; ++c) EXPECT_EQ(a->y[k][c], b->y[k][c]);
    }
    free_solver_solution(a);
    free_solver_solution(b);
}

}  // namespace
