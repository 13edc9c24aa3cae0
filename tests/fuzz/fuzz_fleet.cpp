// libFuzzer target: blocks of propagations (morvantic_fleet_run) with states, methods, modes,
// rooms, chunks, budgets, stop flags and lane widths (Taylor, symplectic and Runge–Kutta runs in
// lanes) built from the input, each run checked against the same run driven on its own through
// the run API in the same chunks: the same status, steps, last points and held count (its events
// with its points, where it looks for some), and its points (the package's dates applied) where it
// reached the end with a finite state, none where it did not; the offsets tile the block. Each run
// is also made through morvantic_call_run, into one record kept from input to input (its room grown
// by some and reused by the others): the same again, its points packed. Then the states go again
// as a pool's blocks of one to four on one to three threads, in turn or not (morvantic_fleet_pool_*):
// each block handed out once, each run's record and points those of the one block.
//
// Bounds that keep one input short: at most kMaxStates runs; a fixed-step span of at most
// kMaxSteps steps; adaptive runs over at most kMaxSpan seconds at a tolerance of at least
// kMinTol; a first (or, for the Taylor method, largest) step of at least the span over
// kMaxSteps and adaptive runs (Taylor and Runge–Kutta) on orbits alone; samples at most
// kMaxSteps; and every run's points bounded by its budget.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "morvantic/engine.h"
#include "morvantic/methods.h"
#include "run_options.h"
#include "support.h"

namespace {

using morvantic_test::any_double;

constexpr std::size_t kMaxStates = 10;  // more than the widest lanes: lanes refill
constexpr double kMaxSteps = 4096;
constexpr double kMaxSpan = 6 * 3600.0;
constexpr double kMinTol = 1e-10;

struct Request {
    std::size_t method, expected, first_room, largest_room, attempts, check_at, budget;
    int mode, dates_from_t;
    double mass, span, driver_end, h0, tol, every, start, end;
    const MorvanticEvents *events;  // null, or functions that need no track, held with the points
    const MorvanticModel *model;    // null, or the point mass and J2 about a turning axis
};

// The point mass and J2 about an axis that turns over the runs (the series lanes write by hand).
const MorvanticModel *turning_axis_model() {
    static const MorvanticModel *model = [] {
        static double nodes[8 * 6];
        for (int k = 0; k < 8; ++k) {
            const double a = 2e-5 * k, rate = 2e-5 / 3600.0;
            const double node[6] = {std::sin(a), 0.0, std::cos(a), rate * std::cos(a), 0.0, -rate * std::sin(a)};
            std::memcpy(nodes + 6 * k, node, sizeof node);
        }
        const MorvanticTrack track{8, -3600.0, 3600.0, nodes};
        const MorvanticForceTerm terms[2] = {{MORVANTIC_TERM_point_mass, -1, {}, nullptr, -1},
                                             {MORVANTIC_TERM_j2, 0, {EARTH_J2, 0, 0, 0}, nullptr, -1}};
        return morvantic_model_open(terms, 2, &track, 1);
    }();
    return model;
}

struct Alone {
    std::vector<double> t, jd, y;
    int status = MORVANTIC_RUNNING;
    std::size_t steps = 0, held = 0;
    double last[16] = {};
};

// The block's loop for one run, written out plainly: rooms doubling, the budget, the dates.
Alone alone(const Request &r, const double *y0) {
    Alone out;
    MorvanticRun *run =
        open_run(r.method, y0, r.mass, r.span, r.driver_end, r.h0, r.tol, r.expected, r.mode, r.every, r.model);
    bool accepted = run != nullptr;
    if (accepted && r.events != nullptr) {
        for (std::size_t e = 0; e < r.events->count && accepted; ++e)
            accepted = morvantic_run_add_event(run, &r.events->functions[e]) == 0;
        if (accepted && r.events->count > 0) accepted = morvantic_run_set_pole(run, r.events->pole) == 0;
    }
    if (!accepted) {
        morvantic_run_close(run);
        out.status = MORVANTIC_REFUSED;
        return out;
    }
    if (r.mode == MORVANTIC_FINAL) {
        out.t.push_back(0.0);
        out.jd.push_back(0.0);
        out.y.insert(out.y.end(), y0, y0 + 6);
    }
    std::size_t room = r.first_room > 0 ? r.first_room : 1;
    const std::size_t largest = r.largest_room > room ? r.largest_room : room;
    while (out.status == MORVANTIC_RUNNING) {
        std::vector<double> t(room), jd(room), y(6 * room);
        std::size_t written = 0;
        out.status = morvantic_run_advance(run, room, r.attempts, t.data(), jd.data(), y.data(), &written);
        out.t.insert(out.t.end(), t.begin(), t.begin() + written);
        out.jd.insert(out.jd.end(), jd.begin(), jd.begin() + written);
        out.y.insert(out.y.end(), y.begin(), y.begin() + 6 * written);
        out.held += written;
        if (written == room && room < largest) room = room * 2 < largest ? room * 2 : largest;
        const std::size_t holding = out.held + morvantic_run_event_count(run);
        if (holding > r.check_at && holding > r.budget) out.status = MORVANTIC_OVER_BUDGET;
    }
    out.held += morvantic_run_event_count(run);
    out.steps = morvantic_run_steps(run);
    morvantic_run_last(run, 0, out.last, out.last + 1, out.last + 2);
    morvantic_run_last(run, 1, out.last + 8, out.last + 9, out.last + 10);
    morvantic_run_close(run);
    for (std::size_t i = 0; i < out.jd.size(); ++i) {
        if (r.dates_from_t) out.jd[i] = out.t[i] / SECONDS_PER_DAY;
        out.jd[i] += r.start;
    }
    if (!out.jd.empty() && out.status == MORVANTIC_DONE) out.jd.back() = r.end;
    return out;
}

bool finite(const double *y) {
    for (int k = 0; k < 6; ++k)
        if (!std::isfinite(y[k])) return false;
    return true;
}

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// A run through one call against the same run alone.
void check_call(MorvanticCall &call, const MorvanticRunOptions &options, const MorvanticBlockOptions &block,
                const double *y0, const MorvanticEvents *events, const Alone &a) {
    check(morvantic_call_run(&call, &options, &block, y0, events) == 0);
    check(call.status == a.status && call.total <= call.capacity);
    if (a.status == MORVANTIC_REFUSED) {
        check(call.total == 0);
        return;
    }
    check(call.steps == a.steps && call.held == a.held);
    for (int i = 0; i < 16; ++i) check(morvantic_test::same_value(call.last[i], a.last[i]));
    if ((a.status != MORVANTIC_DONE && a.status != MORVANTIC_TERMINATED) || !finite(a.last + 2)) {
        check(call.total == 0);
        return;
    }
    const std::size_t n = call.total;
    check(n == a.t.size());
    for (std::size_t i = 0; i < n; ++i) {
        check(morvantic_test::same_value(call.points[i], a.t[i]));
        check(morvantic_test::same_value(call.points[n + i], a.jd[i]));
        for (int c = 0; c < 6; ++c) check(morvantic_test::same_value(call.points[2 * n + 6 * i + c], a.y[6 * i + c]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t methods = morvantic_method_count();
    Request r{};
    r.method = in.ConsumeIntegralInRange<std::size_t>(0, methods);  // methods itself: refused
    const int family = r.method < methods ? morvantic_method_family(r.method) : RK;
    const bool symplectic = family == SYMPLECTIC;
    const bool fixed =
        symplectic || (r.method < methods && family == RK && !morvantic_method_record(r.method)->rk.is_adaptive);
    r.mode = in.ConsumeIntegralInRange<int>(MORVANTIC_POINTS, MORVANTIC_DRIVER_POINTS + 1);
    r.mass = in.ConsumeBool() ? 1000.0 : any_double(in, 1e8);
    r.span = in.ConsumeFloatingPointInRange<double>(0.0, kMaxSpan);
    r.h0 = in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(1e-3, 7200.0) : any_double(in, 1e8);
    r.tol = in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(kMinTol, 1.0) : any_double(in, 1e8);
    if (!(r.tol >= kMinTol) && family != SYMPLECTIC && !fixed) return 0;
    if (!(std::fabs(r.span / r.h0) <= kMaxSteps)) return 0;  // the step is the largest a Taylor step takes
    if (!(r.h0 > 0.0 && std::isfinite(r.h0))) return 0;      // the drivers refuse it, with a message
    r.driver_end = r.span / SECONDS_PER_DAY;
    if (symplectic) {
        const double steps = std::fmax(std::ceil(r.span / r.h0), 1.0);
        r.h0 = r.span / steps;
        r.driver_end = (r.span + 0.5 * r.h0) / SECONDS_PER_DAY;
        r.expected = static_cast<std::size_t>(steps) + 1;
    }
    r.every = in.ConsumeFloatingPointInRange<double>(0.0, 3600.0);
    if (r.mode == MORVANTIC_SAMPLES && !(r.every > 0.0 && r.span / r.every <= kMaxSteps)) return 0;
    r.first_room = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    r.largest_room = in.ConsumeIntegralInRange<std::size_t>(0, 300);
    r.attempts = in.ConsumeIntegralInRange<std::size_t>(0, 3000);
    r.check_at = in.ConsumeIntegralInRange<std::size_t>(0, 5000);
    r.budget = in.ConsumeIntegralInRange<std::size_t>(0, 5000);
    r.dates_from_t = in.ConsumeBool();
    r.start = any_double(in, 1e8);
    r.end = any_double(in, 1e8);
    // Half the time nodes and apsides (and a stop at the surface), whose counts join the budget.
    const MorvanticEventFunction functions[] = {{MORVANTIC_EVENT_NODE, 0, 0, 0, 0.0, -1},
                                                {MORVANTIC_EVENT_APSIS, 0, 0, 0, 0.0, -1},
                                                {MORVANTIC_EVENT_HEIGHT, -1, 1, 0, 0.0, -1}};
    const MorvanticEvents events{functions, in.ConsumeIntegralInRange<std::size_t>(1, 3), {0.0, 0.0, 1.0}};
    r.events = in.ConsumeBool() && r.mode != MORVANTIC_DRIVER_POINTS ? &events : nullptr;
    const int stop_kind = in.ConsumeIntegralInRange<int>(0, 2);
    const int stop = stop_kind == 2 ? 1 : 0;
    const int lanes = in.ConsumeIntegralInRange<int>(0, 9);
    r.model = r.mode != MORVANTIC_DRIVER_POINTS && in.ConsumeBool() ? turning_axis_model() : nullptr;
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, kMaxStates);
    std::vector<double> states(6 * count + 1);
    for (std::size_t k = 0; k < count; ++k) {
        // Adaptive steps follow the orbit alone (an arbitrary state can shrink them for millions of
        // steps in a mode whose points no budget counts): arbitrary states are the other target's.
        const bool orbit = family == TAYLOR || (family == RK && !fixed) || in.ConsumeBool();
        const double leo[6] = {6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0};
        for (int c = 0; c < 6; ++c)
            states[6 * k + c] = orbit ? leo[c] * in.ConsumeFloatingPointInRange<double>(0.5, 2.0) : any_double(in, 1e8);
    }

    MorvanticFleet *f =
        fleet_run(count, states.data(), r.method, r.mass, r.span, r.driver_end, r.h0, r.tol, r.expected, r.mode,
                  r.every, r.first_room, r.largest_room, r.attempts, r.check_at, r.budget, r.start, r.end,
                  r.dates_from_t, stop_kind == 0 ? nullptr : &stop, r.events, r.model, lanes);
    check(f != nullptr);
    static MorvanticCall call{};  // kept from input to input, as a caller keeps its own
    const MorvanticRunOptions options =
        run_options(r.method, r.mass, r.span, r.driver_end, r.h0, r.tol, r.expected, r.mode, r.every, r.model);
    const MorvanticBlockOptions block{r.first_room, r.largest_room, r.attempts,     r.check_at, r.budget,
                                      r.start,      r.end,          r.dates_from_t, lanes};
    check(f->count == count && f->first[0] == 0 && f->first[count] == f->total);
    check((f->total == 0) == (f->t == nullptr));
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t begin = f->first[k], points = f->first[k + 1] - begin;
        check(f->first[k + 1] >= begin);
        const Alone a = alone(r, states.data() + 6 * k);
        check_call(call, options, block, states.data() + 6 * k, r.events, a);
        if (stop) {
            check(f->status[k] == MORVANTIC_CANCELLED && points == 0);
            continue;
        }
        check(f->status[k] == a.status);
        if (a.status == MORVANTIC_REFUSED) {
            check(points == 0);
            continue;
        }
        check(f->steps[k] == a.steps && f->held[k] == a.held);
        for (int i = 0; i < 16; ++i) check(morvantic_test::same_value(f->last[16 * k + i], a.last[i]));
        if ((a.status != MORVANTIC_DONE && a.status != MORVANTIC_TERMINATED) || !finite(a.last + 2)) {
            check(points == 0);
            continue;
        }
        check(points == a.t.size());
        for (std::size_t i = 0; i < points; ++i) {
            check(morvantic_test::same_value(f->t[begin + i], a.t[i]));
            check(morvantic_test::same_value(f->jd[begin + i], a.jd[i]));
            for (int c = 0; c < 6; ++c) check(morvantic_test::same_value(f->y[6 * (begin + i) + c], a.y[6 * i + c]));
        }
    }

    // The same states as a pool's blocks on its threads: every run as it ran in the one block.
    std::vector<MorvanticFleetTask> tasks;
    std::vector<std::size_t> firsts;
    for (std::size_t k = 0; k < count;) {
        const std::size_t n = std::min(count - k, in.ConsumeIntegralInRange<std::size_t>(1, 4));
        tasks.push_back({&options, &block, n, states.data() + 6 * k, r.events});
        firsts.push_back(k);
        k += n;
    }
    const std::size_t threads = in.ConsumeIntegralInRange<std::size_t>(1, 3);
    const bool in_turn = in.ConsumeBool();  // then every block is released, or the next never begins
    MorvanticFleetPool *pool =
        morvantic_fleet_pool_start(tasks.data(), tasks.size(), threads, stop_kind == 0 ? nullptr : &stop, in_turn);
    check(pool != nullptr);
    std::vector<int> seen(tasks.size(), 0);
    std::size_t task = 0;
    MorvanticFleet *g = nullptr;
    for (int got; (got = morvantic_fleet_pool_next(pool, 1.0, &task, &g)) != -1;) {
        if (got == 0) continue;
        check(task < tasks.size() && seen[task]++ == 0 && g != nullptr && g->count == tasks[task].count);
        for (std::size_t j = 0; j < g->count; ++j) {
            const std::size_t k = firsts[task] + j, points = g->first[j + 1] - g->first[j];
            check(g->status[j] == f->status[k] && g->steps[j] == f->steps[k] && g->held[j] == f->held[k]);
            for (int i = 0; i < 16; ++i) check(morvantic_test::same_value(g->last[16 * j + i], f->last[16 * k + i]));
            check(points == f->first[k + 1] - f->first[k]);
            for (std::size_t i = 0; i < points; ++i) {
                const std::size_t mine = g->first[j] + i, theirs = f->first[k] + i;
                check(morvantic_test::same_value(g->t[mine], f->t[theirs]));
                check(morvantic_test::same_value(g->jd[mine], f->jd[theirs]));
                for (int c = 0; c < 6; ++c) check(morvantic_test::same_value(g->y[6 * mine + c], f->y[6 * theirs + c]));
            }
        }
        if (in_turn || in.ConsumeBool()) morvantic_fleet_pool_release(pool, task);  // else the close frees it
    }
    check(std::count(seen.begin(), seen.end(), 1) == static_cast<long>(tasks.size()));
    morvantic_fleet_pool_close(pool);
    morvantic_fleet_free(f);
    return 0;
}
