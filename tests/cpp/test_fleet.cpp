// A block of propagations in one call: every run's points are those of the same run opened on
// its own, bit for bit, with the package's Julian dates applied; a run that fails leaves no
// points and says why; budgets and the stop flag end runs without touching the others.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "morvantic/engine.h"
#include "run_options.h"
#include "support.h"

namespace {

using morvantic_test::same_value;

// Rows lie one after another in memory, six doubles to a run (position in metres, then velocity in
// m/s), so block() can pass &kStates[0][0] as one flat array. The second row starts at rest, to
// put a run that may fail beside the others.
const double kStates[][6] = {
    {6778137.0, 1000.0, -2000.0, 1.5, 4786.0, 6036.0},  // LEO
    {7.0e6, 0.0, 0.0, 0.0, 0.0, 0.0},                   // falls through the centre
    {7.0e6, 0.0, 0.0, 0.0, 4.2e3, 8.5e3},               // eccentric
    {42164000.0, 0.0, 0.0, 0.0, 3074.66, 0.0},          // GEO
};
constexpr std::size_t kCount = sizeof kStates / sizeof kStates[0];
// The span of 0.125 days is 10800 s. Both numbers are exact in binary, so kStart + kDays is
// exactly 2451545.375 and the closing date can be compared bit for bit.
constexpr double kStart = 2451545.25, kDays = 0.125;

// alone() hands these fields to open_run and block() hands the same ones to fleet_run, so a
// difference in the results cannot come from the request. Note that span is in seconds and
// driver_end in days.
struct Options {
    std::size_t method;
    int mode;
    double span, driver_end, h0, tol, every;
    std::size_t expected;
    bool dates_from_t;
};

// The options the package gives the engine for a span of kDays from kStart.
Options options_of(std::size_t method, int mode) {
    const double span = kDays * SECONDS_PER_DAY;
    const int family = morvantic_method_family(method);
    const bool symplectic = family == SYMPLECTIC;
    const bool fixed = symplectic || (family == RK && !morvantic_method_record(method)->rk.is_adaptive);
    const double step = symplectic ? 60.0 : (fixed ? 10.0 : 60.0);
    const double steps = std::ceil(span / step);
    // Samples 600 s apart over 10800 s make 18 intervals, hence 19 points with the start. Dates
    // are derived from t for sampled and final output and for fixed steps; the remaining runs keep
    // the jd the engine wrote.
    Options o{method, mode, span, kDays, step, 1e-9, 600.0, 0, mode != MORVANTIC_POINTS || fixed};
    if (symplectic) {
        o.h0 = span / steps;
        // With 180 steps of 60 s the end is put at 10830 s, midway between the last wanted step
        // and the next, which keeps it clear of rounding at a step boundary. The 181 expected
        // points are those steps and the start.
        o.driver_end = (span + 0.5 * o.h0) / SECONDS_PER_DAY;
        o.expected = static_cast<std::size_t>(steps) + 1;
    }
    return o;
}

struct Alone {
    std::vector<double> t, jd, y;
    int status = MORVANTIC_RUNNING;
    std::size_t steps = 0;
    double last[16] = {};
};

// One run on its own, with the dates the package applies when it reaches its end.
Alone alone(const Options &o, const double *y0) {
    Alone out;
    MorvanticRun *run = open_run(o.method, y0, 1000.0, o.span, o.driver_end, o.h0, o.tol, o.expected, o.mode, o.every);
    if (run == nullptr) {
        out.status = MORVANTIC_REFUSED;
        return out;
    }
    // In this mode the start is put in by hand, since the block's points are expected to begin
    // with it. Its date of 0.0 becomes kStart in the loop below.
    if (o.mode == MORVANTIC_FINAL) {
        out.t.push_back(0.0);
        out.jd.push_back(0.0);
        out.y.insert(out.y.end(), y0, y0 + 6);
    }
    std::vector<double> t(5000), jd(5000), y(6 * 5000);
    while (out.status == MORVANTIC_RUNNING) {
        std::size_t written = 0;
        // The first 5000 is the room in the three buffers, so they have to change together. The
        // buffers are reused, which is why the points just written are appended before the next
        // call.
        out.status = morvantic_run_advance(run, 5000, 100000, t.data(), jd.data(), y.data(), &written);
        out.t.insert(out.t.end(), t.begin(), t.begin() + written);
        out.jd.insert(out.jd.end(), jd.begin(), jd.begin() + written);
        out.y.insert(out.y.end(), y.begin(), y.begin() + 6 * written);
    }
    out.steps = morvantic_run_steps(run);
    morvantic_run_last(run, 0, out.last, out.last + 1, out.last + 2);
    morvantic_run_last(run, 1, out.last + 8, out.last + 9, out.last + 10);
    morvantic_run_close(run);
    for (std::size_t i = 0; i < out.jd.size(); ++i) {
        // The comparison is on bits, so the order of operations counts: t = 600 is first divided
        // by SECONDS_PER_DAY and kStart is added after that.
        if (o.dates_from_t) out.jd[i] = out.t[i] / SECONDS_PER_DAY;
        out.jd[i] += kStart;
    }
    // The closing date is set to the exact end, whatever the sum above rounded to. The check is
    // needed because back() on an empty vector is undefined.
    if (!out.jd.empty()) out.jd.back() = kStart + kDays;
    return out;
}

MorvanticFleet *block(const Options &o, std::size_t first_room, std::size_t largest, std::size_t attempts,
                      std::size_t check_at = 1 << 20, std::size_t budget = 1 << 20, const int *stop = nullptr) {
    return fleet_run(kCount, &kStates[0][0], o.method, 1000.0, o.span, o.driver_end, o.h0, o.tol, o.expected, o.mode,
                     o.every, first_room, largest, attempts, check_at, budget, kStart, kStart + kDays, o.dates_from_t,
                     stop, nullptr);
}

bool finite(const double *y) {
    for (int k = 0; k < 6; ++k)
        if (!std::isfinite(y[k])) return false;
    return true;
}

TEST(Fleet, EveryRunIsTheRunOnItsOwnBitForBitInEveryModeAndChunking) {
    const std::size_t chunkings[][3] = {{1, 1, 1}, {3, 17, 7}, {1024, 1 << 16, 2400}};
    for (std::size_t m = 0; m < morvantic_method_count(); ++m) {
        for (int mode : {MORVANTIC_POINTS, MORVANTIC_SAMPLES, MORVANTIC_FINAL}) {
            const Options o = options_of(m, mode);
            for (const auto &chunking : chunkings) {
                MorvanticFleet *f = block(o, chunking[0], chunking[1], chunking[2]);
                ASSERT_NE(f, nullptr);
                EXPECT_EQ(f->first[0], 0u);
                // first has kCount + 1 entries: run k owns the points from first[k] up to first[k
                // + 1], so a run without points shows two equal entries.
                EXPECT_EQ(f->first[kCount], f->total);
                for (std::size_t k = 0; k < kCount; ++k) {
                    const Alone a = alone(o, kStates[k]);
                    const char *name = morvantic_method_name(m);
                    EXPECT_EQ(f->status[k], a.status) << name << " mode " << mode << " state " << k;
                    EXPECT_EQ(f->steps[k], a.steps) << name;
                    for (int i = 0; i < 16; ++i) EXPECT_TRUE(same_value(f->last[16 * k + i], a.last[i])) << name;
                    const std::size_t begin = f->first[k], points = f->first[k + 1] - begin;
                    // A run can end as done and still hold a state that is not finite; that counts
                    // as failed too. Status, steps and last points have been compared by now, for
                    // failed runs as well.
                    if (a.status != MORVANTIC_DONE || !finite(a.last + 2)) {
                        EXPECT_EQ(points, 0u) << name << " state " << k;  // a failed run keeps nothing
                        continue;
                    }
                    ASSERT_EQ(points, a.t.size()) << name << " mode " << mode << " state " << k;
                    for (std::size_t i = 0; i < points; ++i) {
                        ASSERT_TRUE(same_value(f->t[begin + i], a.t[i])) << name << " point " << i;
                        ASSERT_TRUE(same_value(f->jd[begin + i], a.jd[i])) << name << " point " << i;
                        for (int c = 0; c < 6; ++c) ASSERT_TRUE(same_value(f->y[6 * (begin + i) + c], a.y[6 * i + c]));
                    }
                }
                morvantic_fleet_free(f);
            }
        }
    }
}

TEST(Fleet, ABudgetStopsTheRunsThatExceedItAndNoOther) {
    const Options o = options_of(0, MORVANTIC_POINTS);  // rk4 at 10 s: 1081 points
    MorvanticFleet *f = block(o, 64, 64, 1000, 100, 500);
    ASSERT_NE(f, nullptr);
    for (std::size_t k = 0; k < kCount; ++k) {
        const Alone a = alone(o, kStates[k]);
        if (a.t.size() > 500) {
            EXPECT_EQ(f->status[k], MORVANTIC_OVER_BUDGET) << k;
            // held keeps the count of points produced although the run's range in first is empty.
            // The count may stand at 500 when a chunk of up to 64 begins, hence 564 as the upper
            // bound.
            EXPECT_GT(f->held[k], 500u);
            EXPECT_LE(f->held[k], 564u);  // stopped within the chunk that passed it
            EXPECT_EQ(f->first[k + 1], f->first[k]);
        }
    }
    morvantic_fleet_free(f);
    const Options samples = options_of(0, MORVANTIC_SAMPLES);  // 19 samples: under any budget above 19
    f = block(samples, 64, 64, 1000, 10, 20);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->status[0], MORVANTIC_DONE);
    EXPECT_EQ(f->first[1] - f->first[0], 19u);
    morvantic_fleet_free(f);
}

TEST(Fleet, AStopFlagCancelsTheRunsNotFinishedAndRefusalsAreSaid) {
    const Options o = options_of(0, MORVANTIC_POINTS);
    const int stop = 1;
    MorvanticFleet *f = block(o, 64, 64, 1000, 1 << 20, 1 << 20, &stop);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->total, 0u);
    EXPECT_EQ(f->t, nullptr);
    for (std::size_t k = 0; k < kCount; ++k) EXPECT_EQ(f->status[k], MORVANTIC_CANCELLED);
    morvantic_fleet_free(f);

    // The method count is one past the last valid index. The block itself is still returned, and
    // the refusal is told run by run in status.
    f = fleet_run(kCount, &kStates[0][0], morvantic_method_count(), 1000.0, o.span, o.driver_end, o.h0, o.tol, 0,
                  MORVANTIC_POINTS, 0.0, 64, 64, 1000, 100, 100, kStart, kStart + kDays, 1, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    for (std::size_t k = 0; k < kCount; ++k) EXPECT_EQ(f->status[k], MORVANTIC_REFUSED);
    morvantic_fleet_free(f);
    // One run without states is refused as a whole, with a null result. A count of zero needs no
    // states and gives an empty block, which is freed like the others.
    EXPECT_EQ(fleet_run(1, nullptr, 0, 1000.0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 1, 1, nullptr, nullptr), nullptr);
    f = fleet_run(0, nullptr, 0, 1000.0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 1, 1, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->total, 0u);
    morvantic_fleet_free(f);
    morvantic_fleet_free(nullptr);
}

// One record through every method, mode and state in turn (its room grown by the longest runs
// and kept for the short ones): each call's packed points, status, steps and last points are
// those of the same run in a block; a refused request leaves the record empty.
TEST(Fleet, ACallIsItsRunInABlockPackedIntoRoomItKeeps) {
    MorvanticCall call{};
    for (std::size_t m = 0; m < morvantic_method_count(); ++m) {
        for (int mode : {MORVANTIC_POINTS, MORVANTIC_SAMPLES, MORVANTIC_FINAL}) {
            const Options o = options_of(m, mode);
            MorvanticFleet *f = block(o, 3, 17, 7);
            ASSERT_NE(f, nullptr);
            const MorvanticRunOptions options =
                run_options(o.method, 1000.0, o.span, o.driver_end, o.h0, o.tol, o.expected, o.mode, o.every);
            const MorvanticBlockOptions rules{3, 17, 7, 1 << 20, 1 << 20, kStart, kStart + kDays, o.dates_from_t, 0};
            for (std::size_t k = 0; k < kCount; ++k) {
                const char *name = morvantic_method_name(m);
                ASSERT_EQ(morvantic_call_run(&call, &options, &rules, kStates[k], nullptr), 0) << name;
                EXPECT_EQ(call.status, f->status[k]) << name << " mode " << mode << " state " << k;
                EXPECT_EQ(call.steps, f->steps[k]) << name;
                EXPECT_EQ(call.held, f->held[k]) << name;
                for (int i = 0; i < 16; ++i) EXPECT_TRUE(same_value(call.last[i], f->last[16 * k + i])) << name;
                const std::size_t begin = f->first[k], n = f->first[k + 1] - begin;
                ASSERT_EQ(call.total, n) << name << " mode " << mode << " state " << k;
                ASSERT_LE(call.total, call.capacity);
                for (std::size_t i = 0; i < n; ++i) {
                    // The three parts are spaced by this call's total and not by its capacity: n
                    // times, n dates, then 6n state values. With n = 19 the dates start at 19, the
                    // states at 38, and z of point 2 is at 38 + 12 + 2 = 52.
                    ASSERT_TRUE(same_value(call.points[i], f->t[begin + i])) << name << " point " << i;
                    ASSERT_TRUE(same_value(call.points[n + i], f->jd[begin + i])) << name << " point " << i;
                    for (int c = 0; c < 6; ++c)
                        ASSERT_TRUE(same_value(call.points[2 * n + 6 * i + c], f->y[6 * (begin + i) + c]));
                }
            }
            morvantic_fleet_free(f);
        }
    }
    const MorvanticRunOptions refused = run_options(morvantic_method_count(), 1000.0, 1, 1, 1, 1, 0, 0, 0);
    const MorvanticBlockOptions rules{1, 1, 1, 1, 1, 0, 1, 1, 0};
    ASSERT_EQ(morvantic_call_run(&call, &refused, &rules, kStates[0], nullptr), 0);
    EXPECT_EQ(call.status, MORVANTIC_REFUSED);
    EXPECT_EQ(call.total, 0u);
    // A null rules or record pointer is an error of the call itself and returns -1, unlike a
    // refused method, which returns 0 and leaves the reason in status.
    EXPECT_EQ(morvantic_call_run(&call, &refused, nullptr, kStates[0], nullptr), -1);
    EXPECT_EQ(call.total, 0u);
    EXPECT_EQ(morvantic_call_run(nullptr, &refused, &rules, kStates[0], nullptr), -1);
    morvantic_call_release(&call);
    EXPECT_EQ(call.points, nullptr);
    morvantic_call_release(nullptr);
}

TEST(Fleet, TheCallerMayTakeTheArrays) {
    MorvanticFleet *f = block(options_of(0, MORVANTIC_SAMPLES), 64, 64, 1000);
    ASSERT_NE(f, nullptr);
    ASSERT_GT(f->total, 0u);
    double *t = f->t;
    // Setting the field to null hands the array over: the free below releases the rest, and t
    // stays readable until morvantic_free. Without this line t[0] would be read after its release.
    f->t = nullptr;
    morvantic_fleet_free(f);
    EXPECT_EQ(t[0], 0.0);
    morvantic_free(t);
}

}  // namespace
