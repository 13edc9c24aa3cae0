// Allocation failures under an address-space limit: the drivers return null, release what
// they allocated and never crash. Sanitizers reserve more address space than any such limit
// allows, so these run only in the plain configurations.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include "morvantic/propagate.h"
#include "morvantic/rk.h"
#include "morvantic/symplectic.h"
#include "support.h"

namespace {

class AddressSpaceLimit : public testing::Test {
   protected:
    void SetUp() override {
#ifdef MORVANTIC_UNDER_SANITIZER
        GTEST_SKIP() << "address-space limits conflict with the sanitizer's shadow memory";
#endif
        ASSERT_EQ(getrlimit(RLIMIT_AS, &saved_), 0);
        rlimit limit = saved_;
        limit.rlim_cur = std::min(kLimitBytes, saved_.rlim_max);  // a hard limit set already stays
        ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
    }
    void TearDown() override { setrlimit(RLIMIT_AS, &saved_); }

    static constexpr rlim_t kLimitBytes = rlim_t{1} << 30;
    rlimit saved_{};
};

void unit_slope(double, double, double *, double *dydt, Spacecraft) {
    dydt[0] = 1;
    for (int k = 1; k < 6; ++k) dydt[k] = 0;
}

Problem span_of(double days) {
    double y0[6] = {6778137.0, 0, 0, 0, 7668.0, 0};
    return initialize_problem(0, days, y0, initialize_spacecraft(1000));
}

TEST_F(AddressSpaceLimit, SymplecticCountBeyondTheLimitGivesNull) {
    // 10^8 entries of 64 bytes: six times the limit.
    EXPECT_EQ(symplectic_solve(verlet(), span_of(1e8 / 86400), 1.0), nullptr);
    // and afterwards an ordinary propagation still works
    SolverSolution *small = symplectic_solve(verlet(), span_of(0.01), 1.0);
    ASSERT_NE(small, nullptr);
    free_solver_solution(small);
}

TEST_F(AddressSpaceLimit, RungeKuttaGrowthBeyondTheLimitGivesNull) {
    // Doubling from 2^20 entries runs into the limit long before 10^9 steps.
    EXPECT_EQ(rk_solve(rk4(), unit_slope, span_of(1e9 / 86400), 1e-6, 1.0), nullptr);
    SolverSolution *small = rk_solve(rk4(), unit_slope, span_of(0.01), 1e-6, 1.0);
    ASSERT_NE(small, nullptr);
    free_solver_solution(small);
}

}  // namespace
