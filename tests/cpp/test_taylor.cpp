// The Taylor method measured: its series against the force model's derivatives and an
// independent integration, tol as the relative error of a step, the error of a day proportional
// to tol down to the rounding floor, energy and polar angular momentum kept over 100 days,
// samples from each step's polynomial, and the requests it refuses or cannot finish.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dense_output.h"
#include "force_model.h"
#include "morvantic/engine.h"
#include "morvantic/propagate.h"
#include "run_options.h"
#include "support.h"
#include "taylor_run.h"

namespace {

const double kLeo[6] = {6778137.0, 0.0, 0.0, 0.0, 4738.583, 5979.296};    // i = 51.6 deg
const double kMolniya[6] = {6.9e6, 0.0, 0.0, 0.0, 4.76e3, 9.52e3};        // perigee, e ~ 0.74
const double kInclined[6] = {4.1e6, -3.9e6, 3.6e6, 2.1e3, 6.3e3, 4.4e3};  // z != 0, all components
const double kPolar[6] = {0.0, 7.0e6, 1.0e5, 0.0, 0.0, 7.546e3};          // crosses the poles
const double *const kOrbits[] = {kLeo, kMolniya, kInclined, kPolar};

// A day of each is measured against rk1012 at tol 1e-15, an independent method at its tightest.
struct Orbit {
    const char *name;
    double y[6];
};
const Orbit kDayOrbits[] = {
    {"leo", {6778137.0, 0.0, 0.0, 0.0, 4738.583, 5979.296}},
    {"sso 700 km", {7078137.0, 0.0, 0.0, 0.0, -1074.41, 7430.37}},  // i = 98.2 deg
    {"molniya", {6.9e6, 0.0, 0.0, 0.0, 4.76e3, 9.52e3}},
    {"gto", {6.578e6, 0.0, 0.0, 0.0, 9.1125e3, 4.6431e3}},  // perigee 200 km, apogee ~36,000 km, i = 27 deg
};

std::size_t method_index(const char *name) {
    for (std::size_t i = 0; i < morvantic_method_count(); ++i)
        if (std::strcmp(morvantic_method_name(i), name) == 0) return i;
    return morvantic_method_count();
}

struct Trajectory {
    std::vector<double> t, y;  // y: six doubles a point
    int status = MORVANTIC_FAILED;
    std::size_t steps = 0;
    const double *last() const { return y.data() + y.size() - 6; }
};

Trajectory engine_run(const char *method, const double *y0, double span, double h0, double tol,
                      int mode = MORVANTIC_POINTS, double every = 0.0) {
    Trajectory out;
    MorvanticRun *run =
        open_run(method_index(method), y0, 1000.0, span, span / SECONDS_PER_DAY, h0, tol, 0, mode, every);
    if (run == nullptr) return out;
    std::vector<double> t(512), jd(512), y(6 * 512);
    out.status = MORVANTIC_RUNNING;
    while (out.status == MORVANTIC_RUNNING) {
        std::size_t written = 0;
        out.status = morvantic_run_advance(run, 512, 1000000, t.data(), jd.data(), y.data(), &written);
        out.t.insert(out.t.end(), t.begin(), t.begin() + written);
        out.y.insert(out.y.end(), y.begin(), y.begin() + 6 * written);
    }
    out.steps = morvantic_run_steps(run);
    morvantic_run_close(run);
    return out;
}

// rk1012 at tol 1e-13 over `span` seconds: far more accurate than what it is compared with.
Trajectory reference(const double *y0, double span) { return engine_run("rk1012", y0, span, 30.0, 1e-13); }

const double kOrigin[3] = {0.0, 0.0, 0.0};

double distance(const double *a, const double *b) {
    return std::sqrt(((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1])) + (a[2] - b[2]) * (a[2] - b[2]));
}

TEST(Taylor, FirstCoefficientsAreTheForceModelsDerivatives) {
    // The acceleration, jerk and snap of the dense output's own differentiation of the model.
    for (const double *y : kOrbits) {
        morvantic::TaylorSeries series;
        morvantic::taylor_series(y, 20, series);
        double derivatives[5][3], dydt[6];
        morvantic::trajectory_derivatives(y, derivatives);
        morvantic::orbit_derivative(y, dydt, 1.0);
        const double scale[3] = {
            std::fabs(dydt[3]) + std::fabs(dydt[4]) + std::fabs(dydt[5]),
            std::fabs(derivatives[3][0]) + std::fabs(derivatives[3][1]) + std::fabs(derivatives[3][2]),
            std::fabs(derivatives[4][0]) + std::fabs(derivatives[4][1]) + std::fabs(derivatives[4][2])};
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(series.x[c][0], y[c]);
            EXPECT_EQ(series.x[c][1], y[3 + c]);
            EXPECT_NEAR(2.0 * series.x[c][2], dydt[3 + c], 1e-15 * scale[0]);
            EXPECT_NEAR(6.0 * series.x[c][3], derivatives[3][c], 1e-14 * scale[1]);
            EXPECT_NEAR(24.0 * series.x[c][4], derivatives[4][c], 1e-13 * scale[2]);
            for (int k = 0; k < 20; ++k) EXPECT_EQ(series.x[c][k + 1], series.v[c][k] * (1.0 / (k + 1)));
        }
    }
}

TEST(Taylor, OneStepIsWithinTolOfAnIndependentIntegration) {
    // A step's error is at most tol max(R, r) metres, r the distance at its start: each step's
    // polynomial, inside the step and at its end, against rk1012 over the same time.
    for (double tol : {1e-9, 1e-12, 1e-14}) {
        for (const double *y0 : kOrbits) {
            morvantic::TaylorRun run;
            ASSERT_TRUE(morvantic::begin_taylor_run(run, y0, 1e8, 1e8, tol));
            morvantic::TaylorPolynomial polynomial;
            double t, jd, y[6];
            ASSERT_EQ(morvantic::advance_taylor_run(run, 1, 1, &t, &jd, reinterpret_cast<double(*)[6]>(y), &polynomial),
                      1u);
            EXPECT_EQ(t, polynomial.h);
            EXPECT_GT(polynomial.h, 60.0);
            const double bound = tol * std::fmax(EARTH_RADIUS, distance(y0, kOrigin));
            for (double s : {0.3, 0.7, 1.0}) {
                double at[6];
                polynomial.state_at(s, at);
                const Trajectory expected = reference(y0, s * polynomial.h);
                ASSERT_EQ(expected.status, MORVANTIC_DONE);
                EXPECT_LT(distance(at, expected.last()), bound + 1e-8) << "tol " << tol << ", s " << s;
                if (s == 1.0) {
                    EXPECT_EQ(std::memcmp(at, y, sizeof y), 0);  // the end state is the polynomial at 1
                }
            }
        }
    }
}

TEST(Taylor, ErrorOfADayIsProportionalToTolDownToTheRoundingFloor) {
    // Half decades of tol from 1e-6 to 1e-13, where the error stands well above rk1012's own
    // (about 1e-5 m): the least-squares slope of log(error) over log(tol), and no plateau, each
    // error below a third of the one two decades looser. Where the order changes the error
    // jumps, so neighbours may stray from the line by a factor of 20. Below, to the smallest
    // tol accepted, the error stays at the floor where rk1012 and the Taylor method agree.
    for (const Orbit &orbit : kDayOrbits) {
        const Trajectory expected = engine_run("rk1012", orbit.y, SECONDS_PER_DAY, 60.0, 1e-15);
        ASSERT_EQ(expected.status, MORVANTIC_DONE);
        std::vector<double> errors;
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (int half_decades = 12; half_decades <= 26; ++half_decades) {
            const double tol = std::pow(10.0, -0.5 * half_decades);
            const Trajectory got = engine_run("taylor", orbit.y, SECONDS_PER_DAY, 3600.0, tol);
            ASSERT_EQ(got.status, MORVANTIC_DONE);
            errors.push_back(distance(got.last(), expected.last()));
            const double lx = std::log10(tol), ly = std::log10(errors.back());
            sx += lx, sy += ly, sxx += lx * lx, sxy += lx * ly;
        }
        const double n = static_cast<double>(errors.size());
        const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
        EXPECT_GT(slope, 0.85) << orbit.name;
        EXPECT_LT(slope, 1.35) << orbit.name;
        for (std::size_t i = 0; i + 4 < errors.size(); ++i)
            EXPECT_LT(errors[i + 4], errors[i] / 3.0)
                << orbit.name << ", tol 1e-" << 0.5 * (12 + i) << " and 100 times less";
        EXPECT_LT(errors.back(), 2e-4) << orbit.name;
        for (double tol : {1e-14, 1e-15, morvantic::kTaylorMinTol}) {
            const Trajectory got = engine_run("taylor", orbit.y, SECONDS_PER_DAY, 3600.0, tol);
            ASSERT_EQ(got.status, MORVANTIC_DONE);
            EXPECT_LT(distance(got.last(), expected.last()), 5e-5) << orbit.name << ", tol " << tol;
            EXPECT_LT(got.steps, 200u) << orbit.name;
        }
    }
}

// Energy with the J2 potential, and the angular momentum about the polar axis, which the
// axially symmetric field keeps; in long double, so that their own rounding stays below 1e-17.
void invariants(const double *s, long double &energy, long double &polar_momentum) {
    const long double x = s[0], y = s[1], z = s[2], vx = s[3], vy = s[4], vz = s[5];
    const long double r2 = x * x + y * y + z * z, r = std::sqrt(r2);
    const long double mu = EARTH_MU, j2 = (long double)EARTH_MU * EARTH_J2 * EARTH_RADIUS * EARTH_RADIUS;
    energy = 0.5L * (vx * vx + vy * vy + vz * vz) - mu / r + j2 * (3.0L * z * z / r2 - 1.0L) / (2.0L * r2 * r);
    polar_momentum = x * vy - y * vx;
}

TEST(Taylor, KeepsEnergyAndPolarAngularMomentumOver100Days) {
    // Each step changes them by at most about its tolerance, and the truncation's share has one
    // sign, so they drift linearly: within steps x tol at 1e-15 (about 1e-12), and at the
    // smallest tol, 2^-53, within steps x 2^-53 and 4e-13, as little as rk1012's at tol 1e-15.
    for (const Orbit &orbit : kDayOrbits) {
        for (double tol : {1e-15, morvantic::kTaylorMinTol}) {
            const Trajectory got = engine_run("taylor", orbit.y, 100 * SECONDS_PER_DAY, 3600.0, tol);
            ASSERT_EQ(got.status, MORVANTIC_DONE);
            long double e0, h0;
            invariants(orbit.y, e0, h0);
            double worst_energy = 0, worst_momentum = 0;
            for (std::size_t i = 0; i < got.t.size(); ++i) {
                long double e, h;
                invariants(got.y.data() + 6 * i, e, h);
                worst_energy = std::fmax(worst_energy, static_cast<double>(std::fabs((e - e0) / e0)));
                worst_momentum = std::fmax(worst_momentum, static_cast<double>(std::fabs((h - h0) / h0)));
            }
            double bound = static_cast<double>(got.steps) * tol;
            if (tol == morvantic::kTaylorMinTol) bound = std::fmin(bound, 4e-13);
            EXPECT_LT(worst_energy, bound) << orbit.name << ", tol " << tol << ", " << got.steps << " steps";
            EXPECT_LT(worst_momentum, bound) << orbit.name << ", tol " << tol;
        }
    }
}

TEST(Taylor, SamplesComeFromEachStepsPolynomial) {
    for (const double *y0 : {kLeo, kMolniya}) {
        const double span = 0.5 * SECONDS_PER_DAY, every = 437.0;
        const Trajectory points = engine_run("taylor", y0, span, 3600.0, 1e-15);
        const Trajectory samples = engine_run("taylor", y0, span, 3600.0, 1e-15, MORVANTIC_SAMPLES, every);
        const Trajectory final = engine_run("taylor", y0, span, 3600.0, 1e-15, MORVANTIC_FINAL);
        ASSERT_EQ(samples.status, MORVANTIC_DONE);
        ASSERT_EQ(samples.t.size(), 100u);  // 0, 437, ..., 42826 and the end
        EXPECT_EQ(samples.steps, points.steps);
        EXPECT_EQ(std::memcmp(samples.last(), points.last(), 48), 0);
        EXPECT_EQ(std::memcmp(final.last(), points.last(), 48), 0);
        EXPECT_EQ(std::memcmp(samples.y.data(), y0, 48), 0);
        // Inside the steps: the state of an independent integration to each sample's time.
        for (std::size_t i = 1; i + 1 < samples.t.size(); i += 9) {
            EXPECT_EQ(samples.t[i], every * static_cast<double>(i));
            const Trajectory expected = reference(y0, samples.t[i]);
            EXPECT_LT(distance(samples.y.data() + 6 * i, expected.last()), 2e-5) << samples.t[i];
            for (int k = 3; k < 6; ++k) EXPECT_NEAR(samples.y[6 * i + k], expected.last()[k], 2e-8) << samples.t[i];
        }
    }
}

TEST(Taylor, OrderFollowsTheTolerance) {
    struct {
        double tol, radius;
        int order;
    } const cases[] = {
        // ceil(1 - ln(tol) / 2) on any orbit; inside the Earth tol is absolute, in Earth radii.
        {1e-9, 6778137.0, 12},   {1e-15, 6778137.0, 19}, {0x1p-53, 6778137.0, 20}, {1e-6, 6778137.0, 8},
        {1e-3, 6778137.0, 5},    {1e-9, 4.2e7, 12},      {1e-9, 1e5, 10},          {1.0, 6778137.0, 2},
        {1e-300, 6778137.0, 32}, {NAN, 7e6, 2},
    };
    for (const auto &c : cases) EXPECT_EQ(morvantic_taylor_order(c.tol, c.radius), c.order) << c.tol;
}

TEST(Taylor, RefusesWhatNoRunCanFollowAndStopsWhereItCannotGoOn) {
    const std::size_t taylor = method_index("taylor");
    ASSERT_LT(taylor, morvantic_method_count());
    EXPECT_EQ(morvantic_method_family(taylor), TAYLOR);
    EXPECT_EQ(morvantic_method_record(taylor), nullptr);
    struct {
        double span, h0, tol;
    } const refused[] = {{86400, 60, 0.0},         {86400, 60, -1e-9}, {86400, 60, NAN},
                         {86400, 60, INFINITY},    {86400, 60, 1e-16}, {86400, 60, 0x1.fffffffffffffp-54},
                         {86400, 0.0, 1e-9},       {86400, NAN, 1e-9}, {86400, 1e-300, 1e-9},
                         {86400, 8.6399e-5, 1e-9}, {-1.0, 60, 1e-9},   {NAN, 60, 1e-9},
                         {INFINITY, 60, 1e-9}};
    for (const auto &c : refused)
        EXPECT_EQ(open_run(taylor, kLeo, 1000, c.span, 1, c.h0, c.tol, 0, MORVANTIC_POINTS, 0), nullptr)
            << c.span << " " << c.h0 << " " << c.tol;
    // The limits themselves are taken: the smallest tol, and a step that covers the span in 1e9.
    for (const auto &c : {std::array<double, 3>{86400, 60, 0x1p-53}, std::array<double, 3>{86400, 8.64e-5, 1e-9}}) {
        MorvanticRun *run = open_run(taylor, kLeo, 1000, c[0], 1, c[1], c[2], 0, MORVANTIC_POINTS, 0);
        EXPECT_NE(run, nullptr) << c[1] << " " << c[2];
        morvantic_run_close(run);
    }

    // A step that no longer moves the time ends the run, however far from its end.
    morvantic::TaylorRun far;
    ASSERT_TRUE(morvantic::begin_taylor_run(far, kLeo, 1e9, 1e9, 1e-9));
    far.t = 1e25, far.span = 2e25;  // an ulp of t is 2^31 s, far beyond a LEO step
    double t, jd, y[6];
    EXPECT_EQ(morvantic::advance_taylor_run(far, 1, 1, &t, &jd, reinterpret_cast<double(*)[6]>(y), nullptr), 0u);
    EXPECT_TRUE(far.finished);
    EXPECT_EQ(far.steps, 0u);

    const Trajectory empty = engine_run("taylor", kLeo, 0.0, 60, 1e-9);
    EXPECT_EQ(empty.status, MORVANTIC_DONE);
    EXPECT_EQ(empty.t, std::vector<double>{0.0});

    const double at_rest[6] = {7e6, 0, 0, 0, 0, 0};  // falls through the centre within the span
    const Trajectory fall = engine_run("taylor", at_rest, 3600.0, 60, 1e-9);
    EXPECT_EQ(fall.status, MORVANTIC_STOPPED);
    EXPECT_LT(fall.t.back(), 3600.0);
    EXPECT_LT(fall.steps, 2000u);

    const double broken[6] = {NAN, 0, 0, 0, 7546, 0};
    const Trajectory nan = engine_run("taylor", broken, 3600.0, 60, 1e-9);
    EXPECT_EQ(nan.status, MORVANTIC_STOPPED);
    EXPECT_EQ(nan.t, std::vector<double>{0.0});

    // The largest step binds: no step longer than h0, the last one landing on the span.
    const Trajectory capped = engine_run("taylor", kLeo, 1000.0, 7.0, 1e-9);
    ASSERT_EQ(capped.status, MORVANTIC_DONE);
    EXPECT_EQ(capped.t.size(), 144u);  // ceil(1000 / 7) steps
    for (std::size_t i = 1; i < capped.t.size(); ++i) EXPECT_LE(capped.t[i] - capped.t[i - 1], 7.0);
    EXPECT_EQ(capped.t.back(), 1000.0);
}

}  // namespace
