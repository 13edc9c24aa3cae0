// The symplectic coefficient sets: their records and values, and what makes them symplectic.
// Over thousands of orbits their energy error (point mass plus J2) stays bounded with no drift
// and the polar angular momentum, which the axisymmetric field conserves, stays constant to
// rounding; RK4 drifts in both.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <vector>

#include "morvantic/propagate.h"
#include "morvantic/rk.h"
#include "morvantic/symplectic.h"
#include "support.h"

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// stages is the expected count, written out here so that it is checked against the record and not
// taken from it.
struct Set {
    const char *name;
    SymplecticSolver (*make)();
    std::size_t stages;
};
const Set kSets[] = {{"verlet", verlet, 2}, {"yoshida4", yoshida4, 4}, {"yoshida8", yoshida8, 16}};

TEST(SymplecticSets, RecordsPointToTheSameArraysOnEveryCall) {
    for (const Set &set : kSets) {
        const SymplecticSolver first = set.make();
        EXPECT_EQ(first.num_stages, set.stages) << set.name;
        ASSERT_NE(first.c, nullptr);
        ASSERT_NE(first.d, nullptr);
        // The values are copied before the second call. If that call rewrote the shared arrays
        // with different numbers, comparing pointers alone would not notice.
        const std::vector<double> c(first.c, first.c + set.stages), d(first.d, first.d + set.stages);
        const SymplecticSolver second = set.make();
        EXPECT_EQ(second.c, first.c) << set.name;
        EXPECT_EQ(second.d, first.d) << set.name;
        EXPECT_EQ(second.num_stages, first.num_stages) << set.name;
        for (std::size_t k = 0; k < set.stages; ++k) {
            EXPECT_EQ(second.c[k], c[k]) << set.name << " c[" << k << "]";
            EXPECT_EQ(second.d[k], d[k]) << set.name << " d[" << k << "]";
        }
    }
}

// Over one step the drifts and the kicks must each add up to exactly one h, or the method would
// advance position or velocity by the wrong time.
TEST(SymplecticSets, CoefficientsSumToOne) {
    for (const Set &set : kSets) {
        const SymplecticSolver s = set.make();
        double c = 0.0, d = 0.0, c_abs = 0.0, d_abs = 0.0;
        for (std::size_t k = 0; k < s.num_stages; ++k) {
            c += s.c[k];
            d += s.d[k];
            c_abs += std::fabs(s.c[k]);
            d_abs += std::fabs(s.d[k]);
        }
        // The rounding bound scales with the sum of magnitudes because large weights of opposite
        // sign cancel. For the yoshida4 kicks that sum is about 4.405, so the bound is 4 * 2.2e-16
        // * 4.405, about 3.9e-15.
        EXPECT_LE(std::fabs(c - 1.0), s.num_stages * kEps * c_abs) << set.name;
        EXPECT_LE(std::fabs(d - 1.0), s.num_stages * kEps * d_abs) << set.name;
    }
}

TEST(SymplecticSets, VerletIsKickDriftKick) {
    const SymplecticSolver s = verlet();
    EXPECT_EQ(s.c[0], 0.0);  // the first evaluation sees the positions of the step's start
    EXPECT_EQ(s.c[1], 1.0);
    EXPECT_EQ(s.d[0], 0.5);
    EXPECT_EQ(s.d[1], 0.5);
}

TEST(SymplecticSets, Yoshida4Values) {
    const SymplecticSolver s = yoshida4();
    const double c[4] = {0.6756035959798289, -0.17560359597982877, -0.17560359597982877, 0.6756035959798289};
    const double d[4] = {1.3512071919596578, -1.7024143839193153, 1.3512071919596578, 0.0};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(s.c[k], c[k]) << k;
        EXPECT_EQ(s.d[k], d[k]) << k;
    }
    // The weights come from the cube root of 2 exactly as pow rounds it.
    const double a = std::pow(2.0, 1.0 / 3);
    // Pinned first, so that a pow that rounds differently is reported here and not only as a
    // mismatch in the weights derived from it.
    EXPECT_EQ(a, 1.2599210498948732);
    EXPECT_EQ(s.d[0], 1 / (2 - a));
    EXPECT_EQ(s.d[1], -(a / (2 - a)));
}

TEST(SymplecticSets, Yoshida8Values) {
    const SymplecticSolver s = yoshida8();
    const double w[8] = {0.0,  // w0, checked below
                         -1.61582374150097,
                         -2.44699182370524,
                         -0.0071698941970812,
                         2.44002732616735,
                         0.157739928123617,
                         1.82020630970714,
                         1.04242620869991};
    // The middle weight makes all fifteen kicks sum to 1. It is compared exactly further down, so
    // the order of this sum matters: reordering the terms could change the last bit.
    const double w0 = 1 - 2 * (w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7]);
    EXPECT_NEAR(w0, -1.78082862658945, 1e-14);
    // Fifteen kicks, mirrored about w0, then a zero for the closing drift.
    const double d[16] = {w[7], w[6], w[5], w[4], w[3], w[2], w[1], w0, w[1], w[2], w[3], w[4], w[5], w[6], w[7], 0.0};
    // Only the first eight drifts are listed; the loop mirrors the rest, so k = 8 reads entry 7
    // and k = 15 entry 0. Each is the mean of two neighbouring kicks, except the first, which is
    // w[7] / 2.
    const double c[8] = {0.521213104349955,  1.4313162592035251,  0.9889731189153784, 1.2988836271454836,
                         1.2164287159851346, -1.2270808589511606, -2.031407782603105, (w[1] + w0) / 2};
    EXPECT_NEAR(c[7], -1.69832618404521, 1e-14);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(s.d[k], d[k]) << k;
        EXPECT_EQ(s.c[k], c[k < 8 ? k : 15 - k]) << k;
    }
}

TEST(SymplecticSets, YoshidaSetsAreMirrorSymmetricWithALastDriftWithoutKick) {
    // Verlet is left out because it ends with a kick of 0.5, not with a bare drift.
    for (const Set &set : {kSets[1], kSets[2]}) {
        const SymplecticSolver s = set.make();
        const std::size_t m = s.num_stages - 1;
        for (std::size_t k = 0; k <= m; ++k) EXPECT_EQ(s.c[k], s.c[m - k]) << set.name << " c[" << k << "]";
        // The kicks mirror over the first m stages only, since the last one is the zero: in
        // yoshida8 m is 15 and d[0] pairs with d[14]. This symmetry is what makes the step
        // time-reversible.
        for (std::size_t k = 0; k < m; ++k) EXPECT_EQ(s.d[k], s.d[m - 1 - k]) << set.name << " d[" << k << "]";
        EXPECT_EQ(s.d[m], 0.0) << set.name;
        // The drifts merge the half drifts of neighbouring leapfrog steps.
        EXPECT_EQ(s.c[0], s.d[0] * 0.5) << set.name;
        // In yoshida4, c[1] = (1.3512 - 1.7024) / 2 = -0.1756: a negative drift is correct here.
        for (std::size_t k = 1; k < m; ++k) EXPECT_EQ(s.c[k], (s.d[k - 1] + s.d[k]) * 0.5) << set.name << " " << k;
    }
}

// ---------------------------------------------------------------------------------------------
// Conservation over thousands of orbits

// Energy per unit mass of the point-mass plus J2 field, in long double.
long double energy(const double *y) {
    const long double x = y[0], yy = y[1], z = y[2];
    const long double r2 = x * x + yy * yy + z * z, r = std::sqrt(r2);
    // The casts come before the products; otherwise each square would already be rounded to
    // double.
    const long double v2 = static_cast<long double>(y[3]) * y[3] + static_cast<long double>(y[4]) * y[4] +
                           static_cast<long double>(y[5]) * y[5];
    const long double mu = EARTH_MU;
    const long double j2 = static_cast<long double>(EARTH_MU) * EARTH_J2 * EARTH_RADIUS * EARTH_RADIUS;
    // The J2 term is negative over the equator, where z = 0 leaves -1, and positive over the
    // poles, where the bracket is 2.
    return v2 / 2 - mu / r + j2 / (2 * r2 * r) * (3 * z * z / r2 - 1);
}

// The polar component of the angular momentum per unit mass.
long double polar_momentum(const double *y) {
    return static_cast<long double>(y[0]) * y[4] - static_cast<long double>(y[1]) * y[3];
}

// symplectic selects the expectations: bounded errors when true, visible drift when false, so that
// the test also proves it can detect drift.
struct ConservationCase {
    const char *name;
    SolverType type;
    Solver solver;
    double step;
    bool symplectic;
};

Solver rk(RKSolver s) { return morvantic_test::as_solver(s); }
Solver symplectic(SymplecticSolver s) { return morvantic_test::as_solver(s); }

TEST(SymplecticSets, ConserveEnergyAndPolarMomentumOverThousandsOfOrbits) {
    // An inclined orbit of eccentricity about 0.1 (period about 6650 s), for 2000 revolutions.
    double y0[6] = {7000e3, 0.0, 0.0, 0.0, 7923.3 * 0.6211477802783103, 7923.3 * 0.7836934855622651};
    // 13.3 million seconds, about 154 days: some 221,667 points at 60 s and half as many at 120 s.
    const double span = 2000 * 6650.0;
    const Problem problem = initialize_problem(0.0, span / SECONDS_PER_DAY, y0, initialize_spacecraft(1000.0));
    const ConservationCase cases[] = {
        {"verlet", SYMPLECTIC, symplectic(verlet()), 60.0, true},
        {"yoshida4", SYMPLECTIC, symplectic(yoshida4()), 60.0, true},
        {"yoshida8", SYMPLECTIC, symplectic(yoshida8()), 120.0, true},
        {"rk4", RK, rk(rk4()), 60.0, false},
    };
    for (const ConservationCase &c : cases) {
        SolverSolution *s = propagate_orbit(problem, c.solver, c.type, c.step, 1.0);
        ASSERT_NE(s, nullptr);
        // An RK solution's n counts steps and its start is stored besides, hence one more point; a
        // symplectic solution's n already counts the start.
        const std::size_t count = c.type == RK ? s->n + 1 : s->n, tenth = count / 10;
        const long double e0 = energy(s->y[0]), h0 = polar_momentum(s->y[0]);
        long double first = 0.0L, last = 0.0L, momentum = 0.0L;
        for (std::size_t i = 0; i < count; ++i) {
            const long double de = std::fabs((energy(s->y[i]) - e0) / e0);
            // The largest error of the first tenth is set against that of the last. Each tenth
            // spans well over a hundred orbits, so an error that only oscillates peaks alike in
            // both, while one growing linearly peaks about ten times higher in the last. The
            // limits of 1.1 and 5 lie between these two outcomes.
            if (i < tenth && de > first) first = de;
            if (i >= count - tenth && de > last) last = de;
            const long double dh = std::fabs((polar_momentum(s->y[i]) - h0) / h0);
            if (dh > momentum) momentum = dh;
        }
        // Every evaluation rounds; the rounding errors of the momentum walk like sqrt(evaluations).
        std::size_t stages = c.type == RK ? 4 : c.solver.symplectic.num_stages;
        // For yoshida8, 110,834 points of 16 stages give 4 * 2.2e-16 * sqrt(1.77e6), about
        // 1.2e-12. RK4 must exceed a million times its own scale, about 8.4e-7, so truncation and
        // not rounding has to be the cause.
        const double rounding = 4 * kEps * std::sqrt(static_cast<double>(count * stages));
        std::printf(
            "%-9s %zu points: relative energy error max %.2Lg in the first tenth, %.2Lg in the last; "
            "polar momentum drift %.2Lg (rounding scale %.2g)\n",
            c.name, count, first, last, momentum, rounding);
        if (c.symplectic) {
            EXPECT_LT(last, 1.1L * first) << c.name << ": the energy error must not grow";
            EXPECT_LT(momentum, rounding) << c.name << ": the polar momentum must stay constant to rounding";
        } else {
            EXPECT_GT(last, 5 * first) << c.name << ": RK4 drifts in energy";
            EXPECT_GT(momentum, 1e6 * rounding) << c.name << ": RK4 drifts in polar momentum";
        }
        // Freed inside the loop, so that only one trajectory of this length is held at a time.
        free_solver_solution(s);
    }
}

}  // namespace
