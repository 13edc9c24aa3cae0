/*
 * Checks the acceleration from a point mass plus J2 against reference numbers, and then the two
 * parts against their sum. orbit_dynamics gives velocity and acceleration, while two_body_force
 * and j2_force give forces, so the tests divide those by the mass. The remaining cases change one
 * input at a time, such as mass, date or drag data, and state whether the result may move not at
 * all, by rounding, or to NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "force_model.h"

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

struct ForceCase {
    double y[6];
    double mass;
    double expected[6];  // to twelve significant digits
};

TEST(OrbitDynamics, ReferenceValues) {
    const ForceCase cases[] = {
        {{7000000, 0, 0, 0, 7546, 0}, 1000, {0, 7546, 0, -8.14567031751, 0, 0}},
        {{0, 0, 7000000, 7546, 0, 0}, 1, {7546, 0, 0, 0, 0, -8.11276804661}},
        {{4000000, 3000000, 5000000, 1, 2, 3}, 1234.5, {1, 2, 3, -4.50071156278, -3.37553367208, -5.64078552566}},
    };
    for (const ForceCase &c : cases) {
        double y[6], dydt[6];
        std::copy(c.y, c.y + 6, y);
        orbit_dynamics(0, 0, y, dydt, initialize_spacecraft(c.mass));
        for (int k = 0; k < 3; ++k) EXPECT_EQ(dydt[k], c.y[k + 3]);
        // The references have eleven decimals when the value is near 8, so their own rounding is
        // up to 5e-12; the bound of 6e-12 leaves little beyond that.
        for (int k = 3; k < 6; ++k) EXPECT_NEAR(dydt[k], c.expected[k], 6e-12) << k;
    }
}

TEST(OrbitDynamics, PointMassAndJ2PartsSeparately) {
    const Spacecraft s = initialize_spacecraft(1000);
    double equator[6] = {7000000, 0, 0, 0, 7546, 0};
    double f[3];
    two_body_force(0, equator, f, s);
    EXPECT_NEAR(f[0] / 1000, -8.13470289388, 6e-12);
    double j2[3] = {0, 0, 0};
    j2_force(0, equator, j2, s);
    EXPECT_NEAR(j2[0] / 1000, -0.0109674236329, 6e-14);  // J2 strengthens the pull at the equator

    double pole[6] = {0, 0, 7000000, 7546, 0, 0};
    double j2_pole[3] = {0, 0, 0};
    j2_force(0, pole, j2_pole, initialize_spacecraft(1));
    // The J2 term at the pole is twice that at the equator with the opposite sign: 0.02193 against
    // -0.01097.
    EXPECT_NEAR(j2_pole[2], 0.0219348472658, 6e-14);  // and weakens it over the pole
}

TEST(OrbitDynamics, SplitForcesGiveTheSameBits) {
    double y[6] = {4000000, 3000000, 5000000, 1, 2, 3};
    const Spacecraft s = initialize_spacecraft(1234.5);
    double dydt[6], force[3];
    orbit_dynamics(0, 0, y, dydt, s);
    // The order matters: two_body_force overwrites the uninitialised array and j2_force then adds
    // to it. The offsets 1, 2, 3 below check that adding.
    two_body_force(0, y, force, s);
    j2_force(0, y, force, s);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(force[k] / s.mass, dydt[3 + k]);

    double offset[3] = {1, 2, 3}, j2_only[3] = {0, 0, 0};
    j2_force(0, y, offset, s);
    j2_force(0, y, j2_only, s);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(offset[k], j2_only[k] + (k + 1));
}

TEST(OrbitDynamics, ReadsOnlyStateAndMass) {
    double y[6] = {4000000, 3000000, 5000000, 1, 2, 3};
    Spacecraft s = initialize_spacecraft(1234.5);
    double base[6], other[6];
    orbit_dynamics(0, 0, y, base, s);
    s.aerodynamic_area = 12;
    s.drag_coefficient = 2.2;
    orbit_dynamics(1e6, 2460000.5, y, other, s);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(base[k], other[k]);
}

TEST(OrbitDynamics, MassEntersOnlyTheRounding) {
    double y[6] = {4000000, 3000000, 5000000, 1, 2, 3};
    double one[6], heavy[6];
    orbit_dynamics(0, 0, y, one, initialize_spacecraft(1));
    orbit_dynamics(0, 0, y, heavy, initialize_spacecraft(1000));
    for (int k = 3; k < 6; ++k) EXPECT_NEAR(one[k], heavy[k], 4 * kEps * std::fabs(one[k]));
}

TEST(OrbitDynamics, ZeroMassGivesNaNAccelerations) {
    double y[6] = {7000000, 0, 0, 1, 2, 3}, dydt[6];
    // With zero mass the force is zero as well, and dividing it by the mass is 0 / 0, hence NaN.
    // Velocities do not pass through that division.
    orbit_dynamics(0, 0, y, dydt, initialize_spacecraft(0));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(dydt[k], y[k + 3]);
    for (int k = 3; k < 6; ++k) EXPECT_TRUE(std::isnan(dydt[k]));
}

TEST(OrbitDynamics, J2ProductGrouping) {
    EXPECT_EQ(morvantic::kJ2Product, 1.7555189428382426e25);
    volatile double mu = EARTH_MU, j2 = EARTH_J2, r = EARTH_RADIUS;
    EXPECT_EQ(((mu * j2) * r) * r, 1.7555189428382429e25);  // the other grouping is one ulp off
}

}  // namespace
