// fourth_power must return pow(r, 4.0)'s bits for every r, and must skip pow most of the time.
// MORVANTIC_FOURTH_POWER_SAMPLES and _SEED set the random sweep for a long offline run.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "force_model.h"
#include "fourth_power.h"
#include "lanes.h"
#include "support.h"

namespace {

using morvantic_test::bits;

long from_environment(const char *name, long fallback) {
    const char *text = std::getenv(name);
    return text != nullptr ? std::atol(text) : fallback;
}

TEST(FourthPower, EdgeValuesGivePowsBits) {
    const double cases[] = {0.0,
                            -0.0,
                            DBL_TRUE_MIN,
                            DBL_MIN,
                            0x1p-200,
                            std::nextafter(0x1p-200, 1.0),
                            std::nextafter(0x1p200, 0.0),
                            0x1p200,
                            1e77,
                            DBL_MAX,
                            1.0,
                            2.0,
                            3.0,
                            0.5,
                            std::nextafter(1.0, 2.0),
                            std::nextafter(1.0, 0.0),
                            EARTH_RADIUS,
                            6778137.0,
                            -6778137.0,
                            -1.0,
                            INFINITY,
                            -INFINITY,
                            NAN,
                            -NAN};
    for (double r : cases) EXPECT_EQ(bits(morvantic::fourth_power(r)), bits(std::pow(r, 4.0))) << r;
}

// r = 1 + j 2^-14 has an exact r^4 of at most 60 bits, so some of these lie exactly on a
// midpoint between doubles or within a few bits of one: pow must decide those.
TEST(FourthPower, ShortMantissasNearMidpointsGivePowsBits) {
    int with_pow = 0;
    for (int j = 1; j <= 1 << 14; ++j) {
        const double r = 1.0 + j * 0x1p-14;
        double unused;
        with_pow += !morvantic::fourth_power_without_pow(r, &unused);
        ASSERT_EQ(bits(morvantic::fourth_power(r)), bits(std::pow(r, 4.0))) << r;
    }
    if (MORVANTIC_EXACT_FOURTH_POWER) {
        EXPECT_GT(with_pow, 0);
    }
}

TEST(FourthPower, RandomRadiiGivePowsBitsAndMostlySkipPow) {
    std::mt19937_64 rng(from_environment("MORVANTIC_FOURTH_POWER_SEED", 20261222));
    std::uniform_real_distribution<double> orbital(6.0e6, 1.0e8);
    std::uniform_real_distribution<double> exponent(-260.0, 260.0);
    const long n = from_environment("MORVANTIC_FOURTH_POWER_SAMPLES", 1 << 21);
    long skipped = 0;
    for (long i = 0; i < n; ++i) {
        const double r = (i % 2 == 0) ? orbital(rng) : std::exp2(exponent(rng));
        double fast;
        const bool without_pow = morvantic::fourth_power_without_pow(r, &fast);
        const double expected = std::pow(r, 4.0);
        if (without_pow) {
            skipped += i % 2 == 0;
            ASSERT_EQ(bits(fast), bits(expected)) << r;
        }
        ASSERT_EQ(bits(morvantic::fourth_power(r)), bits(expected)) << r;
    }
    if (MORVANTIC_EXACT_FOURTH_POWER) {
        // A midpoint distance below 1/16 ulp has probability 1/8.
        const double fraction = static_cast<double>(skipped) / static_cast<double>((n + 1) / 2);
        EXPECT_NEAR(fraction, 0.875, 0.01);
    }
}

// In lanes (the exact squares and the rounding test in vector registers), every lane gives pow's
// bits wherever it sits beside others: edge values, near-midpoints and random radii.
template <int W>
void expect_lanes_give_pows_bits(const std::vector<double> &radii) {
    for (std::size_t first = 0; first < radii.size(); first += W - 1) {
        morvantic::model::Lanes<W> r;
        for (int i = 0; i < W; ++i) r.set(i, radii[(first + i) % radii.size()]);
        const morvantic::model::Lanes<W> got = fourth_power(r);
        for (int i = 0; i < W; ++i) ASSERT_EQ(bits(got[i]), bits(std::pow(r[i], 4.0))) << r[i] << " lane " << i;
    }
}

TEST(FourthPower, LanesGivePowsBits) {
    std::vector<double> radii = {0.0,     -0.0,     DBL_TRUE_MIN, DBL_MIN, 0x1p-200, std::nextafter(0x1p-200, 1.0),
                                 0x1p200, DBL_MAX,  1.0,          2.0,     0.5,      std::nextafter(0x1p200, 0.0),
                                 -1.0,    INFINITY, -INFINITY,    NAN,     -NAN,     6778137.0};
    for (int j = 1; j <= 1 << 14; ++j) radii.push_back(1.0 + j * 0x1p-14);
    std::mt19937_64 rng(20261226);
    std::uniform_real_distribution<double> orbital(6.0e6, 1.0e8);
    std::uniform_real_distribution<double> exponent(-260.0, 260.0);
    for (int i = 0; i < 1 << 18; ++i) radii.push_back(i % 2 == 0 ? orbital(rng) : std::exp2(exponent(rng)));
    expect_lanes_give_pows_bits<4>(radii);
    expect_lanes_give_pows_bits<8>(radii);
}

// The force model computed with pow itself, grouped the same way.
void force_model_with_pow(const double *y, double *dydt, double m) {
    const double r = std::sqrt((y[0] * y[0] + y[1] * y[1]) + y[2] * y[2]);
    const double k = (-EARTH_MU * m) / ((r * r) * r);
    const double f = ((morvantic::kJ2Product / std::pow(r, 4.0)) * 1.5) * m;
    const double s = ((5 * y[2]) * y[2]) / (r * r);
    dydt[3] = (((y[0] / r) * (s - 1)) * f + k * y[0]) / m;
    dydt[4] = (((y[1] / r) * (s - 1)) * f + k * y[1]) / m;
    dydt[5] = (((y[2] / r) * (s - 3)) * f + k * y[2]) / m;
}

TEST(FourthPower, ForceModelKeepsItsBits) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coordinate(-4.0e7, 4.0e7);
    for (int i = 0; i < 200000; ++i) {
        double y[6] = {coordinate(rng), coordinate(rng), coordinate(rng), 1, 2, 3};
        double fast[6], reference[6];
        morvantic::orbit_derivative(y, fast, 1234.5);
        force_model_with_pow(y, reference, 1234.5);
        for (int k = 3; k < 6; ++k) ASSERT_EQ(bits(fast[k]), bits(reference[k])) << y[0] << " " << y[1] << " " << y[2];
    }
}

}  // namespace
