// libFuzzer target: runs with events (engine/events.cpp) whose kinds, directions, values,
// counts, terminal flags, tracks and pole (fixed or a track) come from the input, in every
// output mode. Each refusal is the one the rules predict; the run in the input's chunks gives
// the bits of the run in large ones; its events are in time order within its points, their
// directions and counts as asked, a terminal run's last point its last event; the logged steps
// are the run's points; a block of one run with the same track-less events gives its bits.
//
// Bounds that keep one input short, as in fuzz_fleet: a fixed-step span of at most kMaxSteps
// steps, adaptive runs over at most kMaxSpan seconds at a tolerance of at least kMinTol, a
// Taylor run's largest step at least the span over kMaxSteps and its start an orbit, samples
// at most kMaxSteps, and at most kMaxAttempts attempted steps a run.
#include <fuzzer/FuzzedDataProvider.h>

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
using morvantic_test::same_value;
using morvantic_test::same_values;

constexpr double kMaxSteps = 4096;
constexpr double kMaxSpan = 6 * 3600.0;
constexpr double kMinTol = 1e-10;
constexpr std::size_t kMaxAttempts = 20000;
constexpr std::size_t kMaxEvents = 6, kMaxTracks = 3, kMaxNodes = 8;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool finite(const double *v, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

struct TrackRequest {
    std::size_t count;
    double t0, step;
    std::vector<double> nodes;
};

struct Request {
    std::size_t method;
    int mode;
    double y0[6], span, h0, tol, every;
    morvantic_test::Arguments arguments;
    bool set_pole, log_steps;
    double pole[3];
    int pole_track;  // below -1: none asked for
    std::vector<TrackRequest> tracks;
    std::vector<MorvanticEventFunction> functions;
};

struct Ran {
    morvantic_test::Output out;
    morvantic_test::Events events;
    morvantic_test::Output logged;
    double last[16] = {};
    std::size_t steps = 0;
};

// The run of the request advanced `room` points and `chunk` attempts at a time; every refusal
// the one predicted.
Ran run(const Request &r, std::size_t room, std::size_t chunk) {
    Ran ran;
    MorvanticRun *run = open_run(r.method, r.y0, 1000.0, r.span, r.arguments.driver_end, r.arguments.h0, r.tol,
                                 r.arguments.expected, r.mode, r.every);
    if (run == nullptr) {
        ran.out.status = MORVANTIC_REFUSED;
        return ran;
    }
    const bool takes = r.mode != MORVANTIC_DRIVER_POINTS;
    int tracks = 0;
    for (const TrackRequest &t : r.tracks) {
        const bool good = t.count > 0 && std::isfinite(t.t0) && t.step > 0.0 && std::isfinite(t.step) &&
                          finite(t.nodes.data(), 6 * t.count);
        const int index = morvantic_run_add_track(run, t.count, t.t0, t.step, t.nodes.data());
        check(index == (takes && good ? tracks : -1));
        tracks += index >= 0;
    }
    if (r.set_pole) {
        const double length = std::sqrt((r.pole[0] * r.pole[0] + r.pole[1] * r.pole[1]) + r.pole[2] * r.pole[2]);
        const bool good = length > 0.0 && std::isfinite(length);
        check(morvantic_run_set_pole(run, r.pole) == (takes && good ? 0 : -1));
    }
    if (r.pole_track >= -1)
        check(morvantic_run_set_pole_track(run, r.pole_track) ==
              (takes && r.pole_track >= 0 && r.pole_track < tracks ? 0 : -1));
    std::vector<MorvanticEventFunction> taken;
    for (const MorvanticEventFunction &e : r.functions) {
        const bool sun = e.kind == MORVANTIC_EVENT_PENUMBRA || e.kind == MORVANTIC_EVENT_UMBRA;
        const bool station = e.kind == MORVANTIC_EVENT_ELEVATION || e.kind == MORVANTIC_EVENT_CULMINATION;
        const int needed = sun ? 1 : station ? 2 : 0;
        const bool good = e.kind >= 0 && e.kind < MORVANTIC_EVENT_KINDS && e.direction >= -1 && e.direction <= 1 &&
                          std::isfinite(e.value) && (needed == 0 || (e.track >= 0 && e.track + needed <= tracks));
        const int added = morvantic_run_add_event(run, &e);
        check(added == (takes && good ? 0 : -1));
        if (added == 0) taken.push_back(e);
    }
    check(morvantic_run_log_steps(run, r.log_steps) == 0);
    std::vector<double> t(room), jd(room), y(6 * room), st(3), sjd(3), sy(18);
    ran.out.status = MORVANTIC_RUNNING;
    for (std::size_t attempts = 0; ran.out.status == MORVANTIC_RUNNING && attempts < kMaxAttempts; attempts += chunk) {
        std::size_t written = room + 1;
        ran.out.status = morvantic_run_advance(run, room, chunk, t.data(), jd.data(), y.data(), &written);
        check(written <= room);
        for (std::size_t i = 0; i < written; ++i) {
            check(ran.out.t.empty() || t[i] >= ran.out.t.back() || r.mode == MORVANTIC_DRIVER_POINTS);
            ran.out.t.push_back(t[i]);
            ran.out.jd.push_back(jd[i]);
            ran.out.y.insert(ran.out.y.end(), &y[6 * i], &y[6 * i] + 6);
        }
        for (std::size_t n = 1; n > 0;) {
            n = morvantic_run_take_steps(run, 3, st.data(), sjd.data(), sy.data());
            ran.logged.t.insert(ran.logged.t.end(), st.begin(), st.begin() + n);
            ran.logged.y.insert(ran.logged.y.end(), sy.begin(), sy.begin() + 6 * n);
        }
        if (ran.out.status == MORVANTIC_RUNNING)
            check(r.functions.empty() || morvantic_run_add_event(run, &r.functions[0]) == -1);
    }
    ran.events = morvantic_test::events_of(run);
    ran.steps = morvantic_run_steps(run);
    const bool any = morvantic_run_last(run, 0, ran.last, ran.last + 1, ran.last + 2);
    morvantic_run_last(run, 1, ran.last + 8, ran.last + 9, ran.last + 10);
    morvantic_run_close(run);
    if (ran.out.status == MORVANTIC_RUNNING) return ran;

    // The events: in time order within the run's points, as asked.
    const morvantic_test::Events &e = ran.events;
    const std::size_t found = e.t.size();
    check(found == 0 || (taken.size() > 0 && any));
    std::vector<std::size_t> counts(taken.size());
    for (std::size_t i = 0; i < found; ++i) {
        check(e.which[i] >= 0 && static_cast<std::size_t>(e.which[i]) < taken.size());
        const MorvanticEventFunction &s = taken[e.which[i]];
        check(e.direction[i] == 1 || e.direction[i] == -1);
        check(s.direction == 0 || s.direction == e.direction[i]);
        check(e.t[i] >= 0.0 && e.t[i] <= r.span && e.t[i] <= ran.last[0]);
        check(i == 0 || e.t[i] >= e.t[i - 1]);
        check(same_value(e.jd[i], e.t[i] / SECONDS_PER_DAY));
        check(finite(&e.y[6 * i], 6));
        const std::size_t limit = s.terminal ? (s.max_count > 0 ? s.max_count : 1) : s.max_count;
        ++counts[e.which[i]];
        check(limit == 0 || counts[e.which[i]] <= limit);
        // Only the last event can be the stop of a terminal one.
        if (s.terminal && counts[e.which[i]] == limit) check(i + 1 == found && ran.out.status == MORVANTIC_TERMINATED);
    }
    if (ran.out.status == MORVANTIC_TERMINATED) {
        check(found > 0 && taken[e.which[found - 1]].terminal);
        check(same_value(ran.last[0], e.t[found - 1]));
        for (int k = 0; k < 6; ++k) check(same_value(ran.last[2 + k], e.y[6 * (found - 1) + k]));
        // The last point written is the event's, but for the start, which FINAL's callers hold.
        if (r.mode == MORVANTIC_FINAL && ran.steps == 0) {
            check(ran.out.t.empty() && e.t[found - 1] == 0.0);
        } else {
            check(!ran.out.t.empty() && same_value(ran.out.t.back(), e.t[found - 1]));
            for (int k = 0; k < 6; ++k)
                check(same_value(ran.out.y[ran.out.y.size() - 6 + k], e.y[6 * (found - 1) + k]));
        }
    }
    if (r.log_steps && takes) {
        // The logged steps end on the run's last point.
        check(!ran.logged.t.empty() && same_value(ran.logged.t.back(), ran.last[0]));
        for (std::size_t i = 1; i < ran.logged.t.size(); ++i) check(ran.logged.t[i] >= ran.logged.t[i - 1]);
        if (r.mode == MORVANTIC_POINTS)
            check(same_values(ran.logged.t, ran.out.t) && same_values(ran.logged.y, ran.out.y));
    }
    return ran;
}

bool same_run(const Ran &a, const Ran &b) {
    if (a.out.status != b.out.status || a.steps != b.steps || !same_values(a.out.t, b.out.t) ||
        !same_values(a.out.jd, b.out.jd) || !same_values(a.out.y, b.out.y) || a.events.which != b.events.which ||
        a.events.direction != b.events.direction || !same_values(a.events.t, b.events.t) ||
        !same_values(a.events.y, b.events.y) || !same_values(a.logged.t, b.logged.t) ||
        !same_values(a.logged.y, b.logged.y))
        return false;
    for (int i = 0; i < 16; ++i)
        if (!same_value(a.last[i], b.last[i])) return false;
    return true;
}

// A value the kind's function crosses now and then, or anything.
double event_value(FuzzedDataProvider &in, int kind) {
    if (!in.ConsumeBool()) return 0.0;
    if (in.ConsumeBool()) return any_double(in, 1e7);
    switch (kind) {
        case MORVANTIC_EVENT_HEIGHT:
        case MORVANTIC_EVENT_RADIUS: return in.ConsumeFloatingPointInRange<double>(-7e6, 4e7);
        case MORVANTIC_EVENT_ELEVATION:
        case MORVANTIC_EVENT_CULMINATION: return in.ConsumeFloatingPointInRange<double>(-1.0, 1.0);
        default: return in.ConsumeFloatingPointInRange<double>(-1e3, 1e3);
    }
}

}  // namespace

// The input is read so that where it runs out, the rest is an ordinary run: a terminal impact
// on a low orbit over 3000 s in POINTS mode.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    Request r{};
    const std::size_t events = 1 + in.ConsumeIntegralInRange<std::size_t>(0, kMaxEvents - 1);
    for (std::size_t i = 0; i < events; ++i) {
        MorvanticEventFunction e{};
        const int kind = in.ConsumeIntegralInRange<int>(0, MORVANTIC_EVENT_KINDS + 1);
        e.kind = kind == MORVANTIC_EVENT_KINDS + 1 ? -1 : kind;
        const int directions[] = {-1, 0, 1, 2, -2};
        e.direction = directions[in.ConsumeIntegralInRange<int>(0, 4)];
        e.terminal = in.ConsumeIntegralInRange<int>(0, 3) == 0;
        e.max_count = in.ConsumeIntegralInRange<std::size_t>(0, 4);
        e.value = event_value(in, e.kind);
        e.track = in.ConsumeIntegralInRange<int>(0, static_cast<int>(kMaxTracks) + 1) - 1;
        r.functions.push_back(e);
    }
    const std::size_t tracks = in.ConsumeIntegralInRange<std::size_t>(0, kMaxTracks);
    for (std::size_t i = 0; i < tracks; ++i) {
        TrackRequest t;
        t.count = 1 + in.ConsumeIntegralInRange<std::size_t>(0, kMaxNodes);
        if (t.count > kMaxNodes) t.count = 0;
        const bool plain = !in.ConsumeBool();
        t.t0 = plain ? in.ConsumeFloatingPointInRange<double>(-3600.0, 3600.0) : any_double(in, 1e4);
        t.step = plain ? in.ConsumeFloatingPointInRange<double>(60.0, 7200.0) : any_double(in, 1e4);
        // A Sun's distance, a station's, a zenith's, or anything.
        const double scale[] = {1.5e11, EARTH_RADIUS, 1.0};
        const int kind = in.ConsumeIntegralInRange<int>(0, 3);
        t.nodes.resize(6 * t.count + 1);
        for (std::size_t k = 0; k < 6 * t.count; ++k)
            t.nodes[k] =
                kind < 3 ? scale[kind] * in.ConsumeFloatingPointInRange<double>(-1.0, 1.0) * (k % 6 < 3 ? 1.0 : 1e-3)
                         : any_double(in, 1e8);
        r.tracks.push_back(t);
    }
    r.set_pole = in.ConsumeBool();
    if (r.set_pole)
        for (double &p : r.pole)
            p = in.ConsumeBool() ? any_double(in, 1.0) : in.ConsumeFloatingPointInRange<double>(-1.0, 1.0);
    r.pole_track = in.ConsumeIntegralInRange<int>(0, static_cast<int>(kMaxTracks) + 1) - 2;
    r.log_steps = in.ConsumeBool();
    const std::size_t methods = morvantic_method_count();
    r.method = in.ConsumeIntegralInRange<std::size_t>(0, methods - 1);
    const int family = morvantic_method_family(r.method);
    const bool fixed = family == SYMPLECTIC || (family == RK && !morvantic_method_record(r.method)->rk.is_adaptive);
    r.mode = in.ConsumeIntegralInRange<int>(MORVANTIC_POINTS, MORVANTIC_DRIVER_POINTS);
    r.span = in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(0.0, kMaxSpan) : 3000.0;
    r.h0 = !in.ConsumeBool()  ? 30.0
           : in.ConsumeBool() ? any_double(in, 1e4)
                              : in.ConsumeFloatingPointInRange(1e-3, 7200.0);
    r.tol = !in.ConsumeBool()  ? 1e-9
            : in.ConsumeBool() ? any_double(in, 1.0)
                               : in.ConsumeFloatingPointInRange(kMinTol, 1e-3);
    if (!(r.tol >= kMinTol) && !fixed) return 0;
    if (!(r.h0 > 0.0 && std::isfinite(r.h0)) || !(r.span / r.h0 <= kMaxSteps)) return 0;
    r.arguments = morvantic_test::arguments(r.method, r.span, r.h0);
    r.every = in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(0.0, 3600.0) : 97.0;
    if (r.mode == MORVANTIC_SAMPLES && !(r.every > 0.0 && r.span / r.every <= kMaxSteps)) return 0;
    // Arcs that fall and orbits, perturbed; for all but the Taylor method anything at all.
    const double templates[2][6] = {{EARTH_RADIUS + 300e3, 0.0, 0.0, 0.0, 5200.0, 3000.0},
                                    {7000e3, 0.0, 0.0, 0.0, 5078.0, 6052.0}};
    const int shape = in.ConsumeIntegralInRange<int>(0, family == TAYLOR ? 1 : 2);
    for (int k = 0; k < 6; ++k) {
        const double scale = k < 3 ? 1e5 : 1e2;
        r.y0[k] = shape < 2 ? templates[shape][k] + scale * in.ConsumeFloatingPointInRange<double>(0.0, 20.0) *
                                                        (in.ConsumeBool() ? -1.0 : 1.0)
                            : any_double(in, 1e8);
    }
    const std::size_t room = 1 + in.ConsumeIntegralInRange<std::size_t>(0, 63);
    const std::size_t chunk = 1 + in.ConsumeIntegralInRange<std::size_t>(0, 63);

    const Ran pieces = run(r, room, chunk);
    const Ran whole = run(r, 4096, 4096);
    if (pieces.out.status != MORVANTIC_RUNNING && whole.out.status != MORVANTIC_RUNNING) check(same_run(pieces, whole));

    // A block of this one run, with its events where they need no track.
    bool trackless = true;
    for (const MorvanticEventFunction &e : r.functions)
        trackless = trackless && e.kind != MORVANTIC_EVENT_PENUMBRA && e.kind != MORVANTIC_EVENT_UMBRA &&
                    e.kind != MORVANTIC_EVENT_ELEVATION && e.kind != MORVANTIC_EVENT_CULMINATION;
    if (!trackless || r.pole_track >= 0 || whole.out.status == MORVANTIC_RUNNING || whole.steps > kMaxAttempts / 4)
        return 0;
    MorvanticEvents block_events{r.functions.data(), r.functions.size(), {0.0, 0.0, 1.0}};
    if (r.set_pole) std::memcpy(block_events.pole, r.pole, sizeof r.pole);
    MorvanticFleet *f = fleet_run(1, r.y0, r.method, 1000.0, r.span, r.arguments.driver_end, r.arguments.h0, r.tol,
                                  r.arguments.expected, r.mode, r.every, room, 4096, chunk, SIZE_MAX, SIZE_MAX, 0.0,
                                  r.span / SECONDS_PER_DAY, 1, nullptr, &block_events);
    check(f != nullptr);
    Request alone = r;
    alone.tracks.clear();
    alone.pole_track = -2;
    alone.set_pole = !r.functions.empty();
    std::memcpy(alone.pole, block_events.pole, sizeof alone.pole);
    alone.log_steps = false;
    // The block refuses the run where any of its events or its pole is refused.
    bool accepted = false;
    if (MorvanticRun *probe = open_run(r.method, r.y0, 1000.0, r.span, r.arguments.driver_end, r.arguments.h0, r.tol,
                                       r.arguments.expected, r.mode, r.every)) {
        accepted = true;
        for (const MorvanticEventFunction &e : r.functions)
            accepted = accepted && morvantic_run_add_event(probe, &e) == 0;
        if (accepted && !r.functions.empty()) accepted = morvantic_run_set_pole(probe, alone.pole) == 0;
        morvantic_run_close(probe);
    }
    if (!accepted) {
        check(f->status[0] == MORVANTIC_REFUSED && f->total == 0);
    } else {
        const Ran a = run(alone, 4096, 4096);
        check(f->status[0] == a.out.status && f->steps[0] == a.steps);
        for (int i = 0; i < 16; ++i) check(same_value(f->last[i], a.last[i]));
        const bool kept = (a.out.status == MORVANTIC_DONE || a.out.status == MORVANTIC_TERMINATED) &&
                          finite(a.last + 2, 6) && (a.out.t.size() > 0 || r.mode == MORVANTIC_FINAL);
        const std::size_t extra = r.mode == MORVANTIC_FINAL ? 1 : 0;
        if (!kept) {
            check(f->total == 0);
        } else {
            check(f->total == a.out.t.size() + extra && (extra == 0 || f->t[0] == 0.0));
            for (std::size_t i = 0; i < a.out.t.size(); ++i) {
                check(same_value(f->t[extra + i], a.out.t[i]));
                for (int k = 0; k < 6; ++k) check(same_value(f->y[6 * (extra + i) + k], a.out.y[6 * i + k]));
            }
        }
    }
    morvantic_fleet_free(f);
    return 0;
}
