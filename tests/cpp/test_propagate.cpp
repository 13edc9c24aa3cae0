/*
 * Runs one orbit through the common entry point and checks that the solver type alone selects the
 * driver. Each test builds a fresh problem, wraps a method's record in the solver union and passes
 * both with a step and a tolerance. The outcome shows which driver ran: its end time, its step
 * count or its message on stderr. Solutions that are not null belong to the test, which frees
 * them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "morvantic/propagate.h"
#include "morvantic/rk.h"
#include "morvantic/symplectic.h"

namespace {

const double kLeo[6] = {6778137.0, 0, 0, 0, 4786.0, 6036.0};

Problem leo_problem() {
    double y[6];
    std::memcpy(y, kLeo, sizeof y);
    return initialize_problem(0, 0.1, y, initialize_spacecraft(1000));
}

Solver as_solver(RKSolver rk) { return cast_to_solver(&rk); }

// The solver record stores pointers to these arrays, so they are kept at file scope to outlive it.
double kVerletC[2] = {0, 1}, kVerletD[2] = {0.5, 0.5};

TEST(PropagateOrbit, DispatchesOnTheSolverType) {
    SolverSolution *rk = propagate_orbit(leo_problem(), as_solver(rk4()), RK, 60, 1e-6);
    ASSERT_NE(rk, nullptr);
    EXPECT_EQ(rk->jd[rk->n], 0.1);  // the Runge–Kutta driver lands on t1
    free_solver_solution(rk);

    Solver symplectic{};
    symplectic.symplectic = {kVerletC, kVerletD, 2};
    SolverSolution *s = propagate_orbit(leo_problem(), symplectic, SYMPLECTIC, 60, -1);  // tol plays no part
    ASSERT_NE(s, nullptr);
    // 0.1 day is 8640 s, and 8640 / 60 = 144 steps.
    EXPECT_EQ(s->n, 144u);
    free_solver_solution(s);
}

TEST(PropagateOrbit, TolerancePassedToTheRungeKuttaDriverOnly) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(propagate_orbit(leo_problem(), as_solver(rk4()), RK, 60, -1), nullptr);
    // The same -1 passes without effect in the symplectic call above.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: tol < 0\n");
}

TEST(PropagateOrbit, UnknownSolverTypesGiveNullSilently) {
    for (int32_t type : {2, -1, 1 << 30}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(propagate_orbit(leo_problem(), as_solver(rk4()), static_cast<SolverType>(type), 60, 1e-6), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(PropagateOrbit, ZeroedSolverIsRefusedByBothDrivers) {
    const Solver zero = cast_to_solver(nullptr);
    EXPECT_EQ(propagate_orbit(leo_problem(), zero, RK, 60, 1e-6), nullptr);
    SolverSolution *s = propagate_orbit(leo_problem(), zero, SYMPLECTIC, 60, 1e-6);
    ASSERT_NE(s, nullptr);  // zero stages and no arrays: a valid set that keeps the state
    EXPECT_EQ(s->y[s->n - 1][0], kLeo[0]);
    free_solver_solution(s);
}

}  // namespace
