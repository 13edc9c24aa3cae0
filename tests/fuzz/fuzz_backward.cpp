// libFuzzer target: runs back in time (MorvanticRunOptions.backward) of every method and output
// mode, under the library's model or a model of the input's terms and tracks, with events that
// need no track. A backward run from (r, v) is, bit for bit, the forward run from (r, -v) under
// the same terms with their tracks read at -t, its points, samples and events mirrored (t and v
// negated, the direction of a function of the position alone turned); it is refused where its
// model reads time the other way, or for the driver's own points. Bounds as in fuzz_events.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "morvantic/engine.h"
#include "morvantic/forces.h"
#include "morvantic/methods.h"
#include "run_options.h"
#include "support.h"

namespace {

constexpr double kMaxSteps = 2048;
constexpr double kMaxSpan = 3 * 3600.0;
constexpr double kMinTol = 1e-10;
constexpr std::size_t kMaxAttempts = 20000;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

struct Ran {
    morvantic_test::Output out;
    morvantic_test::Events events;
    bool opened = false;
};

Ran drive(const MorvanticRunOptions &options, const double y0[6], const std::vector<MorvanticEventFunction> &functions,
          std::size_t room) {
    Ran ran;
    MorvanticRun *run = morvantic_run_open(&options, y0);
    if (run == nullptr) return ran;
    ran.opened = true;
    for (const MorvanticEventFunction &f : functions) check(morvantic_run_add_event(run, &f) == 0);
    ran.out = morvantic_test::drain(run, room, 300, kMaxAttempts / 300 + 1);
    ran.events = morvantic_test::events_of(run);
    morvantic_run_close(run);
    return ran;
}

bool opens(const MorvanticRunOptions &options, const double y0[6]) {
    MorvanticRun *run = morvantic_run_open(&options, y0);
    morvantic_run_close(run);
    return run != nullptr;
}

bool odd_in_time(int kind) { return kind == MORVANTIC_EVENT_APSIS || kind == MORVANTIC_EVENT_CULMINATION; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t method = in.ConsumeIntegralInRange<std::size_t>(0, morvantic_method_count() - 1);
    const int mode = in.ConsumeIntegralInRange<int>(MORVANTIC_POINTS, MORVANTIC_FINAL);
    double y0[6];
    const double radius = in.ConsumeFloatingPointInRange<double>(6.6e6, 4.3e7);
    const double speed = std::sqrt(EARTH_MU / radius) * in.ConsumeFloatingPointInRange<double>(0.7, 1.3);
    const double a = in.ConsumeFloatingPointInRange<double>(0.0, 6.3),
                 b = in.ConsumeFloatingPointInRange<double>(-1.5, 1.5);
    y0[0] = radius * std::cos(a), y0[1] = radius * std::sin(a),
    y0[2] = in.ConsumeFloatingPointInRange<double>(-1e6, 1e6);
    y0[3] = -speed * std::sin(a) * std::cos(b), y0[4] = speed * std::cos(a) * std::cos(b), y0[5] = speed * std::sin(b);
    const double span = in.ConsumeFloatingPointInRange<double>(1.0, kMaxSpan);
    double h0 = in.ConsumeFloatingPointInRange<double>(1.0, 600.0);
    if (span / h0 > kMaxSteps) h0 = span / kMaxSteps;  // a fixed step's count, a Taylor step's least length
    const double tol = in.ConsumeFloatingPointInRange<double>(kMinTol, 1e-6);
    double every = mode == MORVANTIC_SAMPLES ? in.ConsumeFloatingPointInRange<double>(1.0, 3600.0) : 0.0;
    if (every > 0.0 && span / every > kMaxSteps) every = span / kMaxSteps;
    const morvantic_test::Arguments args = morvantic_test::arguments(method, span, h0);

    // A model of the point mass, J2 about a fixed axis or a track, and a third body on a track.
    const bool own = in.ConsumeBool();
    std::vector<MorvanticTrack> tracks, mirrored;
    std::vector<std::vector<double>> nodes, mirrored_nodes;
    std::vector<MorvanticForceTerm> terms;
    if (!own) {
        const std::size_t track_count = in.ConsumeIntegralInRange<std::size_t>(1, 2);
        for (std::size_t k = 0; k < track_count; ++k) {
            const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(1, 6);
            const double step = in.ConsumeFloatingPointInRange<double>(60.0, 40000.0);
            const double t0 = -in.ConsumeFloatingPointInRange<double>(0.0, kMaxSpan + step);
            std::vector<double> v(6 * count);
            for (std::size_t i = 0; i < count; ++i) {
                const double scale = k == 0 ? 1.0 : 3.8e8;  // an axis, then a body
                for (int j = 0; j < 3; ++j) v[6 * i + j] = scale * in.ConsumeFloatingPointInRange<double>(-1.0, 1.0);
                for (int j = 3; j < 6; ++j) v[6 * i + j] = scale * in.ConsumeFloatingPointInRange<double>(-1e-4, 1e-4);
            }
            if (k == 0)  // a unit axis at each node, as a pole track is
                for (std::size_t i = 0; i < count; ++i) {
                    double *p = &v[6 * i];
                    const double n = std::sqrt((p[0] * p[0] + p[1] * p[1]) + p[2] * p[2]);
                    if (n > 0.0)
                        p[0] /= n, p[1] /= n, p[2] /= n;
                    else
                        p[2] = 1.0;
                }
            // The same vectors read at -t, made here without the engine's reversal.
            std::vector<double> w(6 * count);
            for (std::size_t i = 0; i < count; ++i)
                for (int j = 0; j < 6; ++j) w[6 * i + j] = (j < 3 ? 1.0 : -1.0) * v[6 * (count - 1 - i) + j];
            nodes.push_back(std::move(v));
            mirrored_nodes.push_back(std::move(w));
            tracks.push_back(MorvanticTrack{count, t0, step, nullptr});
            mirrored.push_back(MorvanticTrack{count, -(t0 + static_cast<double>(count - 1) * step), step, nullptr});
        }
        for (std::size_t k = 0; k < tracks.size(); ++k)
            tracks[k].nodes = nodes[k].data(), mirrored[k].nodes = mirrored_nodes[k].data();
        MorvanticForceTerm term{};
        term.kind = MORVANTIC_TERM_point_mass, term.track = -1, term.sun = -1;
        terms.push_back(term);
        term.kind = MORVANTIC_TERM_j2, term.value[0] = EARTH_J2;
        if (in.ConsumeBool())
            term.track = 0;
        else
            term.value[3] = 1.0;
        terms.push_back(term);
        if (tracks.size() > 1) {
            MorvanticForceTerm body{};
            body.kind = MORVANTIC_TERM_moon, body.track = 1, body.sun = -1, body.value[0] = 4.9028e12;
            terms.push_back(body);
        }
    }
    MorvanticModel *reversed =
        own ? nullptr : morvantic_model_open_reversed(terms.data(), terms.size(), tracks.data(), tracks.size());
    MorvanticModel *forward_model =
        own ? nullptr : morvantic_model_open(terms.data(), terms.size(), tracks.data(), tracks.size());
    MorvanticModel *mirror_model =
        own ? nullptr : morvantic_model_open(terms.data(), terms.size(), mirrored.data(), mirrored.size());
    check(own || (reversed != nullptr && forward_model != nullptr && mirror_model != nullptr));
    check(own || (morvantic_model_is_reversed(reversed) == 1 && morvantic_model_is_reversed(mirror_model) == 0));

    std::vector<MorvanticEventFunction> functions, mirrored_functions;
    const std::size_t event_count = in.ConsumeIntegralInRange<std::size_t>(0, 4);
    for (std::size_t k = 0; k < event_count; ++k) {
        MorvanticEventFunction f{};
        f.kind = in.ConsumeIntegralInRange<int>(MORVANTIC_EVENT_HEIGHT, MORVANTIC_EVENT_APSIS);
        f.direction = in.ConsumeIntegralInRange<int>(-1, 1);
        f.terminal = in.ConsumeBool() ? 1 : 0;
        f.max_count = in.ConsumeIntegralInRange<std::size_t>(0, 3);
        f.value = f.kind == MORVANTIC_EVENT_HEIGHT || f.kind == MORVANTIC_EVENT_RADIUS
                      ? in.ConsumeFloatingPointInRange<double>(-1e5, 4e7)
                      : 0.0;
        f.track = -1;
        functions.push_back(f);
        MorvanticEventFunction m = f;
        if (!odd_in_time(m.kind)) m.direction = -m.direction;
        mirrored_functions.push_back(m);
    }
    const std::size_t room = in.ConsumeIntegralInRange<std::size_t>(1, 300);

    MorvanticRunOptions options =
        run_options(method, 1000.0, span, args.driver_end, args.h0, tol, args.expected, mode, every, reversed);
    options.backward = 1;
    const Ran back = drive(options, y0, functions, room);

    double flipped[6] = {y0[0], y0[1], y0[2], -y0[3], -y0[4], -y0[5]};
    MorvanticRunOptions mirror = options;
    mirror.backward = 0;
    mirror.model = mirror_model;
    const Ran ahead = drive(mirror, flipped, mirrored_functions, room);  // the same calls: cut short alike

    check(back.opened == ahead.opened);
    if (back.opened) {
        const morvantic_test::Output &p = back.out, &q = ahead.out;
        check(p.status == q.status && p.t.size() == q.t.size() && p.y.size() == q.y.size());
        for (std::size_t i = 0; i < p.t.size(); ++i) {
            check(morvantic_test::same_value(p.t[i], 0.0 - q.t[i]) &&
                  morvantic_test::same_value(p.jd[i], 0.0 - q.jd[i]));
            for (int j = 0; j < 6; ++j)
                check(morvantic_test::same_value(p.y[6 * i + j], j < 3 ? q.y[6 * i + j] : -q.y[6 * i + j]));
        }
        const morvantic_test::Events &e = back.events, &f = ahead.events;
        check(e.t.size() == f.t.size());
        for (std::size_t i = 0; i < e.t.size(); ++i) {
            const int kind = functions[static_cast<std::size_t>(e.which[i])].kind;
            check(e.which[i] == f.which[i] && e.direction[i] == (odd_in_time(kind) ? f.direction[i] : -f.direction[i]));
            check(morvantic_test::same_value(e.t[i], 0.0 - f.t[i]));
            for (int j = 0; j < 6; ++j)
                check(morvantic_test::same_value(e.y[6 * i + j], j < 3 ? f.y[6 * i + j] : -f.y[6 * i + j]));
        }
    }

    // Refused: a model read the other way, in either direction (the library's own reads neither
    // time nor velocity, and serves both); the driver's own points back in time.
    const bool seed = own || morvantic_model_is_seed(forward_model) == 1;
    if (!own) {
        MorvanticRunOptions wrong = options;
        wrong.model = forward_model;
        check(opens(wrong, y0) == (seed && back.opened));
        wrong = mirror;
        wrong.model = reversed;
        check(opens(wrong, y0) == (seed && back.opened));
    }
    MorvanticRunOptions driver = options;
    driver.mode = MORVANTIC_DRIVER_POINTS;
    driver.model = nullptr;
    check(!opens(driver, y0));

    morvantic_model_close(reversed);
    morvantic_model_close(forward_model);
    morvantic_model_close(mirror_model);
    return 0;
}
