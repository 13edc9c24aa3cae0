// Events located on the steps' dense output (engine/events.cpp): geodetic heights against the
// ellipsoid's own formula, a terminal impact for every method and output mode against a
// bisection on the same dense output and on an independent tight run, counts of nodes and
// apsides, zeros on step boundaries, counted and terminal events, refusals, non-finite states,
// the shadow and station geometry, and the block path against single runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "force_model.h"
#include "morvantic/engine.h"
#include "run_options.h"
#include "support.h"

namespace {

using morvantic_test::drain;
using morvantic_test::Events;
using morvantic_test::events_of;
using morvantic_test::open_run;
using morvantic_test::Output;
using morvantic_test::same_value;

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kFlattening = 1.0 / 298.257223563;
constexpr double kE2 = kFlattening * (2.0 - kFlattening);
constexpr double kPolarRadius = EARTH_RADIUS * (1.0 - kFlattening);
constexpr double kLocated = 1e-7;  // s, the accuracy the engine locates crossings to

double height(const double *r, const double *pole = nullptr) {
    double h;
    morvantic_geodetic_heights(1, r, pole, &h);
    return h;
}

// A step size and tolerance that make each family's trajectory accurate.
struct Settings {
    double h0, tol;
};

Settings accurate(std::size_t method) {
    switch (morvantic_method_family(method)) {
        case SYMPLECTIC: return {0.05, 1e-9};  // verlet is of second order
        case TAYLOR: return {600.0, 1e-15};
        default: return morvantic_method_record(method)->rk.is_adaptive ? Settings{60.0, 1e-12} : Settings{2.0, 1e-9};
    }
}

std::vector<std::size_t> methods() {
    std::vector<std::size_t> all;
    for (std::size_t m = 0; m < morvantic_method_count(); ++m) all.push_back(m);
    return all;
}

MorvanticEventFunction event_function(int kind, int direction, int terminal = 0, std::size_t max_count = 0,
                                      double value = 0.0, int track = -1) {
    return MorvanticEventFunction{kind, direction, terminal, max_count, value, track};
}

// A suborbital arc from 300 km over an inclined plane: it reaches the ground after about 500 s.
const double kArc[6] = {EARTH_RADIUS + 300e3, 0.0, 0.0, 0.0, 5200.0, 3000.0};
constexpr double kArcSpan = 3000.0;
const MorvanticEventFunction kImpact = event_function(MORVANTIC_EVENT_HEIGHT, -1, 1);

struct Result {
    Output out;
    Events events;
    double last[8];
};

Result events_run(std::size_t method, const double *y0, double span, int mode, double every,
                  const std::vector<MorvanticEventFunction> &functions, Settings s, std::size_t room = 7,
                  std::size_t attempts = 13) {
    Result r;
    MorvanticRun *run = open_run(method, y0, span, s.h0, s.tol, mode, every);
    EXPECT_NE(run, nullptr) << morvantic_method_name(method);
    if (run == nullptr) return r;
    for (const MorvanticEventFunction &e : functions) EXPECT_EQ(morvantic_run_add_event(run, &e), 0);
    r.out = drain(run, room, attempts);
    r.events = events_of(run);
    morvantic_run_last(run, 0, r.last, r.last + 1, r.last + 2);
    morvantic_run_close(run);
    return r;
}

// The geodetic height at time t of a trajectory's dense output.
double height_on(const Output &points, double t) {
    double y[6];
    morvantic_sample(nullptr, points.t.size(), points.t.data(), points.y.data(), 1, &t, y);
    return height(y);
}

// The time in [lo, hi] where f changes sign, by bisection to the last bit.
template <class F>
double bisect(F f, double lo, double hi) {
    const bool above_lo = f(lo) > 0.0;
    EXPECT_NE(above_lo, f(hi) > 0.0);
    for (;;) {
        const double mid = 0.5 * (lo + hi);
        if (!(mid > lo && mid < hi)) return lo;
        ((f(mid) > 0.0) == above_lo ? lo : hi) = mid;
    }
}

// Points at height h on the ellipsoid's normal at the equator, the poles and latitude 45 degrees,
// from the geodetic-to-Cartesian formula, in the frame of `pole` and an equatorial unit vector.
TEST(GeodeticHeights, ExactOnTheEquatorThePolesAndAtFortyFiveDegrees) {
    const double a = EARTH_RADIUS, b = kPolarRadius;
    const double heights[] = {-30e3, -1.0, 0.0, 1e-3, 400e3, 35786e3, 4e8};
    const double s = std::sqrt(0.5);
    struct Frame {
        const char *name;
        double pole[3], east[3];  // the pole need not be a unit vector
    };
    const Frame frames[] = {
        {"z", {0, 0, 1}, {1, 0, 0}}, {"x of length 3", {3, 0, 0}, {0, 1, 0}}, {"tilted", {0, 2, 2}, {0, s, -s}}};
    for (const Frame &f : frames) {
        const double length = std::sqrt(f.pole[0] * f.pole[0] + f.pole[1] * f.pole[1] + f.pole[2] * f.pole[2]);
        for (double h : heights) {
            const double n45 = a / std::sqrt(1.0 - kE2 * 0.5);
            struct Point {
                const char *where;
                double along_east, along_pole;
            };
            const Point points[] = {{"equator", a + h, 0.0},
                                    {"north pole", 0.0, b + h},
                                    {"south pole", 0.0, -(b + h)},
                                    {"45 degrees", (n45 + h) * s, (n45 * (1.0 - kE2) + h) * s}};
            for (const Point &p : points) {
                double r[3];
                for (int k = 0; k < 3; ++k) r[k] = p.along_east * f.east[k] + p.along_pole * (f.pole[k] / length);
                // Rounding of coordinates of 4e8 m is 6e-8 m; near the Earth a few nanometres.
                const double within = std::fmax(4e-9, 4.0 * kEpsilon * std::fabs(h));
                EXPECT_NEAR(height(r, f.pole), h, within) << f.name << " " << p.where << " h=" << h;
            }
        }
    }
    const double centre[3] = {0, 0, 0}, off_axis[3] = {EARTH_RADIUS + 5.0, 0, 0};
    EXPECT_EQ(height(centre), -kPolarRadius);
    EXPECT_EQ(height(off_axis), 5.0);  // the z axis when no pole is given
}

TEST(Events, TerminalImpactForEveryMethodAndMode) {
    for (std::size_t m : methods()) {
        const std::string name = morvantic_method_name(m);
        const Settings s = accurate(m);
        const Result plain_points = events_run(m, kArc, kArcSpan, MORVANTIC_POINTS, 0.0, {}, s);
        ASSERT_EQ(plain_points.out.status, MORVANTIC_DONE) << name;
        // The crossing on the dense output this run's events see, by bisection; the Taylor
        // method's own series differ from the Hermite polynomials morvantic_sample uses by its
        // tolerance.
        const double first_below = [&] {
            std::size_t i = 0;
            while (height(&plain_points.out.y[6 * i]) > 0.0) ++i;
            return plain_points.out.t[i];
        }();
        const double t_bisected = bisect([&](double t) { return height_on(plain_points.out, t); }, 0.0, first_below);
        for (int mode : {MORVANTIC_POINTS, MORVANTIC_SAMPLES, MORVANTIC_FINAL}) {
            const std::string what = name + " mode " + std::to_string(mode);
            const Result plain = events_run(m, kArc, kArcSpan, mode, 97.0, {}, s);
            const Result hit = events_run(m, kArc, kArcSpan, mode, 97.0, {kImpact}, s);
            ASSERT_EQ(hit.out.status, MORVANTIC_TERMINATED) << what;
            ASSERT_EQ(hit.events.t.size(), 1u) << what;
            EXPECT_EQ(hit.events.which[0], 0);
            EXPECT_EQ(hit.events.direction[0], -1);
            const double t = hit.events.t[0];
            EXPECT_NEAR(t, t_bisected, morvantic_method_family(m) == TAYLOR ? 1e-6 : 2 * kLocated) << what;
            EXPECT_NEAR(height(&hit.events.y[0]), 0.0, 1e-3) << what;
            // The run's last point and the last point written are the event's.
            const std::size_t n = hit.out.t.size();
            ASSERT_GT(n, 0u);
            EXPECT_TRUE(same_value(hit.last[0], t) && same_value(hit.out.t[n - 1], t)) << what;
            // Its jd continues the driver's epochs, sums of steps in days: a nanosecond off t at most.
            EXPECT_NEAR(hit.last[1], t / SECONDS_PER_DAY, 1e-9 / SECONDS_PER_DAY) << what;
            EXPECT_TRUE(same_value(hit.out.jd[n - 1], hit.last[1])) << what;
            for (int k = 0; k < 6; ++k) {
                EXPECT_TRUE(same_value(hit.last[2 + k], hit.events.y[k])) << what;
                EXPECT_TRUE(same_value(hit.out.y[6 * (n - 1) + k], hit.events.y[k])) << what;
            }
            // Before it, what the run without events wrote, bit for bit; after it, nothing.
            if (mode == MORVANTIC_FINAL) {
                EXPECT_EQ(n, 1u) << what;
                continue;
            }
            std::size_t before = 0;
            while (before < plain.out.t.size() && plain.out.t[before] < t) ++before;
            ASSERT_EQ(n, before + 1) << what;
            for (std::size_t i = 0; i < before; ++i) {
                EXPECT_TRUE(same_value(hit.out.t[i], plain.out.t[i]) && same_value(hit.out.jd[i], plain.out.jd[i]));
                for (int k = 0; k < 6; ++k) EXPECT_TRUE(same_value(hit.out.y[6 * i + k], plain.out.y[6 * i + k]));
            }
        }
    }
}

// Every method's impact time at accurate settings against a bisection on runs of rk1012 at 1e-13, each
// over the time tried and read at its end: no dense output and no event search.
TEST(Events, ImpactTimeAgreesWithAnIndependentTightRun) {
    std::size_t feagin = 0;
    while (std::string(morvantic_method_name(feagin)) != "rk1012") ++feagin;
    const auto height_at = [&](double t) {
        MorvanticRun *r = open_run(feagin, kArc, t, 30.0, 1e-13, MORVANTIC_FINAL);
        const Output out = drain(r, 4, 1000);
        morvantic_run_close(r);
        EXPECT_EQ(out.status, MORVANTIC_DONE);
        return height(&out.y[6 * (out.t.size() - 1)]);
    };
    const Result hit = events_run(feagin, kArc, kArcSpan, MORVANTIC_POINTS, 0.0, {kImpact}, accurate(feagin));
    ASSERT_EQ(hit.events.t.size(), 1u);
    const double reference = bisect(height_at, hit.events.t[0] - 1.0, hit.events.t[0] + 1.0);
    for (std::size_t m : methods()) {
        const Result r = events_run(m, kArc, kArcSpan, MORVANTIC_POINTS, 0.0, {kImpact}, accurate(m));
        ASSERT_EQ(r.events.t.size(), 1u);
        EXPECT_NEAR(r.events.t[0], reference, 1e-6) << morvantic_method_name(m);
    }
}

// Coarser steps, which put several events in some steps.
Settings coarse(std::size_t method) {
    switch (morvantic_method_family(method)) {
        case SYMPLECTIC: return {30.0, 1e-9};
        case TAYLOR: return {1200.0, 1e-12};
        default: return morvantic_method_record(method)->rk.is_adaptive ? Settings{60.0, 1e-9} : Settings{30.0, 1e-9};
    }
}

// An orbit of eccentricity 0.096 inclined by 50 degrees, starting at its periapsis on the
// ascending node: r . v and z are exactly 0 at the start.
constexpr double kPeriapsis = 7000e3, kSpeed = 7900.0;
const double kOrbit[6] = {kPeriapsis, 0.0, 0.0, 0.0, kSpeed * 0.6427876096865394, kSpeed * 0.766044443118978};
const double kPeriod = [] {
    const double a = 1.0 / (2.0 / kPeriapsis - kSpeed * kSpeed / EARTH_MU);
    return 2.0 * M_PI * std::sqrt(a * a * a / EARTH_MU);
}();
constexpr int kOrbits = 4;

std::vector<double> times_of(const Events &e, int which) {
    std::vector<double> t;
    for (std::size_t i = 0; i < e.t.size(); ++i)
        if (e.which[i] == which) t.push_back(e.t[i]);
    return t;
}

TEST(Events, NodesAndApsidesOnceAnOrbitEachStartOnZeroCountedOnce) {
    const double span = (kOrbits + 0.25) * kPeriod;
    const std::vector<MorvanticEventFunction> functions = {
        event_function(MORVANTIC_EVENT_NODE, 1), event_function(MORVANTIC_EVENT_NODE, -1),
        event_function(MORVANTIC_EVENT_NODE, 0), event_function(MORVANTIC_EVENT_APSIS, 1),
        event_function(MORVANTIC_EVENT_APSIS, -1)};
    for (std::size_t m : methods()) {
        const std::string name = morvantic_method_name(m);
        const Result r = events_run(m, kOrbit, span, MORVANTIC_POINTS, 0.0, functions, coarse(m));
        ASSERT_EQ(r.out.status, MORVANTIC_DONE) << name;
        for (std::size_t i = 1; i < r.events.t.size(); ++i) EXPECT_LE(r.events.t[i - 1], r.events.t[i]) << name;
        // Ascending nodes and periapsides at 0, T, ..., 4T; the others at T/2, ..., 3.5T.
        const std::size_t expected[] = {kOrbits + 1, kOrbits, 2 * kOrbits + 1, kOrbits + 1, kOrbits};
        for (int e = 0; e < 5; ++e) {
            const std::vector<double> t = times_of(r.events, e);
            ASSERT_EQ(t.size(), expected[e]) << name << " event " << e;
            const double first = e == 1 || e == 4 ? 0.5 * kPeriod : 0.0;
            const double spacing = e == 2 ? 0.5 * kPeriod : kPeriod;
            for (std::size_t i = 0; i < t.size(); ++i)  // J2 moves them by a few tens of seconds
                EXPECT_NEAR(t[i], first + spacing * static_cast<double>(i), 60.0) << name << " event " << e;
            if (e != 1 && e != 4) {
                EXPECT_TRUE(t[0] >= 0.0 && t[0] <= kLocated) << name << " event " << e;
            }
        }
        // Both directions are those found one direction at a time, alternating.
        std::vector<double> both = times_of(r.events, 0), falling = times_of(r.events, 1);
        both.insert(both.end(), falling.begin(), falling.end());
        std::sort(both.begin(), both.end());
        EXPECT_EQ(both, times_of(r.events, 2)) << name;
        int expected_direction = 1;
        for (std::size_t i = 0; i < r.events.t.size(); ++i) {
            if (r.events.which[i] != 2) continue;
            EXPECT_EQ(r.events.direction[i], expected_direction) << name;
            expected_direction = -expected_direction;
        }
    }
}

// A start exactly on a zero is on neither side: leaving it downwards is a crossing at the start,
// as leaving it upwards is. On the surface heading down, a terminal impact ends the run there.
TEST(Events, AStartOnAZeroHeadingDownCrossesItThere) {
    const double down[6] = {EARTH_RADIUS, 0.0, 0.0, -10.0, 7000.0, 0.0};
    const double south[6] = {kOrbit[0], kOrbit[1], 0.0, kOrbit[3], kOrbit[4], -std::fabs(kOrbit[5]) - 1.0};
    for (std::size_t m : methods()) {
        const std::string name = morvantic_method_name(m);
        for (int mode : {MORVANTIC_POINTS, MORVANTIC_SAMPLES, MORVANTIC_FINAL}) {
            const Result hit = events_run(m, down, 600.0, mode, 60.0, {kImpact}, accurate(m));
            EXPECT_EQ(hit.out.status, MORVANTIC_TERMINATED) << name << mode;
            ASSERT_EQ(hit.events.t.size(), 1u) << name;
            EXPECT_EQ(hit.events.t[0], 0.0) << name;
            EXPECT_EQ(hit.events.direction[0], -1) << name;
        }
        const Result nodes =
            events_run(m, south, 600.0, MORVANTIC_POINTS, 0.0, {event_function(MORVANTIC_EVENT_NODE, 0)}, accurate(m));
        ASSERT_GE(nodes.events.t.size(), 1u) << name;
        EXPECT_EQ(nodes.events.t[0], 0.0) << name;
        EXPECT_EQ(nodes.events.direction[0], -1) << name;
    }
}

// A function exactly zero at a point of the trajectory, rising or falling there, is found once:
// at that point, not again in the step that starts there.
TEST(Events, ZeroOnAStepBoundaryCountedOnce) {
    const double span = 1.5 * kPeriod;
    for (std::size_t m : methods()) {
        const std::string name = morvantic_method_name(m);
        const Result plain = events_run(m, kOrbit, span, MORVANTIC_POINTS, 0.0, {}, coarse(m));
        const std::size_t n = plain.out.t.size();
        ASSERT_GT(n, 16u) << name;
        for (std::size_t k : {n / 8, n / 2 + n / 8}) {  // the radius rising, then falling
            const double *y = &plain.out.y[6 * k];
            const double value = morvantic::radius(y) - EARTH_RADIUS;
            ASSERT_EQ(morvantic::radius(y) - (EARTH_RADIUS + value), 0.0);
            const Result r = events_run(m, kOrbit, span, MORVANTIC_POINTS, 0.0,
                                        {event_function(MORVANTIC_EVENT_RADIUS, 0, 0, 0, value)}, coarse(m));
            const int direction = k < n / 2 ? 1 : -1;
            std::size_t near = 0;
            for (std::size_t i = 0; i < r.events.t.size(); ++i) {
                if (std::fabs(r.events.t[i] - plain.out.t[k]) > 0.5 * (plain.out.t[k + 1] - plain.out.t[k - 1]))
                    continue;
                ++near;
                EXPECT_EQ(r.events.direction[i], direction) << name;
                EXPECT_NEAR(r.events.t[i], plain.out.t[k], kLocated) << name;
            }
            EXPECT_EQ(near, 1u) << name << " at point " << k;
        }
    }
}

// A terminal event met on a step's start, at the start itself or at a later point, ends the
// run on that point once, in every output mode.
TEST(Events, TerminalOnAStepBoundaryEndsOnThatPointOnce) {
    const double span = 1.5 * kPeriod;
    for (std::size_t m : methods()) {
        const std::string name = morvantic_method_name(m);
        const Result plain = events_run(m, kOrbit, span, MORVANTIC_POINTS, 0.0, {}, coarse(m));
        const std::size_t k = plain.out.t.size() / 8;  // the radius rising there
        const double value = morvantic::radius(&plain.out.y[6 * k]) - EARTH_RADIUS;
        struct Case {
            MorvanticEventFunction event;
            std::size_t point;
        };
        const Case cases[] = {{event_function(MORVANTIC_EVENT_NODE, 1, 1), 0},
                              {event_function(MORVANTIC_EVENT_RADIUS, 1, 1, 0, value), k}};
        for (const Case &c : cases) {
            for (int mode : {MORVANTIC_POINTS, MORVANTIC_SAMPLES, MORVANTIC_FINAL}) {
                const std::string what = name + " mode " + std::to_string(mode) + " point " + std::to_string(c.point);
                const Result r = events_run(m, kOrbit, span, mode, 97.0, {c.event}, coarse(m));
                EXPECT_EQ(r.out.status, MORVANTIC_TERMINATED) << what;
                ASSERT_EQ(r.events.t.size(), 1u) << what;
                const double t = plain.out.t[c.point];
                EXPECT_NEAR(r.events.t[0], t, kLocated) << what;
                EXPECT_EQ(r.last[0], r.events.t[0]) << what;
                // MORVANTIC_FINAL's callers hold the start: it is not written again.
                std::size_t expected = mode == MORVANTIC_FINAL ? (c.point > 0 ? 1 : 0) : c.point + 1;
                if (mode == MORVANTIC_SAMPLES) expected = static_cast<std::size_t>(std::ceil(r.events.t[0] / 97.0)) + 1;
                ASSERT_EQ(r.out.t.size(), expected) << what;
                if (expected == 0) continue;
                EXPECT_EQ(r.out.t.back(), r.events.t[0]) << what;
                for (std::size_t i = 1; i < r.out.t.size(); ++i) EXPECT_LT(r.out.t[i - 1], r.out.t[i]) << what;
            }
        }
    }
}

TEST(Events, CountsLimitWhatIsRecordedAndWhereATerminalEventStops) {
    const double span = (kOrbits + 0.25) * kPeriod;
    struct Case {
        int terminal;
        std::size_t max_count, recorded;
    };
    const Case cases[] = {{0, 0, 2 * kOrbits + 1},  {0, 3, 3}, {1, 0, 1}, {1, 1, 1}, {1, 3, 3},
                          {1, 100, 2 * kOrbits + 1}};
    for (std::size_t m : methods()) {
        const std::string name = morvantic_method_name(m);
        const Result all =
            events_run(m, kOrbit, span, MORVANTIC_POINTS, 0.0,
                       {event_function(MORVANTIC_EVENT_NODE, 0), event_function(MORVANTIC_EVENT_APSIS, 0)}, coarse(m));
        const std::vector<double> nodes = times_of(all.events, 0), apsides = times_of(all.events, 1);
        ASSERT_EQ(nodes.size(), 2u * kOrbits + 1) << name;
        for (const Case &c : cases) {
            const std::string what =
                name + " terminal " + std::to_string(c.terminal) + " max " + std::to_string(c.max_count);
            // The apsides, limited to two, go on until the run ends.
            const Result r = events_run(m, kOrbit, span, MORVANTIC_POINTS, 0.0,
                                        {event_function(MORVANTIC_EVENT_NODE, 0, c.terminal, c.max_count),
                                         event_function(MORVANTIC_EVENT_APSIS, 0, 0, 2)},
                                        coarse(m));
            const bool stops = c.terminal && c.recorded < nodes.size() + (c.max_count == 100 ? 0 : 1);
            EXPECT_EQ(r.out.status, stops ? int{MORVANTIC_TERMINATED} : int{MORVANTIC_DONE}) << what;
            const std::vector<double> got = times_of(r.events, 0), got_apsides = times_of(r.events, 1);
            ASSERT_EQ(got.size(), c.recorded) << what;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), nodes.begin())) << what;
            const double end = stops ? got.back() : span;
            std::size_t apsides_before = 0;
            // An apsis at the terminal node's very time (the start) comes after it: the order added.
            while (apsides_before < 2 && (!stops || apsides[apsides_before] < end)) ++apsides_before;
            ASSERT_EQ(got_apsides.size(), apsides_before) << what;
            EXPECT_TRUE(std::equal(got_apsides.begin(), got_apsides.end(), apsides.begin())) << what;
            if (stops) {
                EXPECT_TRUE(same_value(r.last[0], got.back())) << what;
                EXPECT_TRUE(same_value(r.out.t.back(), got.back())) << what;
                EXPECT_EQ(r.events.which.back(), 0) << what;
            }
        }
    }
}

TEST(Events, RefusedWithoutEffect) {
    std::size_t fehlberg = 0;
    while (std::string(morvantic_method_name(fehlberg)) != "rk45") ++fehlberg;
    const Settings s = coarse(fehlberg);
    const double span = 1.5 * kPeriod;
    MorvanticRun *run = open_run(fehlberg, kOrbit, span, s.h0, s.tol, MORVANTIC_POINTS);
    ASSERT_NE(run, nullptr);
    const MorvanticEventFunction refused[] = {
        event_function(-1, 0),
        event_function(MORVANTIC_EVENT_KINDS, 0),
        event_function(MORVANTIC_EVENT_NODE, 2),
        event_function(MORVANTIC_EVENT_NODE, -2),
        event_function(MORVANTIC_EVENT_HEIGHT, 0, 0, 0, NAN),
        event_function(MORVANTIC_EVENT_RADIUS, 0, 0, 0, INFINITY),
        event_function(MORVANTIC_EVENT_PENUMBRA, 0, 0, 0, 0.0, 0),  // no track yet
        event_function(MORVANTIC_EVENT_UMBRA, 0, 0, 0, 0.0, -1),
        event_function(MORVANTIC_EVENT_ELEVATION, 0, 0, 0, 0.0, 0),  // a station needs two tracks
        event_function(MORVANTIC_EVENT_CULMINATION, 0, 0, 0, 0.0, 1)};
    for (const MorvanticEventFunction &e : refused) EXPECT_EQ(morvantic_run_add_event(run, &e), -1) << e.kind;
    EXPECT_EQ(morvantic_run_add_event(run, nullptr), -1);
    EXPECT_EQ(morvantic_run_add_event(nullptr, &kImpact), -1);

    double node[6] = {1.496e11, 0, 0, 0, 0, 0}, nan_node[12] = {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, NAN};
    struct TrackCase {
        std::size_t count;
        double t0, step;
        const double *nodes;
    };
    const TrackCase tracks[] = {{0, 0, 1, node},   {1, 0, 1, nullptr},     {2, 0, 60, nan_node},
                                {1, NAN, 1, node}, {1, INFINITY, 1, node}, {1, 0, 0, node},
                                {1, 0, -1, node},  {1, 0, NAN, node},      {1, 0, INFINITY, node}};
    for (const TrackCase &c : tracks)
        EXPECT_EQ(morvantic_run_add_track(run, c.count, c.t0, c.step, c.nodes), -1) << c.count << " " << c.step;
    const double zero[3] = {0, 0, 0}, nan_pole[3] = {NAN, 0, 1}, inf_pole[3] = {INFINITY, 0, 0};
    for (const double *pole : {zero, nan_pole, inf_pole, static_cast<const double *>(nullptr)})
        EXPECT_EQ(morvantic_run_set_pole(run, pole), -1);

    // One track: a Sun's events take it, a station's (two tracks) do not.
    ASSERT_EQ(morvantic_run_add_track(run, 1, 0.0, 1.0, node), 0);
    const MorvanticEventFunction station = event_function(MORVANTIC_EVENT_ELEVATION, 0, 0, 0, 0.0, 0);
    EXPECT_EQ(morvantic_run_add_event(run, &station), -1);
    const MorvanticEventFunction node_event = event_function(MORVANTIC_EVENT_NODE, 0);
    EXPECT_EQ(morvantic_run_add_event(run, &node_event), 0);
    const Output out = drain(run, 64, 100);
    const Events found = events_of(run);
    // After the first advance nothing more is taken.
    EXPECT_EQ(morvantic_run_add_event(run, &node_event), -1);
    EXPECT_EQ(morvantic_run_add_track(run, 1, 0.0, 1.0, node), -1);
    const double z[3] = {0, 0, 1};
    EXPECT_EQ(morvantic_run_set_pole(run, z), -1);
    EXPECT_EQ(morvantic_run_log_steps(run, 1), -1);
    morvantic_run_close(run);

    const Result alone = events_run(fehlberg, kOrbit, span, MORVANTIC_POINTS, 0.0, {node_event}, s);
    EXPECT_EQ(out.status, MORVANTIC_DONE);
    EXPECT_EQ(found.t, alone.events.t);
    EXPECT_EQ(found.which, alone.events.which);
    EXPECT_EQ(out.y, alone.out.y);

    MorvanticRun *driver = open_run(fehlberg, kOrbit, span, s.h0, s.tol, MORVANTIC_DRIVER_POINTS);
    EXPECT_EQ(morvantic_run_add_event(driver, &node_event), -1);
    EXPECT_EQ(morvantic_run_add_track(driver, 1, 0.0, 1.0, node), -1);
    EXPECT_EQ(morvantic_run_set_pole(driver, z), -1);
    morvantic_run_close(driver);
}

// States that go non-finite: a start a subnormal distance from the centre, where the force
// overflows, and one fleeing at 1e300 m/s, whose position overflows. Functions positive until
// then cross nothing, terminal or not, and the run stops as it would without them.
TEST(Events, NonFiniteStatesCrossNothing) {
    // The last starts non-finite where the node's function (z) and its rate are not.
    const double starts[][6] = {{1e-160, 0.0, 1e-170, 0.0, 0.0, 0.0},
                                {7e6, 0.0, 1.0, 0.0, 0.0, 1e300},
                                {-INFINITY, INFINITY, 5e-324, 5e-324, 5e-324, -DBL_MAX}};
    const std::vector<MorvanticEventFunction> functions = {
        event_function(MORVANTIC_EVENT_RADIUS, 0, 1, 0, -EARTH_RADIUS - 1.0),
        event_function(MORVANTIC_EVENT_HEIGHT, 0, 1, 0, -1e7), event_function(MORVANTIC_EVENT_NODE, 0, 1),
        event_function(MORVANTIC_EVENT_APSIS, -1, 1)};
    // The short span's one step takes the last start's z across zero, its x and y still infinite.
    for (const double *y0 : starts) {
        for (std::size_t m : methods()) {
            const std::string name = morvantic_method_name(m);
            for (int mode : {MORVANTIC_POINTS, MORVANTIC_SAMPLES, MORVANTIC_FINAL})
                for (double span : {2000.0, 1e-12}) {
                    const Result plain = events_run(m, y0, span, mode, 60.0, {}, coarse(m));
                    const Result r = events_run(m, y0, span, mode, 60.0, functions, coarse(m));
                    // A fixed-step run ends on its non-finite state; an adaptive one stops before.
                    EXPECT_TRUE(span < 1.0 || r.out.status == MORVANTIC_STOPPED || !std::isfinite(r.last[2])) << name;
                    EXPECT_EQ(r.out.status, plain.out.status) << name;
                    EXPECT_EQ(r.events.t.size(), 0u) << name;
                    EXPECT_TRUE(morvantic_test::same_values(r.out.y, plain.out.y)) << name;
                    for (int k = 0; k < 8; ++k) EXPECT_TRUE(same_value(r.last[k], plain.last[k])) << name;
                }
        }
    }
}

double dot3(const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A circular equatorial orbit of 7000 km: with J2 the force is radial in that plane.
constexpr double kCircle = 7000e3;
const double kCircleSpeed =
    std::sqrt(EARTH_MU / kCircle * (1.0 + 1.5 * EARTH_J2 * (EARTH_RADIUS / kCircle) * (EARTH_RADIUS / kCircle)));
const double kCirclePeriod = 2.0 * M_PI * kCircle / kCircleSpeed;

// Penumbra and umbra against the angles themselves (inverse trigonometric functions, in long
// double): at each event the angle between the Earth's and the Sun's centres is the sum or the
// difference of their apparent radii. The Sun moves along a track of Hermite nodes, which
// reproduce its straight line.
TEST(Events, ShadowEdgesWhereTheAnglesSayForEveryMethod) {
    const double sun0[3] = {1.496e11, 2e9, 0.0}, sun_rate[3] = {-1e3, 3e4, 0.0};
    const double start[6] = {kCircle, 0.0, 0.0, 0.0, kCircleSpeed, 0.0};
    const double span = 1.9 * kCirclePeriod, step = 600.0, t0 = -600.0;
    std::vector<double> nodes;
    for (double t = t0; t < span + 2 * step; t += step)
        for (int k = 0; k < 6; ++k) nodes.push_back(k < 3 ? sun0[k] + sun_rate[k] * t : sun_rate[k - 3]);
    const std::size_t count = nodes.size() / 6;
    for (std::size_t m : methods()) {
        const std::string name = morvantic_method_name(m);
        const Settings s = coarse(m);
        MorvanticRun *run = open_run(m, start, span, s.h0, s.tol, MORVANTIC_FINAL);
        ASSERT_EQ(morvantic_run_add_track(run, count, t0, step, nodes.data()), 0);
        const MorvanticEventFunction penumbra = event_function(MORVANTIC_EVENT_PENUMBRA, 0, 0, 0, 0.0, 0),
                                     umbra = event_function(MORVANTIC_EVENT_UMBRA, 0, 0, 0, 0.0, 0);
        ASSERT_EQ(morvantic_run_add_event(run, &penumbra), 0);
        ASSERT_EQ(morvantic_run_add_event(run, &umbra), 0);
        EXPECT_EQ(drain(run, 4, 100).status, MORVANTIC_DONE) << name;
        const Events e = events_of(run);
        morvantic_run_close(run);
        // Into the penumbra, the umbra, out of the umbra, the penumbra; twice.
        const int which[] = {0, 1, 1, 0, 0, 1, 1, 0}, direction[] = {-1, -1, 1, 1, -1, -1, 1, 1};
        ASSERT_EQ(e.t.size(), 8u) << name;
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(e.which[i], which[i]) << name << " " << i;
            EXPECT_EQ(e.direction[i], direction[i]) << name << " " << i;
            const double *r = &e.y[6 * i];
            long double to_sun[3], to_earth[3];
            for (int k = 0; k < 3; ++k) {
                to_sun[k] = static_cast<long double>(sun0[k]) + static_cast<long double>(sun_rate[k]) * e.t[i] - r[k];
                to_earth[k] = -static_cast<long double>(r[k]);
            }
            const auto length = [](const long double *v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
            const long double separation =
                std::acos((to_sun[0] * to_earth[0] + to_sun[1] * to_earth[1] + to_sun[2] * to_earth[2]) /
                          (length(to_sun) * length(to_earth)));
            const long double earth = std::asin(EARTH_RADIUS / length(to_earth)),
                              sun = std::asin(6.957e8L / length(to_sun));
            const long double edge = which[i] == 0 ? earth + sun : earth - sun;
            EXPECT_NEAR(static_cast<double>(separation - edge), 0.0, 1e-9) << name << " " << i;
        }
    }
}

// A station on the equator under a circular equatorial orbit: rising and setting at the
// elevation asked, culminating overhead halfway between them, and no culmination counted on the
// far side of the Earth.
TEST(Events, StationPassRisesCulminatesAndSetsForEveryMethod) {
    const double station[6] = {EARTH_RADIUS, 0, 0, 0, 0, 0}, zenith[6] = {1, 0, 0, 0, 0, 0};
    const double start[6] = {0.0, -kCircle, 0.0, kCircleSpeed, 0.0, 0.0};
    const double sine = std::sin(10.0 * M_PI / 180.0);
    for (std::size_t m : methods()) {
        const std::string name = morvantic_method_name(m);
        const Settings s = accurate(m);  // a circle, for the symmetry
        MorvanticRun *run = open_run(m, start, 0.9 * kCirclePeriod, s.h0, s.tol, MORVANTIC_POINTS);
        ASSERT_EQ(morvantic_run_add_track(run, 1, 0.0, 1.0, station), 0);
        ASSERT_EQ(morvantic_run_add_track(run, 1, 0.0, 1.0, zenith), 1);
        const MorvanticEventFunction elevation = event_function(MORVANTIC_EVENT_ELEVATION, 0, 0, 0, sine, 0),
                                     culmination = event_function(MORVANTIC_EVENT_CULMINATION, 0, 0, 0, sine, 0);
        ASSERT_EQ(morvantic_run_add_event(run, &elevation), 0);
        ASSERT_EQ(morvantic_run_add_event(run, &culmination), 0);
        EXPECT_EQ(drain(run, 64, 100).status, MORVANTIC_DONE) << name;
        const Events e = events_of(run);
        morvantic_run_close(run);
        ASSERT_EQ(e.t.size(), 3u) << name;
        const int which[] = {0, 1, 0}, direction[] = {1, -1, -1};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(e.which[i], which[i]) << name << " " << i;
            EXPECT_EQ(e.direction[i], direction[i]) << name << " " << i;
        }
        for (std::size_t i : {0, 2}) {
            const double *r = &e.y[6 * i];
            const double rho[3] = {r[0] - EARTH_RADIUS, r[1], r[2]};
            EXPECT_NEAR(std::asin(rho[0] / std::sqrt(dot3(rho, rho))), 10.0 * M_PI / 180.0, 1e-9) << name;
        }
        EXPECT_NEAR(e.y[6 * 1 + 1], 0.0, 1e-3) << name;  // overhead
        EXPECT_NEAR(e.t[1], 0.25 * kCirclePeriod, 1.0) << name;
        EXPECT_NEAR(0.5 * (e.t[0] + e.t[2]), e.t[1], 1e-3) << name;
    }
}

// A block of runs with events gives each run's points, status, steps and last points as the
// run alone does, with the package's dates: an impact ends a run with its own last date.
TEST(Events, BlocksGiveTheBitsOfSingleRuns) {
    const double states[3][6] = {{kArc[0], kArc[1], kArc[2], kArc[3], kArc[4], kArc[5]},
                                 {kOrbit[0], kOrbit[1], kOrbit[2], kOrbit[3], kOrbit[4], kOrbit[5]},
                                 {EARTH_RADIUS + 50e3, 0.0, 0.0, 100.0, 6000.0, -2000.0}};
    const MorvanticEventFunction functions[] = {kImpact, event_function(MORVANTIC_EVENT_NODE, 0)};
    const MorvanticEvents events = {functions, 2, {0.1, 0.0, 1.0}};
    const double span = 3000.0, every = 97.0, start = 2451545.0, end = start + span / SECONDS_PER_DAY;
    for (std::size_t m : methods()) {
        const Settings s = coarse(m);
        const morvantic_test::Arguments a = morvantic_test::arguments(m, span, s.h0);
        for (int mode : {MORVANTIC_POINTS, MORVANTIC_SAMPLES, MORVANTIC_FINAL}) {
            const std::string what = std::string(morvantic_method_name(m)) + " mode " + std::to_string(mode);
            MorvanticFleet *f = fleet_run(3, &states[0][0], m, 1000.0, span, a.driver_end, a.h0, s.tol, a.expected,
                                          mode, every, 4, 64, 50, SIZE_MAX, SIZE_MAX, start, end, 0, nullptr, &events);
            ASSERT_NE(f, nullptr);
            for (std::size_t k = 0; k < 3; ++k) {
                MorvanticRun *run = open_run(m, states[k], span, s.h0, s.tol, mode, every);
                for (const MorvanticEventFunction &e : functions) ASSERT_EQ(morvantic_run_add_event(run, &e), 0);
                ASSERT_EQ(morvantic_run_set_pole(run, events.pole), 0);
                Output alone = drain(run, 5, 7);
                double last[16];
                morvantic_run_last(run, 0, last, last + 1, last + 2);
                morvantic_run_last(run, 1, last + 8, last + 9, last + 10);
                EXPECT_EQ(f->steps[k], morvantic_run_steps(run)) << what;
                morvantic_run_close(run);
                if (mode == MORVANTIC_FINAL) {
                    alone.t.insert(alone.t.begin(), 0.0);
                    alone.jd.insert(alone.jd.begin(), 0.0);
                    alone.y.insert(alone.y.begin(), states[k], states[k] + 6);
                }
                for (double &jd : alone.jd) jd += start;
                if (alone.status == MORVANTIC_DONE) alone.jd.back() = end;
                EXPECT_EQ(f->status[k], alone.status) << what << " run " << k;
                EXPECT_EQ(alone.status, k == 1 ? int{MORVANTIC_DONE} : int{MORVANTIC_TERMINATED}) << what;
                const std::size_t first = f->first[k], n = f->first[k + 1] - first;
                ASSERT_EQ(n, alone.t.size()) << what << " run " << k;
                for (std::size_t i = 0; i < n; ++i) {
                    EXPECT_TRUE(same_value(f->t[first + i], alone.t[i]) && same_value(f->jd[first + i], alone.jd[i]))
                        << what << " run " << k << " point " << i;
                    for (int c = 0; c < 6; ++c) EXPECT_TRUE(same_value(f->y[6 * (first + i) + c], alone.y[6 * i + c]));
                }
                for (int i = 0; i < 16; ++i) EXPECT_TRUE(same_value(f->last[16 * k + i], last[i])) << what;
            }
            morvantic_fleet_free(f);
        }
    }
}

// The steps a run logs, taken a few at a time while it goes, are the points it would write in
// POINTS mode, whatever its mode: the event's state the last when one ends it.
TEST(Events, LoggedStepsAreThePointsOfTheRun) {
    for (std::size_t m : methods()) {
        const Settings s = coarse(m);
        const Result points = events_run(m, kArc, kArcSpan, MORVANTIC_POINTS, 0.0, {kImpact}, s);
        for (int mode : {MORVANTIC_SAMPLES, MORVANTIC_FINAL}) {
            MorvanticRun *run = open_run(m, kArc, kArcSpan, s.h0, s.tol, mode, 97.0);
            ASSERT_EQ(morvantic_run_log_steps(run, 1), 0);
            ASSERT_EQ(morvantic_run_add_event(run, &kImpact), 0);
            Output logged;
            double t[8], jd[8], y[48];
            std::size_t written = 0;
            int status = MORVANTIC_RUNNING;
            while (status == MORVANTIC_RUNNING) {
                status = morvantic_run_advance(run, 8, 3, t, jd, y, &written);
                for (std::size_t n = 1; n > 0;) {
                    n = morvantic_run_take_steps(run, 3, t, jd, y);
                    logged.t.insert(logged.t.end(), t, t + n);
                    logged.y.insert(logged.y.end(), y, y + 6 * n);
                }
            }
            morvantic_run_close(run);
            EXPECT_EQ(status, MORVANTIC_TERMINATED) << morvantic_method_name(m);
            EXPECT_TRUE(morvantic_test::same_values(logged.t, points.out.t)) << morvantic_method_name(m);
            EXPECT_TRUE(morvantic_test::same_values(logged.y, points.out.y)) << morvantic_method_name(m);
        }
    }
}

}  // namespace
