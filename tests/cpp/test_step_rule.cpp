// The Taylor step rule's power against libm's, its special inputs, the same bits in every lane
// as in a double whatever the other lanes hold, and the rule's refusals.
#include <gtest/gtest.h>

// Lanes stay inside this file (GCC and clang alike).
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

#include "force_model.h"
#include "step_rule.h"

namespace {

using morvantic::step_rule::root;
using morvantic::step_rule::step_length;

// Compares representations, so 0.0 and -0.0 differ and a NaN equals itself when its payload
// matches; == would get both the other way round.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(StepRule, RootIsPowToTwelveDigitsFromTheSmallestSubnormalToTheLargestDouble) {
    double worst = 0.0;
    for (int e = -1074; e <= 1024; ++e)
        for (double mantissa : {0.5, 0.61, 0.7071, 0.75, 0.93, 0.9999999999}) {
            // Covers subnormals too: 0.61 * 2^-1074 rounds up to the smallest one, while 0.5 *
            // 2^-1074 is a tie that rounds to even, which is zero. The top exponent takes DBL_MAX
            // for every mantissa.
            const double x = e == 1024 ? DBL_MAX : std::ldexp(mantissa, e);
            for (int n = 1; n <= 32; ++n) {
                const double want = std::pow(x, 1.0 / n), got = root(x, static_cast<double>(n));
                worst = std::fmax(worst, std::fabs(got - want) / want);
            }
        }
    EXPECT_LT(worst, 1e-12);
    EXPECT_GT(worst, 0.0);  // not libm's bits: the point is that it needs none
    EXPECT_EQ(root(1.0, 7.0), 1.0);
}

TEST(StepRule, RootGivesZeroInfinityNanAndNegativesBack) {
    // An argument that is not positive and finite must come back untouched, sign of zero included.
    // This is where root parts from pow, which turns -0.0 into +0.0 for n = 2 and -1.0 into NaN.
    for (double x : {0.0, -0.0, double(INFINITY), -1.0, -double(INFINITY)})
        for (double n : {1.0, 2.0, 31.0}) EXPECT_TRUE(same_bits(root(x, n), x)) << x << " " << n;
    EXPECT_TRUE(std::isnan(root(double(NAN), 3.0)));
}

template <int W>
void lanes_give_the_double_bits() {
    typedef morvantic::model::Lanes<W> L;
    // A fixed seed, so a failing round can be repeated.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> exponent(-1074.0, 1023.0), unit(1.0, 2.0);
    const double special[] = {0.0, INFINITY, NAN, -2.0, 0x1p-1074, DBL_MAX, 1.0};
    for (int round = 0; round < 2000; ++round) {
        L x, n;
        for (int i = 0; i < W; ++i) {
            // About one lane in five gets a special value, so most vectors of eight mix special
            // and ordinary lanes, and a lane that disturbed its neighbours would show.
            const bool odd = random() % 5 == 0;
            x.set(i, odd ? special[random() % 7] : std::ldexp(unit(random), static_cast<int>(exponent(random))));
            n.set(i, static_cast<double>(1 + random() % 32));
        }
        const L got = root(x, n);
        for (int i = 0; i < W; ++i) ASSERT_TRUE(same_bits(got[i], root(x[i], n[i]))) << x[i] << " " << n[i];
    }
}

TEST(StepRule, EveryLaneIsTheDoubleRootBitForBit) {
    lanes_give_the_double_bits<4>();
    lanes_give_the_double_bits<8>();
}

// A LEO step's inputs: 7,000 km out, order 20, coefficients falling as (1e-3 / s)^k.
struct Step {
    // A case that names only its first members keeps these defaults for the rest. The last two
    // coefficients are those of orders 20 and 19: 7e6 * (1e-3)^20 and 7e6 * (1e-3)^19.
    double last = 7e6 * 1e-60, before = 7e6 * 1e-57, t = 0.0, span = 86400.0, max_step = 86400.0;
};

double length(const Step &s) {
    return step_length(7e6, 0.0, 0.0, 1e-9, s.last, s.before, 20.0, s.t, s.span, s.max_step);
}

TEST(StepRule, RefusesWhatCannotBeAStepAndLandsOnTheSpanExactly) {
    const Step leo;
    const double h = length(leo);
    // Each coefficient allows the step at which its term reaches tol * r = 7e-3 m, and the shorter
    // one wins. Here (1e51)^(1/20) is about 355 s and (1e48)^(1/19) about 336 s, so the order 19
    // coefficient decides.
    const double want_last = std::pow(1e-9 * 7e6 / leo.last, 1.0 / 20),
                 want_before = std::pow(7e-3 / leo.before, 1.0 / 19);
    EXPECT_NEAR(h, std::fmin(want_last, want_before), 1e-12 * h);
    // The rule's own step of about 336 s explains the rows: at t = 1e30 an ulp is about 1.4e14 s,
    // so adding the step changes nothing and 0 is returned; at 86390.125 only 9.875 s remain, and
    // that exact remainder must come back for the run to land on its span.
    struct Case {
        const char *what;
        Step step;
        double want;  // NAN: positive and finite
    } cases[] = {
        {"non-finite last coefficient", {NAN}, 0.0},
        {"infinite coefficient", {INFINITY, 1.0}, 0.0},
        {"zero coefficients: the largest step", {0.0, 0.0}, 86400.0},
        {"a zero last coefficient: the one below decides", {0.0}, NAN},
        {"the step would not move the time", {leo.last, leo.before, 1e30, 2e30}, 0.0},
        {"the end is nearer than the step: exactly the rest", {leo.last, leo.before, 86390.125}, 86400.0 - 86390.125},
        {"the largest step", {leo.last, leo.before, 0.0, 86400.0, 3.5}, 3.5},
    };
    for (const Case &c : cases) {
        const double got = length(c.step);
        if (std::isnan(c.want))
            EXPECT_TRUE(got > 0.0 && std::isfinite(got)) << c.what << ": " << got;
        else
            EXPECT_TRUE(same_bits(got, c.want)) << c.what << ": " << got;
    }
    // In lanes, a failing lane refuses alone.
    typedef morvantic::model::Lanes<4> L;
    L last(leo.last);
    last.set(2, NAN);
    const L got =
        step_length(L(7e6), L(0.0), L(0.0), L(1e-9), last, L(leo.before), L(20.0), L(0.0), L(86400.0), L(86400.0));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(same_bits(got[i], i == 2 ? 0.0 : h)) << i;
}

}  // namespace
