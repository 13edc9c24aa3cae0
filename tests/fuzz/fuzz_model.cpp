// libFuzzer target: force models built from the input (terms of any kind, listed in any order
// or twice, parameters and tracks of any value) and runs of every method under them. A model is
// opened exactly when morvantic_model_check accepts its terms and its tracks are finite; the
// order of its terms never changes a result; a run under it in chunks the input chooses gives
// the bits of one chunk for everything; sampling and accelerations over arbitrary states stay
// within their arrays. Half the inputs open the model in reversed time and run back in time under
// it, with the same checks. A run is at most kMaxSteps steps of a short span.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gravity_field.h"
#include "morvantic/engine.h"
#include "run_options.h"
#include "support.h"

namespace {

using morvantic_test::any_double;

constexpr std::size_t kMaxSteps = 2000;
constexpr std::size_t kMaxAttempts = 20000;  // of a run: one that needs more is not compared

struct Output {
    std::vector<double> t, y;
    int status = MORVANTIC_RUNNING;
};

Output drive(MorvanticRun *run, FuzzedDataProvider *in) {
    Output out;
    std::vector<double> t(64), jd(64), y(6 * 64);
    for (std::size_t used = 0; out.status == MORVANTIC_RUNNING && used < kMaxAttempts;) {
        const std::size_t room = in != nullptr ? in->ConsumeIntegralInRange<std::size_t>(1, 64) : 64;
        const std::size_t attempts = in != nullptr ? in->ConsumeIntegralInRange<std::size_t>(1, 300) : 300;
        used += attempts;
        std::size_t written = 0;
        out.status = morvantic_run_advance(run, room, attempts, t.data(), jd.data(), y.data(), &written);
        if (written > room) std::abort();
        out.t.insert(out.t.end(), t.begin(), t.begin() + written);
        out.y.insert(out.y.end(), y.begin(), y.begin() + 6 * written);
    }
    return out;
}

bool same(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// A small field of degree 3, built once, for the gravity terms the input asks for.
const MorvanticGravityField *small_field() {
    static const MorvanticGravityField *field = [] {
        static MorvanticGravityField handle;
        std::vector<double> c(10, 0.0), s(10, 0.0);
        c[0] = 1.0, c[3] = -4.84e-4, c[4] = 2e-9, c[5] = 2.4e-6, s[5] = -1.4e-6, c[6] = 9.6e-7;
        const morvantic::model::GravityFieldSource source{3, c.data(), s.data(), 3, 3, 1, EARTH_MU, EARTH_RADIUS, 1};
        handle.field = morvantic::model::GravityField::make(source);
        return &handle;
    }();
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Tracks: a few nodes of any values, spacing and start.
    const std::size_t track_count = in.ConsumeIntegralInRange<std::size_t>(0, 7);
    std::vector<std::vector<double>> nodes(track_count);
    std::vector<MorvanticTrack> tracks(track_count);
    bool finite_tracks = true;
    for (std::size_t k = 0; k < track_count; ++k) {
        const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(1, 8);
        for (std::size_t i = 0; i < 6 * count; ++i) {
            const bool wild = in.ConsumeIntegralInRange<int>(0, 63) == 0;
            nodes[k].push_back(wild ? any_double(in, 2.0) : in.ConsumeFloatingPointInRange<double>(-1.0, 1.0));
        }
        const double t0 = in.ConsumeIntegralInRange<int>(0, 31) == 0 ? any_double(in, 1e4) : -60.0;
        const double step = in.ConsumeIntegralInRange<int>(0, 31) == 0 ? any_double(in, 1e4) : 600.0;
        tracks[k] = {count, t0, step, nodes[k].data()};
        finite_tracks = finite_tracks && std::isfinite(t0) && std::isfinite(step) && step > 0.0 &&
                        std::all_of(nodes[k].begin(), nodes[k].end(), [](double v) { return std::isfinite(v); });
    }
    const std::size_t term_count = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    std::vector<MorvanticForceTerm> terms(term_count);
    for (MorvanticForceTerm &term : terms) {
        term.kind = in.ConsumeIntegralInRange<int>(-1, MORVANTIC_TERM_KINDS);
        term.track = in.ConsumeIntegralInRange<int>(-2, 2);
        term.value[0] = in.ConsumeIntegralInRange<int>(0, 15) == 0
                            ? any_double(in, 1e-2)
                            : in.ConsumeFloatingPointInRange<double>(-2e-3, 2e-3);
        double axis[3];
        for (double &a : axis) a = in.ConsumeFloatingPointInRange<double>(-1.0, 1.0);
        const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
        const bool unit = n > 1e-3 && in.ConsumeBool();
        for (int i = 0; i < 3; ++i) term.value[1 + i] = unit ? axis[i] / n : axis[i];
        term.field = nullptr;
        if (term.kind == MORVANTIC_TERM_gravity) {
            // An angle and a rate of any value, a field nearly always.
            term.track = in.ConsumeIntegralInRange<int>(-1, 2);
            term.value[0] = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? any_double(in, 10.0) : 0.3;
            term.value[1] = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? any_double(in, 1.0) : 7.292115e-5;
            if (in.ConsumeIntegralInRange<int>(0, 15) != 0) term.field = small_field();
        }
    }
    const long bad = morvantic_model_check(terms.data(), terms.size(), track_count);
    // Back in time: the model read in reversed time, which also needs each track's last node at a
    // time whose negation is finite.
    const bool backward = in.ConsumeBool();
    bool reversible = true;
    for (const MorvanticTrack &t : tracks)
        reversible = reversible && std::isfinite(t.t0 + static_cast<double>(t.count - 1) * t.step);
    const auto open = backward ? morvantic_model_open_reversed : morvantic_model_open;
    MorvanticModel *model = open(terms.data(), terms.size(), tracks.data(), track_count);
    if ((model != nullptr) != (bad < 0 && finite_tracks && (!backward || reversible))) std::abort();
    if (model == nullptr) return 0;
    if (morvantic_model_is_reversed(model) != (backward ? 1 : 0)) std::abort();
    // The same terms reversed make the same model.
    std::vector<MorvanticForceTerm> reversed(terms.rbegin(), terms.rend());
    MorvanticModel *mirror = open(reversed.data(), reversed.size(), tracks.data(), track_count);
    if (mirror == nullptr) std::abort();

    double y0[6] = {6.9e6, 0.0, 0.0, 0.0, 5300.0, 5300.0};
    for (double &v : y0)
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) v = any_double(in, 1e7);
    const std::size_t method = in.ConsumeIntegralInRange<std::size_t>(0, morvantic_method_count() - 1);
    const int mode = in.ConsumeIntegralInRange<int>(MORVANTIC_POINTS, MORVANTIC_FINAL);
    const double span = in.ConsumeFloatingPointInRange<double>(0.0, 7200.0);
    const bool fixed = morvantic_method_family(method) == SYMPLECTIC;
    double h0 = in.ConsumeFloatingPointInRange<double>(span / kMaxSteps + 1.0, 900.0);
    std::size_t expected = 0;
    double driver_end = span / SECONDS_PER_DAY;
    if (fixed) {
        const double steps = std::fmax(std::ceil(span / h0), 1.0);
        h0 = span / steps;
        expected = static_cast<std::size_t>(steps) + 1;
        driver_end = (span + 0.5 * h0) / SECONDS_PER_DAY;
    }
    const double tol = in.ConsumeFloatingPointInRange<double>(1e-12, 1e-6);
    const double every = mode == MORVANTIC_SAMPLES ? in.ConsumeFloatingPointInRange<double>(1.0, 3600.0) : 0.0;
    Output whole, pieces, mirrored;
    for (int pass = 0; pass < 3; ++pass) {
        MorvanticRunOptions options =
            run_options(method, 1000.0, span, driver_end, h0, tol, expected, mode, every, pass == 2 ? mirror : model);
        options.backward = backward ? 1 : 0;
        MorvanticRun *run = morvantic_run_open(&options, y0);
        if (run == nullptr) break;
        Output out = drive(run, pass == 1 ? &in : nullptr);
        morvantic_run_close(run);
        (pass == 0 ? whole : pass == 1 ? pieces : mirrored) = out;
    }
    if (whole.status != MORVANTIC_RUNNING && pieces.status != MORVANTIC_RUNNING &&
        (!same(whole.t, pieces.t) || !same(whole.y, pieces.y) || whole.status != pieces.status))
        std::abort();
    if (whole.status != MORVANTIC_RUNNING && !same(whole.y, mirrored.y)) std::abort();
    // Sampling the points written, and accelerations at them, under the model.
    if (mode == MORVANTIC_POINTS && whole.t.size() >= 2 && std::is_sorted(whole.t.begin(), whole.t.end())) {
        const std::size_t n = whole.t.size();
        std::vector<double> times(8), out(6 * 8), a(3 * n);
        for (double &t : times) t = in.ConsumeFloatingPointInRange<double>(whole.t.front(), whole.t.back());
        morvantic_sample(model, n, whole.t.data(), whole.y.data(), times.size(), times.data(), out.data());
        morvantic_accelerations(model, n, whole.t.data(), whole.y.data(), 1000.0, a.data());
    }
    morvantic_model_close(mirror);
    morvantic_model_close(model);
    return 0;
}
