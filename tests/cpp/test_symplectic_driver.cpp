/*
 * Checks symplectic_solve from the outside: how many points it stores, how it accumulates time,
 * the exact arithmetic of a step, and what it refuses. The solver gets its method as plain
 * coefficient arrays, so a two-stage Verlet set built here stands in for any method. Epochs are in
 * days and steps in seconds, hence the factors of 86400. Results are compared exactly, which makes
 * the order of the floating-point operations part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "force_model.h"
#include "morvantic/symplectic.h"
#include "support.h"

namespace {

using morvantic_test::Solution;

const double kLeo[6] = {6778137.0, 0, 0, 0, 4786.0, 6036.0};

Problem make_problem(double t0, double t1) {
    double y[6];
    std::memcpy(y, kLeo, sizeof y);
    return initialize_problem(t0, t1, y, initialize_spacecraft(1000));
}

// Velocity Verlet as data: drift by 0 and h, kick by h/2 twice.
double kVerletC[2] = {0, 1}, kVerletD[2] = {0.5, 0.5};
const SymplecticSolver kKickDriftKick = {kVerletC, kVerletD, 2};

// n is the span over h rounded up, start included and end left out: 86400 / 8000 = 10.8 gives 11
// points, the last at 10 * 8000 = 80000 s.
struct CountCase {
    double t1, h;
    std::size_t n;
    double t_last;
};

TEST(SymplecticDriver, EntryCountAndAccumulatedTimes) {
    const CountCase cases[] = {
        {1, 8640, 10, 77760},
        {1, 8000, 11, 80000},
        {10.0 / 86400, 10, 1, 0},  // the span fits in one step: only the start
        {5.0 / 86400, 10, 1, 0},
    };
    for (const CountCase &c : cases) {
        Solution sol(symplectic_solve(kKickDriftKick, make_problem(0, c.t1), c.h));
        ASSERT_NE(sol.s, nullptr);
        ASSERT_EQ(sol->n, c.n);
        EXPECT_EQ(sol->t[c.n - 1], c.t_last);
        EXPECT_LT(sol->jd[c.n - 1], c.t1);  // the end epoch itself is never stored
    }
    Solution tenth(symplectic_solve(kKickDriftKick, make_problem(0, 1), 8640));
    // The epochs are running sums of 0.1 day. Nine additions give 0.8999999999999999, where 9 *
    // 0.1 would give 0.9, so replacing the sum by a product changes the stored epochs.
    EXPECT_EQ(tenth->jd[3], 0.30000000000000004);
    EXPECT_EQ(tenth->jd[9], 0.8999999999999999);
}

TEST(SymplecticDriver, EqualEpochsStoreTheStartAndCountNothing) {
    Solution sol(symplectic_solve(kKickDriftKick, make_problem(3, 3), 60));
    ASSERT_NE(sol.s, nullptr);
    // n is 0 here although entry 0 is filled, so a reader of the start state must not rely on n.
    EXPECT_EQ(sol->n, 0u);
    EXPECT_EQ(sol->t[0], 0.0);
    EXPECT_EQ(sol->jd[0], 3.0);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(sol->y[0][k], kLeo[k]);
}

TEST(SymplecticDriver, OneVerletStepByHand) {
    const double h = 10;
    Solution sol(symplectic_solve(kKickDriftKick, make_problem(0, 2 * h / 86400), h));
    ASSERT_EQ(sol->n, 2u);
    double x[6], a[6];
    std::memcpy(x, kLeo, sizeof x);
    const Spacecraft s = initialize_spacecraft(1000);
    orbit_dynamics(0, 0, x, a, s);
    // Repeats the solver's grouping, coefficient first and then h, because another grouping may
    // round differently and fail the exact comparison. The first stage's drift is left out: its
    // coefficient is 0, so positions do not move.
    for (int j = 0; j < 3; ++j) x[3 + j] = x[3 + j] + (a[3 + j] * 0.5) * h;
    // The drift uses the velocity just kicked, and the second evaluation below needs the positions
    // this line leaves.
    for (int j = 0; j < 3; ++j) x[j] = x[j] + (x[3 + j] * 1.0) * h;
    orbit_dynamics(0, 0, x, a, s);
    for (int j = 0; j < 3; ++j) x[3 + j] = x[3 + j] + (a[3 + j] * 0.5) * h;
    for (int k = 0; k < 6; ++k) EXPECT_EQ(sol->y[1][k], x[k]) << k;
}

TEST(SymplecticDriver, NoStagesKeepsTheState) {
    // Null arrays are accepted only because there are no stages to read; with two stages the same
    // nulls are refused below. Time still advances as usual.
    const SymplecticSolver none = {nullptr, nullptr, 0};
    Solution sol(symplectic_solve(none, make_problem(0, 1), 8640));
    ASSERT_EQ(sol->n, 10u);
    for (std::size_t i = 0; i < sol->n; ++i)
        for (int k = 0; k < 6; ++k) EXPECT_EQ(sol->y[i][k], kLeo[k]);
    EXPECT_EQ(sol->t[9], 77760);
}

// An empty message means the refusal prints nothing, so the null result is its only sign.
struct RefusalCase {
    const char *name;
    SymplecticSolver solver;
    double t0, t1, h;
    const char *message;
};

TEST(SymplecticDriver, Refusals) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // The first row breaks two rules and expects only the epoch message, which fixes the order of
    // the checks. In the size_t row, 1e30 days at 1e-10 s would take about 8.6e44 points.
    const RefusalCase cases[] = {
        {"reversed epochs and bad step", kKickDriftKick, 1, 0, 0, "Error: t0 > t1\n"},
        {"zero step", kKickDriftKick, 0, 1, 0, "Error: h0 <= 0\n"},
        {"negative step", kKickDriftKick, 0, 1, -1, "Error: h0 <= 0\n"},
        {"NaN step", kKickDriftKick, 0, 1, nan, ""},
        {"infinite step", kKickDriftKick, 0, 1, inf, ""},
        {"NaN epoch", kKickDriftKick, nan, 1, 60, ""},
        {"infinite span", kKickDriftKick, 0, inf, 60, ""},
        {"count beyond memory", kKickDriftKick, 0, 1e300, 1, ""},
        {"count beyond size_t", kKickDriftKick, 0, 1e30, 1e-10, ""},
        {"null drift coefficients", {nullptr, kVerletD, 2}, 0, 1, 60, ""},
        {"null kick coefficients", {kVerletC, nullptr, 2}, 0, 1, 60, ""},
    };
    for (const RefusalCase &c : cases) {
        // Capture is restarted for each case, so one refusal's text cannot count for the next.
        testing::internal::CaptureStderr();
        EXPECT_EQ(symplectic_solve(c.solver, make_problem(c.t0, c.t1), c.h), nullptr) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.name;
    }
}

}  // namespace
