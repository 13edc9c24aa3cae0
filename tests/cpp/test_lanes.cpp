// Taylor, symplectic and Runge–Kutta runs in lanes: every satellite of a block run in lanes of any width
// is the run on its own bit for bit (every point, status, step count and last point), under the
// library's model and the point mass and J2 about a moving axis, in every output mode, with lanes
// that end at different steps, by a terminal event, or fail; and the lanes' series and steps are
// the scalar ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "model.h"
#include "morvantic/engine.h"
#include "morvantic/rk.h"
#include "rk_lanes.h"
#include "run_options.h"
#include "series.h"
#include "support.h"
#include "taylor_lanes.h"

namespace {

using morvantic_test::same_value;

// Orbits of very different periods (so lanes end at different steps), and one that falls
// through the centre (its lane fails alone).
const double kOrbits[][6] = {
    {6778137.0, 1000.0, -2000.0, 1.5, 4786.0, 6036.0},  // LEO
    {7.0e6, 0.0, 0.0, 0.0, 4.2e3, 8.5e3},               // eccentric
    {42164000.0, 0.0, 0.0, 0.0, 3074.66, 0.0},          // GEO
    {7.0e6, 0.0, 0.0, 0.0, 0.0, 0.0},                   // falls through the centre
    {6.6e6, 0.0, 1.0e5, 0.0, 9.9e3, 1.2e3},             // GTO-like
    {2.66e7, 0.0, 0.0, 0.0, 1.94e3, 3.36e3},            // MEO
    {7.2e6, -3.0e5, 4.0e5, -500.0, 2.0e3, 7.1e3},       // polar-ish
    {-6.9e6, 1.0e6, 1.0e6, 1.0e3, -6.5e3, 3.0e3},       // inclined LEO
    {1.2e7, 3.0e6, -2.0e6, -1.0e3, 4.5e3, 2.5e3},       // higher
    {6.5e6, 0.0, 0.0, 0.0, 7.9e3, 1.0e2},               // low, near-equatorial
    {2.0e7, 2.0e7, 0.0, -2.5e3, 2.5e3, 1.0e3},          // medium, eccentric
};
constexpr std::size_t kOrbitCount = sizeof kOrbits / sizeof kOrbits[0];
constexpr double kStart = 2451545.25, kDays = 0.25, kSpan = kDays * SECONDS_PER_DAY;

std::size_t taylor_method() {
    for (std::size_t m = 0; m < morvantic_method_count(); ++m)
        if (morvantic_method_family(m) == TAYLOR) return m;
    return 0;
}

// The point mass and J2 about an axis that turns by a few arcseconds over the span.
struct AxisModel {
    std::vector<double> nodes;
    MorvanticModel *model = nullptr;
    AxisModel() {
        for (int k = 0; k < 8; ++k) {
            const double a = 2e-5 * k, rate = 2e-5 / 3600.0;
            const double node[6] = {std::sin(a), 0.0, std::cos(a), rate * std::cos(a), 0.0, -rate * std::sin(a)};
            nodes.insert(nodes.end(), node, node + 6);
        }
        const MorvanticTrack track{8, 0.0, 3600.0, nodes.data()};
        const MorvanticForceTerm terms[2] = {{MORVANTIC_TERM_point_mass, -1, {}, nullptr, -1},
                                             {MORVANTIC_TERM_j2, 0, {EARTH_J2, 0, 0, 0}, nullptr, -1}};
        model = morvantic_model_open(terms, 2, &track, 1);
    }
    ~AxisModel() { morvantic_model_close(model); }
};

struct Result {
    std::vector<double> t, jd, y;
    int status = MORVANTIC_RUNNING;
    std::size_t steps = 0;
    double last[16] = {};
};

// One satellite's run on its own, as a block of one without lanes.
Result alone(const MorvanticRunOptions &o, const MorvanticBlockOptions &rules, const double *y0,
             const MorvanticEvents *events) {
    MorvanticBlockOptions one = rules;
    one.lanes = 1;
    MorvanticFleet *f = morvantic_fleet_run(&o, &one, 1, y0, nullptr, events);
    Result r;
    r.status = f->status[0];
    r.steps = f->steps[0];
    std::memcpy(r.last, f->last, sizeof r.last);
    r.t.assign(f->t, f->t + f->total);
    r.jd.assign(f->jd, f->jd + f->total);
    r.y.assign(f->y, f->y + 6 * f->total);
    morvantic_fleet_free(f);
    return r;
}

std::size_t method_named(const char *name) {
    for (std::size_t m = 0; m < morvantic_method_count(); ++m)
        if (std::strcmp(morvantic_method_name(m), name) == 0) return m;
    return morvantic_method_count();
}

// Every satellite of blocks of options `o` at every width and count is its run alone bit for bit;
// some of them fail, and some end by the terminal event when there is one.
// `attempts`: each chunk's, fewer than the steps lanes take ahead for a Taylor run.
void expect_lanes_are_runs_alone(const MorvanticRunOptions &o, const MorvanticEvents *events,
                                 std::size_t attempts = 60000) {
    MorvanticBlockOptions rules{4, 64, attempts, 1 << 20, 1 << 20, kStart, kStart + kDays, 1, 1};
    std::vector<Result> reference;
    for (std::size_t k = 0; k < kOrbitCount; ++k) reference.push_back(alone(o, rules, kOrbits[k], events));
    bool some_failed = false, some_terminated = false;
    for (const Result &r : reference) {
        some_failed = some_failed || (r.status != MORVANTIC_DONE && r.status != MORVANTIC_TERMINATED);
        some_terminated = some_terminated || r.status == MORVANTIC_TERMINATED;
    }
    EXPECT_TRUE(some_failed);
    EXPECT_EQ(some_terminated, events != nullptr);
    // Widths 1, 4, 8, and widths the engine takes as 4 or 8; counts below, at and above them.
    for (int width : {0, 1, 3, 4, 8, 16})
        for (std::size_t count : {std::size_t{1}, std::size_t{5}, kOrbitCount}) {
            rules.lanes = width;
            MorvanticFleet *f = morvantic_fleet_run(&o, &rules, count, &kOrbits[0][0], nullptr, events);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->first[count], f->total);
            for (std::size_t k = 0; k < count; ++k) {
                const Result &a = reference[k];
                const std::size_t begin = f->first[k], points = f->first[k + 1] - begin;
                EXPECT_EQ(f->status[k], a.status) << "width " << width << " count " << count << " orbit " << k;
                EXPECT_EQ(f->steps[k], a.steps) << "orbit " << k;
                for (int i = 0; i < 16; ++i) EXPECT_TRUE(same_value(f->last[16 * k + i], a.last[i])) << k;
                ASSERT_EQ(points, a.t.size()) << "width " << width << " count " << count << " orbit " << k;
                for (std::size_t i = 0; i < points; ++i) {
                    ASSERT_TRUE(same_value(f->t[begin + i], a.t[i])) << "orbit " << k << " point " << i;
                    ASSERT_TRUE(same_value(f->jd[begin + i], a.jd[i])) << "orbit " << k << " point " << i;
                    for (int e = 0; e < 6; ++e)
                        ASSERT_TRUE(same_value(f->y[6 * (begin + i) + e], a.y[6 * i + e]))
                            << "width " << width << " orbit " << k << " point " << i;
                }
            }
            morvantic_fleet_free(f);
        }
}

const MorvanticEventFunction kNode{MORVANTIC_EVENT_NODE, 1, 1, 3, 0.0, -1};  // the third ascending node ends it
const MorvanticEvents kTerminal{&kNode, 1, {0.0, 0.0, 1.0}};

TEST(Lanes, EverySatelliteInLanesIsItsRunAloneBitForBit) {
    const AxisModel axis;
    ASSERT_NE(axis.model, nullptr);
    const struct {
        const MorvanticModel *model;
        int mode;
        double tol;
        const MorvanticEvents *events;
        std::size_t attempts;
    } cases[] = {
        {nullptr, MORVANTIC_FINAL, 1.78e-9, nullptr, 60000},
        {nullptr, MORVANTIC_POINTS, 1e-14, nullptr, 60000},
        {nullptr, MORVANTIC_SAMPLES, 3e-11, nullptr, 60000},
        {axis.model, MORVANTIC_FINAL, 1.78e-9, nullptr, 60000},
        {axis.model, MORVANTIC_POINTS, 3e-11, nullptr, 60000},
        {axis.model, MORVANTIC_SAMPLES, 1e-14, nullptr, 60000},
        {nullptr, MORVANTIC_POINTS, 1e-12, &kTerminal, 60000},
        {axis.model, MORVANTIC_SAMPLES, 1e-9, &kTerminal, 60000},
        {axis.model, MORVANTIC_FINAL, 1e-10, &kTerminal, 60000},
        {nullptr, MORVANTIC_FINAL, 1e-12, nullptr, 5},
        {nullptr, MORVANTIC_POINTS, 1e-12, &kTerminal, 7},
        {axis.model, MORVANTIC_FINAL, 1e-10, &kTerminal, 3},
    };
    const std::size_t method = taylor_method();
    for (const auto &c : cases)
        expect_lanes_are_runs_alone(run_options(method, 1000.0, kSpan, kDays, 3600.0, c.tol, 0, c.mode, 600.0, c.model),
                                    c.events, c.attempts);
}

// The symplectic methods' fixed steps go in lanes under both models.
TEST(Lanes, SymplecticRunsInLanesAreTheirRunsAloneBitForBit) {
    const AxisModel axis;
    const struct {
        const char *method;
        const MorvanticModel *model;
        int mode;
        const MorvanticEvents *events;
    } cases[] = {
        {"verlet", nullptr, MORVANTIC_FINAL, nullptr},        {"yoshida4", nullptr, MORVANTIC_POINTS, nullptr},
        {"yoshida8", nullptr, MORVANTIC_SAMPLES, nullptr},    {"yoshida4", nullptr, MORVANTIC_POINTS, &kTerminal},
        {"yoshida8", nullptr, MORVANTIC_FINAL, &kTerminal},   {"verlet", axis.model, MORVANTIC_POINTS, nullptr},
        {"yoshida4", axis.model, MORVANTIC_SAMPLES, nullptr}, {"yoshida8", axis.model, MORVANTIC_POINTS, &kTerminal},
    };
    const double h = 30.0;
    const std::size_t expected = static_cast<std::size_t>(std::ceil(kSpan / h)) + 1;
    for (const auto &c : cases) {
        const std::size_t method = method_named(c.method);
        ASSERT_LT(method, morvantic_method_count()) << c.method;
        SCOPED_TRACE(c.method);
        expect_lanes_are_runs_alone(run_options(method, 1000.0, kSpan, kDays, h, 0.0, expected, c.mode, 600.0, c.model),
                                    c.events);
    }
}

// The Runge–Kutta methods go in lanes under both models: rk4's fixed steps, each lane with its own
// shortened last step (spans that are no multiple of the step), and the adaptive pairs, each lane
// with its own step sizes and rejections. The seed model's run alone is the published driver's FMA
// build where the processor has FMA: the lanes give its bits too.
TEST(Lanes, RungeKuttaRunsInLanesAreTheirRunsAloneBitForBit) {
    const AxisModel axis;
    const struct {
        const char *method;
        const MorvanticModel *model;
        int mode;
        double h, tol;
        const MorvanticEvents *events;
    } cases[] = {
        {"rk4", nullptr, MORVANTIC_FINAL, 60.0, 1e-6, nullptr},
        {"rk4", nullptr, MORVANTIC_POINTS, 37.0, 1e-6, nullptr},
        {"rk4", nullptr, MORVANTIC_SAMPLES, 45.0, 1e-6, nullptr},
        {"rk4", nullptr, MORVANTIC_POINTS, 30.0, 1e-6, &kTerminal},
        {"rk4", nullptr, MORVANTIC_FINAL, 7.0, 1e-6, &kTerminal},
        {"rk4", axis.model, MORVANTIC_POINTS, 60.0, 1e-6, nullptr},
        {"rk4", axis.model, MORVANTIC_SAMPLES, 37.0, 1e-6, nullptr},
        {"rk4", axis.model, MORVANTIC_FINAL, 41.0, 1e-6, nullptr},
        {"rk4", axis.model, MORVANTIC_POINTS, 29.0, 1e-6, &kTerminal},
        {"rk45", nullptr, MORVANTIC_POINTS, 60.0, 1e-6, nullptr},
        {"rk45", axis.model, MORVANTIC_FINAL, 60.0, 1e-7, &kTerminal},
        {"rk1012", nullptr, MORVANTIC_SAMPLES, 60.0, 1e-9, nullptr},
        {"rk1012", nullptr, MORVANTIC_FINAL, 600.0, 1e-12, &kTerminal},
        {"rk1012", axis.model, MORVANTIC_POINTS, 60.0, 1e-9, nullptr},
    };
    for (const auto &c : cases) {
        const std::size_t method = method_named(c.method);
        ASSERT_LT(method, morvantic_method_count()) << c.method;
        SCOPED_TRACE(std::string(c.method) + " h " + std::to_string(c.h));
        expect_lanes_are_runs_alone(run_options(method, 1000.0, kSpan, kDays, c.h, c.tol, 0, c.mode, 600.0, c.model),
                                    c.events);
    }
}

// Each lane's steps are runge_kutta_step's one after another from the run's own state, time and
// step (lanes of different steps side by side; rk4's next eight, a pair's next one), under both
// models and every width; an infinite stage makes the lanes add every product, and a state with
// -0 too.
TEST(Lanes, TheRungeKuttaLanesStepsAreTheScalarSteps) {
    const AxisModel axis;
    const RKSolver solvers[] = {rk4(), rk45(), rk1012()};
    const MorvanticModel *models[] = {nullptr, axis.model};
    for (const RKSolver &solver : solvers)
        for (const MorvanticModel *m : models)
            for (int width : {4, 8})
                for (int count = 1; count <= width; ++count)
                    for (int oddity = 0; oddity < 3; ++oddity) {
                        morvantic::RungeKuttaRun runs[8];
                        morvantic::RungeKuttaRun *lanes[8];
                        for (int i = 0; i < count; ++i) {
                            double y0[6];
                            std::memcpy(y0, kOrbits[(i + oddity) % kOrbitCount], sizeof y0);
                            if (oddity == 1 && i == 1) y0[2] = -0.0;
                            if (oddity == 2 && i == 2) y0[4] = 1e308;  // its stages overflow
                            const Problem p = initialize_problem(0.0, kDays, y0, initialize_spacecraft(1000.0));
                            ASSERT_TRUE(morvantic::begin_run(runs[i], solver, p, 1e-6, 10.0 + 7.25 * i));
                            runs[i].t = 1234.5 * i;
                            runs[i].lane_model = m;
                            lanes[i] = &runs[i];
                        }
                        morvantic::give_rk_lane_steps(width, lanes, count);
                        for (int i = 0; i < count; ++i) {
                            const morvantic::RungeKuttaRun &run = runs[i];
                            ASSERT_EQ(run.given_next, 0u);
                            ASSERT_EQ(run.given_count, solver.is_adaptive ? 1u : morvantic::RungeKuttaRun::kGivenSteps);
                            EXPECT_TRUE(same_value(run.given_h, run.h));
                            double y[6];
                            std::memcpy(y, run.state, sizeof y);
                            double t = run.t;
                            const double mass = run.mass;
                            const auto rhs = [m, mass](double time, double, double *z, double *dydt) {
                                morvantic::model::derivative(m, time, z, mass, dydt);
                            };
                            for (unsigned n = 0; n < run.given_count; ++n, t = t + run.h) {
                                ASSERT_TRUE(same_value(run.given_t[n], t));
                                const double err =
                                    morvantic::runge_kutta_step(rhs, solver, &run.plan, t, 0.0, y, run.h);
                                EXPECT_TRUE(same_value(run.given_error[n], err));
                                for (int e = 0; e < 6; ++e)
                                    ASSERT_TRUE(same_value(run.given_state[n][e], y[e]))
                                        << "width " << width << " lane " << i << " oddity " << oddity << " step " << n;
                            }
                        }
                    }
}

TEST(Lanes, TheLanesStepsAreTheScalarStepsAtEveryWidthAndOrder) {
    const AxisModel axis;
    const morvantic::model::SeriesModel by_hand(*axis.model);
    ASSERT_TRUE(by_hand.by_hand());
    const morvantic::model::SeriesModel *models[] = {nullptr, &by_hand};
    for (const morvantic::model::SeriesModel *series : models)
        for (int width : {4, 8})
            for (int count = 1; count <= width; ++count)
                for (int order : {2, 12, 20, 32})
                    for (bool mixed : {false, true}) {
                        morvantic::TaylorRun runs[morvantic::kMaxLanes];
                        morvantic::TaylorRun *lanes[morvantic::kMaxLanes];
                        for (int i = 0; i < count; ++i) {
                            ASSERT_TRUE(morvantic::begin_taylor_run(runs[i], kOrbits[i], kSpan, 3600.0, 1e-12, series));
                            // Lanes of lower orders take the first coefficients and step alone.
                            runs[i].order = mixed ? order - (i % 3 == 2) : order;
                            runs[i].t = i == 1 ? kSpan - 7.0 : 1234.5 * i;  // lane 1 lands on the span
                            runs[i].wants_series = i % 2 == 0;
                            lanes[i] = &runs[i];
                        }
                        morvantic::give_lane_steps(width, lanes, count);
                        for (int i = 0; i < count; ++i) {
                            const morvantic::TaylorRun &run = runs[i];
                            ASSERT_TRUE(run.step_given);
                            morvantic::TaylorSeries alone;
                            if (series == nullptr)
                                morvantic::taylor_series(kOrbits[i], run.order, alone);
                            else
                                series->series(kOrbits[i], run.t, run.order, alone.x, alone.v);
                            bool lands = false;
                            const double h = morvantic::taylor_step_length(
                                run,
                                morvantic::largest_magnitude(alone.x[0][run.order], alone.x[1][run.order],
                                                             alone.x[2][run.order]),
                                morvantic::largest_magnitude(alone.x[0][run.order - 1], alone.x[1][run.order - 1],
                                                             alone.x[2][run.order - 1]),
                                lands);
                            ASSERT_TRUE(same_value(run.given_h, h)) << "width " << width << " lane " << i;
                            EXPECT_EQ(run.given_lands, lands);
                            if (!(h > 0.0)) continue;
                            double end[6];
                            morvantic::taylor_end_state(alone, run.order, h, end);
                            for (int e = 0; e < 6; ++e)
                                ASSERT_TRUE(same_value(run.given_state[e], end[e]))
                                    << "width " << width << " lane " << i << " order " << order;
                            if (!run.wants_series) continue;
                            for (int e = 0; e < 3; ++e)
                                for (int k = 0; k <= run.order; ++k) {
                                    ASSERT_TRUE(same_value(run.given.x[e][k], alone.x[e][k])) << k;
                                    ASSERT_TRUE(same_value(run.given.v[e][k], alone.v[e][k])) << k;
                                }
                        }
                    }
}

TEST(Lanes, TheWidestLanesAreAWidthTheEngineTakes) {
    const int w = morvantic::widest_lanes();
    EXPECT_TRUE(w == 4 || w == 8);
}

}  // namespace
