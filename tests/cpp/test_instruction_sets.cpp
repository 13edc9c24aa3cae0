// The orbit integration built for processors with FMA must give the baseline build's bits.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "force_model.h"
#include "morvantic/rk.h"
#include "orbit_solvers.h"
#include "support.h"

namespace {

using morvantic_test::bits;
using morvantic_test::Solution;

#if MORVANTIC_FMA_BUILD

// Solves each starting state with each Runge–Kutta method at both tolerances, once per build from
// the same arguments, and compares the two whole solutions.
TEST(InstructionSets, FmaBuildGivesTheBaselineBits) {
    // Executing an FMA instruction on a processor that lacks it would kill the test program, so
    // this check must come before the first fused call.
    if (!morvantic::processor_has_fma()) GTEST_SKIP() << "this processor has no FMA";
    const double z = -0.0;
    double leo[6] = {6778137.0, 1000.0, -2000.0, 1.5, 4786.0, 6036.0};
    double molniya[6] = {7.0e6, 0.0, 0.0, 0.0, 4.2e3, 8.5e3};  // perigee at 7000 km, e about 0.7
    // Adding 0.0 to -0.0 gives 0.0, so an extra or dropped addition of zero can show up here as a
    // changed sign.
    double negative_zeros[6] = {6778137.0, z, z, z, 7546.0, z};
    double not_finite[6] = {6778137.0, NAN, 0.0, 0.0, 7546.0, INFINITY};
    double *states[] = {leo, molniya, negative_zeros, not_finite};
    const std::vector<RKSolver> solvers = morvantic_test::runge_kutta_methods();
    const double tolerances[] = {1e-9, 1e-3};
    for (double *y0 : states) {
        const Problem problem = initialize_problem(2451545.0, 2451545.5, y0, initialize_spacecraft(1000));
        for (const RKSolver &solver : solvers) {
            for (double tol : tolerances) {
                Solution baseline(morvantic::solve_orbit_baseline(solver, problem, tol, 60.0));
                Solution fma(morvantic::solve_orbit_with_fma(solver, problem, tol, 60.0));
                EXPECT_TRUE(morvantic_test::same_solution(baseline.s, fma.s))
                    << solver.num_stages << " stages, tol " << tol;
            }
        }
    }
}

// Compares about a million radii, drawn from a fixed seed so that a failure repeats, and then the
// special values.
TEST(InstructionSets, FmaFourthPowerGivesPowsBits) {
    if (!morvantic::processor_has_fma()) GTEST_SKIP() << "this processor has no FMA";
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> orbital(6.0e6, 1.0e8);
    for (int i = 0; i < (1 << 20); ++i) {
        const double r = orbital(rng);
        ASSERT_EQ(bits(morvantic::fourth_power_with_fma(r)), bits(std::pow(r, 4.0))) << r;
    }
    // The fourth power of 0x1p-200 is 2^-800 and of 0x1p200 is 2^800, both still normal doubles,
    // while 1e300 overflows to infinity and -0.0 gives 0.0.
    const double edges[] = {0.0, -0.0, 0x1p-200, 0x1p200, 1e300, -1.0, INFINITY, NAN};
    for (double r : edges) EXPECT_EQ(bits(morvantic::fourth_power_with_fma(r)), bits(std::pow(r, 4.0))) << r;
}

#endif

// Stands outside the FMA condition, so it also runs where only the baseline is built.
TEST(InstructionSets, RkSolveRunsTheBuildForThisProcessor) {
    double y0[6] = {6778137.0, 0.0, 0.0, 0.0, 4738.583, 5979.296};
    const Problem problem = initialize_problem(2451545.0, 2451545.1, y0, initialize_spacecraft(1000));
    Solution baseline(morvantic::solve_orbit_baseline(rk1012(), problem, 1e-9, 60.0));
    Solution chosen(rk_solve(rk1012(), orbit_dynamics, problem, 1e-9, 60.0));
    // Stops on unequal counts, since the loop below indexes both solutions by one count.
    ASSERT_EQ(chosen->n, baseline->n);
    // The bound is inclusive: n steps leave n + 1 states, counting the initial one.
    for (std::size_t i = 0; i <= chosen->n; ++i)
        for (int k = 0; k < 6; ++k) ASSERT_EQ(bits(chosen->y[i][k]), bits(baseline->y[i][k]));
}

}  // namespace
