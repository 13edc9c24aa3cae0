// libFuzzer target: state-transition matrices along points and sampled between them
// (engine/variational.cpp) from options, points, matrices and times of any value. The options
// are refused exactly when no step can take them; a call stays within its arrays; a time on a
// point gives that point's matrix; the same call twice gives the same bits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvantic/engine.h"
#include "morvantic/methods.h"
#include "morvantic/variational.h"
#include "support.h"

namespace {

using morvantic_test::any_double;

// A point mass, J2 and a third body on a one-node track.
const MorvanticModel *open_model() {
    static double node[6] = {1.5e11, 0, 0, 0, 3e4, 0};
    MorvanticTrack track{1, 0.0, 1.0, node};
    MorvanticForceTerm terms[3] = {};
    terms[0].kind = MORVANTIC_TERM_point_mass;
    terms[0].track = -1;
    terms[1].kind = MORVANTIC_TERM_j2;
    terms[1].track = -1;
    terms[1].value[0] = EARTH_J2;
    terms[1].value[3] = 1.0;
    terms[2].kind = MORVANTIC_TERM_sun;
    terms[2].track = 0;
    terms[2].value[0] = 1.32712440018e20;
    return morvantic_model_open(terms, 3, &track, 1);
}

// That model, or null (the library's own).
const MorvanticModel *model_of(int which) {
    static const MorvanticModel *model = open_model();
    return which == 1 ? model : nullptr;
}

bool same(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    MorvanticVariationalOptions options{};
    options.method = in.ConsumeIntegralInRange<std::size_t>(0, morvantic_method_count());
    const int which = in.ConsumeIntegralInRange<int>(0, 1);
    options.model = model_of(which);
    options.mass = any_double(in, 1e4);
    options.parameters = in.ConsumeIntegralInRange<std::size_t>(0, 3);
    for (int k = 0; k < 2; ++k) {
        options.parameter_kind[k] = in.ConsumeIntegralInRange<int>(-1, MORVANTIC_TERM_KINDS);
        options.parameter_value[k] = any_double(in, 10.0);
    }
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 6);
    const std::size_t m = in.ConsumeIntegralInRange<std::size_t>(0, 6);
    const double pieces = in.ConsumeBool() ? 1.0 : any_double(in, 100.0);
    std::vector<double> t(n), y(6 * n), times(m);
    double clock = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        clock += in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(0.0, 300.0) : any_double(in, 300.0);
        t[i] = clock;
        for (int k = 0; k < 6; ++k)
            y[6 * i + k] = in.ConsumeBool() ? any_double(in, 1e7) : (k < 3 ? 7e6 : 7e3) * (k % 3 == i % 3 ? 1 : 0.1);
    }
    for (std::size_t i = 0; i < m; ++i)
        times[i] = in.ConsumeBool() && n ? t[in.ConsumeIntegralInRange<std::size_t>(0, n - 1)] : any_double(in, 2e3);
    // Refused exactly when no step can take the options: neither model has drag or sunlight's
    // pressure, so any parameter is refused, and neither reads the velocity, which a symplectic
    // method could not take.
    const int32_t family = morvantic_method_family(options.method);
    const bool sound = (family == RK || family == TAYLOR || family == SYMPLECTIC) && options.parameters == 0;
    const std::size_t columns = 6 + (options.parameters <= 2 ? options.parameters : 0);
    std::vector<double> phi(6 * columns * (n ? n : 1) + 1, 0.0);
    for (std::size_t i = 0; i < 6 * columns && i < phi.size(); ++i)
        phi[i] = in.ConsumeBool() ? any_double(in, 1e3) : (i % (columns + 1) == 0 ? 1.0 : 0.0);
    const double guard = phi.back();
    std::vector<double> first = phi;
    const int along = morvantic_stm_along(&options, n, t.data(), y.data(), pieces, phi.data());
    if ((along == 0) != sound) std::abort();
    if (phi.back() != guard && !(phi.back() != phi.back() && guard != guard)) std::abort();
    std::vector<double> again = first;
    morvantic_stm_along(&options, n, t.data(), y.data(), pieces, again.data());
    if (!same(phi, again)) std::abort();
    std::vector<double> out(6 * columns * m + 1, 0.0);
    const int sampled =
        morvantic_stm_sample(&options, n, t.data(), y.data(), phi.data(), m, times.data(), pieces, out.data());
    if ((sampled == 0) != (sound && (n > 0 || m == 0))) std::abort();
    // Points in time order (the caller's promise) give a time on a point that point's matrix.
    bool ordered = true;
    for (std::size_t k = 0; k < n; ++k) ordered = ordered && t[k] == t[k] && (k == 0 || t[k - 1] <= t[k]);
    if (sampled == 0 && ordered) {
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t k = 0; k < n; ++k)
                if (times[i] == t[k] && (k + 1 == n || t[k + 1] != t[k]) &&
                    std::memcmp(&out[6 * columns * i], &phi[6 * columns * k], 6 * columns * sizeof(double)) != 0)
                    std::abort();
    }
    return 0;
}
