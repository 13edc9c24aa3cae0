/*
 * Pins down the small value records and vector helpers that the solvers are built on. The records
 * must copy what they are given, so later changes by the caller have no effect, and null inputs
 * must give NaN, zeroed bytes or no write instead of a crash. The cross product is also tested
 * with its output overlapping an input, where the order of its writes decides the result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "morvantic/rk.h"
#include "morvantic/types.h"

namespace {

TEST(Spacecraft, CarriesMassAndPositiveZeroAreas) {
    for (double mass : {1000.0, 0.0, -1.0}) {
        const Spacecraft s = initialize_spacecraft(mass);
        EXPECT_EQ(s.mass, mass);
        EXPECT_EQ(s.aerodynamic_area, 0.0);
        // -0.0 compares equal to 0.0, so the sign bit has to be tested separately.
        EXPECT_FALSE(std::signbit(s.aerodynamic_area));
        EXPECT_EQ(s.drag_coefficient, 0.0);
        EXPECT_FALSE(std::signbit(s.drag_coefficient));
    }
}

TEST(Problem, CopiesTheStateAndAcceptsReversedEpochs) {
    double y0[6] = {1, 2, 3, 4, 5, 6};
    const Problem p = initialize_problem(2.0, 1.0, y0, initialize_spacecraft(7.0));
    for (double &v : y0) v = -99;  // later changes must not reach the record
    EXPECT_EQ(p.t0, 2.0);
    EXPECT_EQ(p.t1, 1.0);
    EXPECT_EQ(p.spacecraft.mass, 7.0);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(p.y0[k], k + 1.0);
}

TEST(Problem, NullStateGivesNaNState) {
    const Problem p = initialize_problem(0.0, 1.0, nullptr, initialize_spacecraft(1.0));
    for (double v : p.y0) EXPECT_TRUE(std::isnan(v));
}

TEST(CastToSolver, CopiesTheWholeUnion) {
    RKSolver rk = rk4();
    const Solver s = cast_to_solver(&rk);
    EXPECT_EQ(s.rk.weights, rk.weights);
    EXPECT_EQ(s.rk.err_corr, rk.err_corr);
    EXPECT_EQ(s.rk.is_adaptive, rk.is_adaptive);
    EXPECT_EQ(s.rk.num_stages, rk.num_stages);
    EXPECT_EQ(s.rk.order, rk.order);

    Solver whole = s;
    const Solver again = cast_to_solver(&whole);
    // Comparing bytes covers the whole union, including whatever lies outside the fields of the
    // member in use.
    EXPECT_EQ(0, std::memcmp(&again, &whole, sizeof whole));

    const Solver zero = cast_to_solver(nullptr);
    const Solver expected{};
    EXPECT_EQ(0, std::memcmp(&zero, &expected, sizeof zero));
}

TEST(FreeSolverSolution, NullIsANoOp) { free_solver_solution(nullptr); }

TEST(Dot, ScalarProduct) {
    double a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
    EXPECT_EQ(dot(a, b), 32.0);
    EXPECT_TRUE(std::isnan(dot(nullptr, b)));
    EXPECT_TRUE(std::isnan(dot(a, nullptr)));
}

struct CrossCase {
    double a[3], b[3], expected[3];
};

TEST(Cross, VectorProductTable) {
    const CrossCase cases[] = {
        {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
        {{1, 2, 3}, {4, 5, 6}, {-3, 6, -3}},
    };
    for (const CrossCase &c : cases) {
        double a[3], b[3], out[3];
        // cross is handed mutable arrays, so the constant table rows are copied first.
        std::copy(c.a, c.a + 3, a);
        std::copy(c.b, c.b + 3, b);
        cross(a, b, out);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(out[k], c.expected[k]);
    }
}

TEST(Cross, AliasedOutputReadsReplacedComponents) {
    double a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
    cross(a, b, a);
    // Components are written in order and read back at once: a[0] = 2 * 6 - 3 * 5 = -3, then a[1]
    // = 3 * 4 - (-3) * 6 = 30, then a[2] = -3 * 5 - 30 * 4 = -135. Buffering the result inside
    // cross would change these values.
    EXPECT_EQ(a[0], -3);
    EXPECT_EQ(a[1], 30);
    EXPECT_EQ(a[2], -135);

    double a2[3] = {1, 2, 3}, b2[3] = {4, 5, 6};
    cross(a2, b2, b2);
    EXPECT_EQ(b2[0], -3);
    EXPECT_EQ(b2[1], -15);
    EXPECT_EQ(b2[2], -9);
}

TEST(Cross, NullWritesNothing) {
    double a[3] = {1, 2, 3}, out[3] = {7, 8, 9};
    cross(a, nullptr, out);
    cross(nullptr, a, out);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 8);
    EXPECT_EQ(out[2], 9);
    cross(a, a, nullptr);
}

}  // namespace
