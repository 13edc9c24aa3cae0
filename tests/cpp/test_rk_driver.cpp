/*
 * Checks the Runge-Kutta driver and its single-step engine from outside, mostly by exact
 * floating-point equality rather than tolerances. The tests build a problem with make_problem, run
 * rk_solve on it, and compare the stored history, where entry 0 is the initial state and n is the
 * index of the last entry. Epochs and jd are in days, while steps and t are in seconds, hence the
 * many factors of 86400. Two file-level pointers, script and calls, carry data into plain
 * callbacks and must be set before the solver runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "force_model.h"
#include "morvantic/rk.h"
#include "support.h"

namespace {

using morvantic_test::Solution;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kLeo[6] = {6778137.0, 0, 0, 0, 4786.0, 6036.0};

// The state is copied into a writable local array that dies on return, so the Problem must not
// keep a pointer to it.
Problem make_problem(double t0, double t1, const double *y0 = kLeo, double mass = 1000) {
    double y[6];
    std::memcpy(y, y0, sizeof y);
    return initialize_problem(t0, t1, y, initialize_spacecraft(mass));
}

// dy/dt = 1 in component 0: the driver's bookkeeping without any dynamics.
void unit_slope(double, double, double *, double *dydt, Spacecraft) {
    dydt[0] = 1;
    for (int k = 1; k < 6; ++k) dydt[k] = 0;
}

TEST(RkDriver, FixedStepEndsExactlyOnT1) {
    Solution sol(rk_solve(rk4(), unit_slope, make_problem(0, 1.0 / 86400), 1e-6, 0.3));
    ASSERT_NE(sol.s, nullptr);
    ASSERT_EQ(sol->n, 4u);
    // The last step is cut from 0.3 to about 0.1. Summing t leaves it one rounding below 1,
    // whereas jd must hit t1 exactly.
    const double t[] = {0, 0.3, 0.6, 0.8999999999999999, 0.9999999999999999};
    for (int k = 0; k <= 4; ++k) EXPECT_EQ(sol->t[k], t[k]) << k;
    EXPECT_EQ(sol->t[4] - sol->t[3], 0.09999999999999998);
    EXPECT_EQ(sol->jd[4], 1.0 / 86400);
}

struct OvershootCase {
    const char *name;
    // h_after is the time left to t1 in seconds after the first step; it is negative because the
    // step went past.
    double t1, h0, t_last, h_after;
};

// The first step is taken as given, so a span at or below h0 stores one point beyond t1.
TEST(RkDriver, FirstStepOvershootsShortSpans) {
    const OvershootCase cases[] = {
        {"equal epochs", 0.0, 5.0, 5.0, -5.0},
        {"span shorter than h0", 0.5 / 86400, 1.0, 1.0, -0.5},
    };
    for (const OvershootCase &c : cases) {
        Solution sol(rk_solve(rk4(), unit_slope, make_problem(0, c.t1), 1e-6, c.h0));
        ASSERT_NE(sol.s, nullptr) << c.name;
        EXPECT_EQ(sol->n, 1u) << c.name;
        EXPECT_EQ(sol->t[1], c.t_last) << c.name;
        EXPECT_EQ(sol->jd[1], 0 + c.h0 / 86400) << c.name;
        EXPECT_GT(sol->jd[1], c.t1) << c.name;
        EXPECT_EQ((c.t1 - sol->jd[1]) * 86400, c.h_after) << c.name;
    }
}

TEST(RkDriver, JulianDateEpochsTakeOneShortExtraStep) {
    Solution sol(rk_solve(rk4(), orbit_dynamics, make_problem(2460000.5, 2460001.5), 1e-6, 60));
    ASSERT_NE(sol.s, nullptr);
    ASSERT_EQ(sol->n, 1441u);
    // Doubles near 2460000 are 2^-31 day apart, so adding 60/86400 rounds each time. After 1440
    // steps the sum is 2^-24 day short, about 0.00515 s, and a 1441st step closes that gap.
    EXPECT_EQ(2460001.5 - sol->jd[1440], 5.960464477539063e-08);
    EXPECT_EQ(sol->t[1441] - sol->t[1440], 0.00514984130859375);
    EXPECT_EQ(sol->jd[1441], 2460001.5);
    EXPECT_EQ(sol->jd[0], 2460000.5);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(sol->y[0][k], kLeo[k]);
}

TEST(RkDriver, NaNInputsGiveTheInitialEntryAlone) {
    // NaN compares false with everything, so tests such as t0 > t1 or h0 <= 0 do not refuse these
    // inputs. The result is a valid solution without steps, not null.
    struct {
        double t0, t1, h0;
    } cases[] = {{kNaN, 1, 60}, {0, kNaN, 60}, {0, 1, kNaN}};
    for (const auto &c : cases) {
        Solution sol(rk_solve(rk4(), orbit_dynamics, make_problem(c.t0, c.t1), 1e-6, c.h0));
        ASSERT_NE(sol.s, nullptr);
        EXPECT_EQ(sol->n, 0u);
        EXPECT_EQ(sol->t[0], 0.0);
        EXPECT_EQ(sol->y[0][0], kLeo[0]);
    }
}

struct RefusalCase {
    double t0, t1, tol, h0;
    const char *message;
};

TEST(RkDriver, RefusesWithOneMessageInValidationOrder) {
    // The first row breaks all three rules and the second breaks two, so the single message shows
    // which check comes first: epochs, then tolerance, then step.
    const RefusalCase cases[] = {
        {1, 0, -1, -1, "Error: t0 > t1\n"},
        {0, 1, -1e-9, -1, "Error: tol < 0\n"},
        {0, 1, 1e-6, 0, "Error: h0 <= 0\n"},
        {0, 1, 1e-6, -60, "Error: h0 <= 0\n"},
    };
    for (const RefusalCase &c : cases) {
        testing::internal::CaptureStderr();
        SolverSolution *sol = rk_solve(rk4(), orbit_dynamics, make_problem(c.t0, c.t1), c.tol, c.h0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(sol, nullptr);
    }
}

// A scripted error estimate: the driver's step-size control seen from outside.
struct Script {
    std::vector<double> errors;
    std::vector<double> steps;
};
// The error callback is a plain function pointer with no user argument, so its data has to travel
// through this global.
Script *script = nullptr;

double scripted_error(double h, double (*)[6]) {
    // The index is read before the push, so the first attempt gets errors[0].
    const std::size_t call = script->steps.size();
    script->steps.push_back(h);
    return call < script->errors.size() ? script->errors[call] : kNaN;  // NaN ends an adaptive run
}

RKSolver adaptive_rk4(std::size_t order) {
    RKSolver solver = rk4();
    solver.err_corr = scripted_error;
    solver.is_adaptive = true;
    solver.order = order;
    return solver;
}

struct ControlCase {
    double err;
    bool accepted;
    double new_h;
};

TEST(RkDriver, StepSizeControlTable) {
    // The values fit 0.9 * h * (tol / err)^(1/5), limited to between h/2 and 2h. With err = 2e-6
    // this is 54 * 0.5^0.2 = 47.0097; 1e-9 would give about 215 and is capped at 120; 1e-3 would
    // give about 13.6 and is raised to 30. An error equal to the tolerance is rejected.
    const ControlCase cases[] = {
        {1e-6, false, 54.0}, {2e-6, false, 47.0097304179907}, {1e-9, true, 120.0}, {1e-3, false, 30.0},
        {0.0, true, 120.0},
    };
    for (const ControlCase &c : cases) {
        Script s{{c.err}, {}};
        script = &s;
        Solution sol(rk_solve(adaptive_rk4(5), unit_slope, make_problem(0, 1), 1e-6, 60));
        ASSERT_NE(sol.s, nullptr);
        // The second attempt exists only to reveal the new step size; its NaN error then ends the
        // run.
        ASSERT_EQ(s.steps.size(), 2u);
        EXPECT_EQ(s.steps[0], 60.0);
        EXPECT_EQ(s.steps[1], c.new_h) << c.err;
        EXPECT_EQ(sol->n, c.accepted ? 1u : 0u);
        if (c.accepted) {
            EXPECT_EQ(sol->t[1], 60.0);
        }
    }
    script = nullptr;
}

TEST(RkDriver, RejectionKeepsStateAndRetriesFromIt) {
    Script s{{1e-3, 1e-3, 1e-9}, {}};
    script = &s;
    Solution sol(rk_solve(adaptive_rk4(5), unit_slope, make_problem(0, 1), 1e-6, 60));
    script = nullptr;
    ASSERT_NE(sol.s, nullptr);
    ASSERT_EQ(sol->n, 1u);
    EXPECT_EQ(sol->t[1], 15.0);  // two halvings, then accepted
    // Had the rejected attempts of 60 and 30 leaked into the state, the gain would be 105 instead
    // of 15.
    EXPECT_EQ(sol->y[1][0], kLeo[0] + 15.0);
}

// Records every evaluation: the instants and stage states the engine hands to f.
struct Call {
    double t, jd, z0;
};
std::vector<Call> *calls = nullptr;

void recording_slope(double t, double jd, double *z, double *dydt, Spacecraft) {
    calls->push_back({t, jd, z[0]});
    for (int k = 0; k < 6; ++k) dydt[k] = static_cast<double>(calls->size());  // stage i returns i + 1
}

TEST(RkStep, StageOrderInstantsAndUpdate) {
    std::vector<Call> seen;
    calls = &seen;
    double y[6] = {1, 1, 1, 1, 1, 1};
    const double h = 0.3, t = 7, jd = 2.5;
    const double err = rk_step(recording_slope, rk4(), initialize_spacecraft(1), t, jd, y, h);
    calls = nullptr;
    EXPECT_EQ(err, 0.0);
    ASSERT_EQ(seen.size(), 4u);
    const double c[4] = {0, 0.5, 0.5, 1};
    for (int i = 0; i < 4; ++i) {
        // With h = 0.3 the stages fall at 7, 7.15, 7.15 and 7.3 seconds; jd moves by the same
        // offsets converted to days.
        EXPECT_EQ(seen[i].t, h * c[i] + t);
        EXPECT_EQ(seen[i].jd, (h * c[i]) / 86400 + jd);
    }
    EXPECT_EQ(seen[0].z0, 1.0);
    // The zero products and the grouping are spelled out because the comparison is exact and
    // another order could round differently. The stage states are about 1.15, 1.3 and 1.9.
    EXPECT_EQ(seen[1].z0, 1 + (h * 1) * 0.5);
    EXPECT_EQ(seen[2].z0, (1 + (h * 1) * 0.0) + (h * 2) * 0.5);
    EXPECT_EQ(seen[3].z0, ((1 + (h * 1) * 0.0) + (h * 2) * 0.0) + (h * 3) * 1.0);
    const double b[4] = {1.0 / 6, 1.0 / 3, 1.0 / 3, 1.0 / 6};
    double expected = 1;
    // Slopes 1 to 4 weighted by b average 2.5, so y ends near 1 + 0.3 * 2.5 = 1.75.
    for (int i = 0; i < 4; ++i) expected = expected + (h * (i + 1)) * b[i];
    EXPECT_EQ(y[0], expected);
}

// Same computation under a different function address, so the solver cannot recognise it as
// orbit_dynamics.
void orbit_dynamics_by_pointer(double t, double jd, double *y, double *dydt, Spacecraft s) {
    orbit_dynamics(t, jd, y, dydt, s);
}

// The inlined force-model path and the generic function-pointer path give the same bits.
TEST(RkDriver, InlinedForceModelMatchesGenericPath) {
    const Problem p = make_problem(0, 0.25);
    Solution fast(rk_solve(rk4(), orbit_dynamics, p, 1e-6, 30));
    Solution slow(rk_solve(rk4(), orbit_dynamics_by_pointer, p, 1e-6, 30));
    ASSERT_EQ(fast->n, slow->n);
    // Comparing n + 1 rows includes the initial entry, and memcmp also tells -0 from +0.
    EXPECT_EQ(0, std::memcmp(fast->y, slow->y, (fast->n + 1) * sizeof fast->y[0]));
    EXPECT_EQ(0, std::memcmp(fast->jd, slow->jd, (fast->n + 1) * sizeof(double)));
}

struct TerminationCase {
    const char *name;
    RKSolver solver;
    double t1, h0, tol;
    std::size_t n;
};

// Cases where no attempt can make progress must still return the points accepted so far.
TEST(RkDriver, AlwaysTerminates) {
    RKSolver halving = rk4();
    halving.is_adaptive = true;
    halving.err_corr = [](double, double(*)[6]) { return 1e-3; };
    // Ten steps of 0.1 day sum to just below 1, which calls for an eleventh. An rk4 error of 0 is
    // not below a tolerance of 0 or NaN, so nothing is accepted. A step of 1e-6 s is about 1e-11
    // day, less than half the spacing of doubles at this Julian date, so jd stays put and the run
    // stops after one entry.
    const TerminationCase cases[] = {
        {"jd one ulp below a power-of-two t1", rk4(), 1.0, 8640, 1e-6, 11},
        {"zero tolerance, fixed step", rk4(), 1.0, 60, 0.0, 0},
        {"NaN tolerance, fixed step", rk4(), 1.0, 60, kNaN, 0},
        {"zero tolerance, adaptive step shrinks to nothing", halving, 1.0, 60, 0.0, 0},
        {"step too small to move a Julian date", rk4(), 2460001.5, 1e-6, 1e-6, 1},
    };
    for (const TerminationCase &c : cases) {
        const double t0 = c.t1 > 2 ? 2460000.5 : 0.0;
        Solution sol(rk_solve(c.solver, unit_slope, make_problem(t0, c.t1), c.tol, c.h0));
        ASSERT_NE(sol.s, nullptr) << c.name;
        EXPECT_EQ(sol->n, c.n) << c.name;
        // The Julian date case is left out because it stops short of t1.
        if (c.n > 0 && c.t1 < 2) {
            EXPECT_EQ(sol->jd[c.n], c.t1) << c.name;
        }
    }
}

TEST(RkDriver, GrowsBeyondTheInitialCapacityKeepingEveryEntry) {
    // 2^20 + 5 fixed steps: past the capped first allocation and one doubling.
    const double steps = 1048581;
    Solution sol(rk_solve(rk4(), unit_slope, make_problem(0, steps / 86400), 1e-6, 1.0));
    ASSERT_NE(sol.s, nullptr);
    ASSERT_GE(sol->n, 1048581u);  // rounding in jd may call for one more, very short step
    // Whole seconds add up exactly in a double, so entry k must hold k, even after the storage has
    // been moved to grow.
    for (std::size_t k : {std::size_t{0}, std::size_t{1} << 19, std::size_t{1} << 20})
        EXPECT_EQ(sol->t[k], static_cast<double>(k));
    EXPECT_EQ(sol->jd[sol->n], steps / 86400);
}

TEST(RkDriver, InfiniteSpanIsRefused) {
    // Neither span satisfies t0 > t1, so this refusal is separate from the epoch order check.
    EXPECT_EQ(rk_solve(rk4(), unit_slope, make_problem(0, INFINITY), 1e-6, 60), nullptr);
    EXPECT_EQ(rk_solve(rk4(), unit_slope, make_problem(-INFINITY, 0), 1e-6, 60), nullptr);
}

TEST(RkDriver, RefusesRecordsItCannotRunSilently) {
    // The tableau is copied before its pointers are cleared, because rk4 hands out one shared
    // tableau that later tests still use.
    ButcherTableau no_a = *rk4().weights, no_b = no_a, no_c = no_a;
    no_a.A = nullptr;
    no_b.b = nullptr;
    no_c.c = nullptr;
    std::vector<RKSolver> bad(7, rk4());
    // One more than the 25 rows of the stage arrays.
    bad[0].num_stages = 26;
    bad[6].num_stages = 0;
    bad[1].weights = nullptr;
    bad[2].weights = &no_a;
    bad[3].weights = &no_b;
    bad[4].weights = &no_c;
    bad[5].err_corr = nullptr;
    RKSolver zero{};
    bad.push_back(zero);
    for (const RKSolver &solver : bad) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(rk_solve(solver, orbit_dynamics, make_problem(0, 1), 1e-6, 60), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        double y[6] = {1, 2, 3, 4, 5, 6};
        // A single step has no null to return, so it reports refusal as NaN.
        EXPECT_TRUE(std::isnan(rk_step(orbit_dynamics, solver, initialize_spacecraft(1), 0, 0, y, 1)));
    }
}

TEST(Rk4, RecordAndTableau) {
    const RKSolver a = rk4(), b = rk4();
    EXPECT_EQ(a.weights, b.weights);
    EXPECT_EQ(a.err_corr, rk4_err_corr);
    EXPECT_FALSE(a.is_adaptive);
    EXPECT_EQ(a.num_stages, 4u);
    EXPECT_EQ(a.order, 4u);
    EXPECT_EQ(a.weights->b[0], 0.16666666666666666);
    EXPECT_EQ(a.weights->b[1], 0.3333333333333333);
    EXPECT_EQ(a.weights->A[3][2], 1.0);
    // The null stage array shows that the estimate is a constant zero that never reads the stages.
    EXPECT_EQ(rk4_err_corr(1e9, nullptr), 0.0);
}

}  // namespace
