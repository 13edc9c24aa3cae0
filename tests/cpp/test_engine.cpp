// The resumable engine: advanced in chunks of any size, its driver points are those of
// propagate_orbit bit for bit, for every method of the library's list that has a record; every
// mode gives the same result in any chunks for every method, the Taylor method included.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "morvantic/engine.h"
#include "morvantic/propagate.h"
#include "run_options.h"
#include "support.h"

namespace {

using morvantic_test::Solution;

// One run to set up: h0 is the first or fixed step in seconds, while t1 is in days, so a t1 of
// 0.25 spans 21600 s.
struct Case {
    const char *name;
    double y0[6];
    double t1;  // days from 0
    double h0, tol;
};

const Case kCases[] = {
    {"leo quarter day", {6778137.0, 1000.0, -2000.0, 1.5, 4786.0, 6036.0}, 0.25, 60.0, 1e-9},
    {"awkward span", {7.4e6, 0.0, 0.0, 0.0, 7339.272754678597, 0.0}, 0.025408968928462, 2196.0, 1e-9},
    {"step beyond the span", {7.0e6, 0.0, 0.0, 0.0, 7546.0, 0.0}, 0.001, 600.0, 1e-6},
    {"molniya", {7.0e6, 0.0, 0.0, 0.0, 4.2e3, 8.5e3}, 0.5, 30.0, 1e-8},
    {"fall through the centre", {7.0e6, 0.0, 0.0, 0.0, 0.0, 0.0}, 0.02, 60.0, 1e-9},
};

// The points of one run, joined across its chunks: t and jd hold one entry per point, y holds six
// in a row, so point i starts at y[6 * i].
struct Points {
    std::vector<double> t, jd, y;
    int status = MORVANTIC_RUNNING;
};

// Opens a run and advances it until its status leaves MORVANTIC_RUNNING, with at most room points
// taken per call. A run that cannot be opened comes back as MORVANTIC_FAILED with no points.
Points run_in_chunks(std::size_t method, const Case &c, int mode, std::size_t room, std::size_t attempts,
                     double span = 0.0, std::size_t expected = 0, double every = 0.0) {
    Points out;
    MorvanticRun *run = open_run(method, c.y0, 1000.0, span, c.t1, c.h0, c.tol, expected, mode, every);
    if (run == nullptr) {
        out.status = MORVANTIC_FAILED;
        return out;
    }
    std::vector<double> t(room), jd(room), y(6 * room);
    // The cap on calls turns a run that never ends into a status still at MORVANTIC_RUNNING, which
    // the tests can reject, instead of a hang.
    for (int calls = 0; out.status == MORVANTIC_RUNNING && calls < 10000000; ++calls) {
        std::size_t written = 0;
        out.status = morvantic_run_advance(run, room, attempts, t.data(), jd.data(), y.data(), &written);
        // Points are appended before the loop looks at the status, so those from the call that
        // ends the run are kept too. Only the first written entries belong to this call; the rest
        // of the buffer is left from earlier ones.
        out.t.insert(out.t.end(), t.begin(), t.begin() + written);
        out.jd.insert(out.jd.end(), jd.begin(), jd.begin() + written);
        out.y.insert(out.y.end(), y.begin(), y.begin() + 6 * written);
    }
    morvantic_run_close(run);
    return out;
}

// The reference solution from propagate_orbit. It dereferences the method's record, so callers
// must first skip methods whose record is null.
Solution driver(std::size_t method, const Case &c) {
    const Problem p = initialize_problem(0.0, c.t1, const_cast<double *>(c.y0), initialize_spacecraft(1000.0));
    const SolverType family = morvantic_method_family(method) == RK ? RK : SYMPLECTIC;
    return Solution(propagate_orbit(p, *morvantic_method_record(method), family, c.h0, c.tol));
}

TEST(Engine, DriverPointsInAnyChunksArePropagateOrbitsBits) {
    // Pairs of room and attempts per call, from a single point and attempt up to a chunk large
    // enough to take many steps at once.
    const std::size_t chunks[][2] = {{1, 1}, {7, 5}, {1000, 100000}};
    for (std::size_t m = 0; m < morvantic_method_count(); ++m) {
        if (morvantic_method_record(m) == nullptr) continue;  // no driver: Taylor, below
        for (const Case &c : kCases) {
            Solution expected(driver(m, c));
            ASSERT_NE(expected.s, nullptr);
            // In an RK solution n is the index of the last point, so there are n + 1 of them; in a
            // symplectic one n is already the count.
            const std::size_t count = morvantic_method_family(m) == RK ? expected->n + 1 : expected->n;
            for (const auto &chunk : chunks) {
                const Points got = run_in_chunks(m, c, MORVANTIC_DRIVER_POINTS, chunk[0], chunk[1]);
                // Either way of ending is accepted here, done or failed; what counts is that the
                // points agree.
                ASSERT_NE(got.status, MORVANTIC_RUNNING);
                // Stops the test on a mismatch, since the loop below indexes both solutions up to
                // count.
                ASSERT_EQ(got.t.size(), count) << morvantic_method_name(m) << ", " << c.name;
                for (std::size_t i = 0; i < count; ++i) {
                    // A plain == would accept -0 for 0 and reject a NaN that matches.
                    ASSERT_TRUE(morvantic_test::same_value(got.t[i], expected->t[i])) << i;
                    ASSERT_TRUE(morvantic_test::same_value(got.jd[i], expected->jd[i])) << i;
                    for (int k = 0; k < 6; ++k)
                        ASSERT_TRUE(morvantic_test::same_value(got.y[6 * i + k], expected->y[i][k]))
                            << morvantic_method_name(m) << ", " << c.name << ", point " << i;
                }
            }
        }
    }
}

TEST(Engine, EveryModeGivesTheSameResultInAnyChunks) {
    const Case &c = kCases[0];
    const double span = c.t1 * SECONDS_PER_DAY;
    for (std::size_t m = 0; m < morvantic_method_count(); ++m) {
        const bool rk = morvantic_method_family(m) != SYMPLECTIC;  // Taylor as an adaptive method
        // A symplectic step is fitted to divide the span evenly: 21600 / 60 is 360 steps, so h0
        // stays at 60 s.
        const double h0 = rk ? c.h0 : span / std::ceil(span / c.h0);
        Case fitted = c;
        fitted.h0 = h0;
        // The symplectic end time lies half a step past the span, 21630 s here, so rounding in the
        // conversion to days cannot push the point at 21600 s out of the run.
        fitted.t1 = rk ? c.t1 : (span + 0.5 * h0) / SECONDS_PER_DAY;
        // 360 steps and the starting point make 361 points.
        const std::size_t expected = rk ? 0 : static_cast<std::size_t>(std::ceil(span / c.h0)) + 1;
        for (int mode : {MORVANTIC_POINTS, MORVANTIC_SAMPLES, MORVANTIC_FINAL}) {
            const Points whole = run_in_chunks(m, fitted, mode, 100000, 1000000, span, expected, 600.0);
            const Points pieces = run_in_chunks(m, fitted, mode, 3, 2, span, expected, 600.0);
            EXPECT_EQ(whole.status, MORVANTIC_DONE) << morvantic_method_name(m) << " mode " << mode;
            // Comparing whole vectors checks their lengths as well as their values.
            EXPECT_EQ(whole.t, pieces.t);
            EXPECT_EQ(whole.y, pieces.y);
            ASSERT_FALSE(whole.t.empty());
            // Exact equality: the last point must land on the span itself, not merely near it.
            EXPECT_EQ(whole.t.back(), span) << morvantic_method_name(m) << " mode " << mode;
            if (mode == MORVANTIC_SAMPLES) {
                EXPECT_EQ(whole.t.size(), 37u);  // 0, 600, ..., 21000, 21600
            }
            if (mode == MORVANTIC_FINAL) {
                EXPECT_EQ(whole.t.size(), 1u);
            }
        }
    }
}

// These methods have no record for propagate_orbit to run, so the reference is the engine's own
// run in one large chunk.
TEST(Engine, TaylorDriverPointsAreItsPointsInAnyChunks) {
    for (std::size_t m = 0; m < morvantic_method_count(); ++m) {
        if (morvantic_method_family(m) != TAYLOR) continue;
        for (const Case &c : kCases) {
            const double span = c.t1 * SECONDS_PER_DAY;
            const Points whole = run_in_chunks(m, c, MORVANTIC_POINTS, 100000, 1000000, span);
            ASSERT_NE(whole.status, MORVANTIC_RUNNING) << c.name;
            for (int mode : {MORVANTIC_POINTS, MORVANTIC_DRIVER_POINTS})
                for (std::size_t room : {1, 7}) {
                    const Points pieces = run_in_chunks(m, c, mode, room, 5, span);
                    // A run that fails must fail in small chunks too, and after the same points.
                    EXPECT_EQ(pieces.status, whole.status) << c.name;
                    EXPECT_EQ(pieces.t, whole.t) << c.name;
                    EXPECT_EQ(pieces.jd, whole.jd) << c.name;
                    EXPECT_TRUE(morvantic_test::same_values(pieces.y, whole.y)) << c.name;
                }
            // Only a completed run has to reach the span.
            if (whole.status == MORVANTIC_DONE) {
                EXPECT_EQ(whole.t.back(), span) << c.name;
            }
        }
    }
}

// Each call breaks one argument of an otherwise valid request: a method index one past the last, a
// null state, an unknown mode, a negative step.
TEST(Engine, RefusedRequestsOpenNothing) {
    const double y0[6] = {7e6, 0, 0, 0, 7546, 0};
    EXPECT_EQ(open_run(morvantic_method_count(), y0, 1000, 60, 1, 60, 1e-9, 0, MORVANTIC_POINTS, 0), nullptr);
    EXPECT_EQ(open_run(0, nullptr, 1000, 60, 1, 60, 1e-9, 0, MORVANTIC_POINTS, 0), nullptr);
    EXPECT_EQ(open_run(0, y0, 1000, 60, 1, 60, 1e-9, 0, 7, 0), nullptr);
    // Capturing starts just before the negative step, so the text compared is that call's alone
    // and must match in full.
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_run(0, y0, 1000, 60, 1, -60, 1e-9, 0, MORVANTIC_POINTS, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: h0 <= 0\n");
    // Starts at 1 so that the 0 expected below proves the call set it.
    std::size_t written = 1;
    EXPECT_EQ(morvantic_run_advance(nullptr, 1, 1, nullptr, nullptr, nullptr, &written), MORVANTIC_FAILED);
    EXPECT_EQ(written, 0u);
    // Closing a null run must simply return; a crash here would fail the test.
    morvantic_run_close(nullptr);
}

}  // namespace
