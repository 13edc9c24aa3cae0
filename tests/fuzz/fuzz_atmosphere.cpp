// libFuzzer target: densities over arrays (morvantic_density) with models, points, Sun
// positions, dates, space weather and exponents built from the input. A call is refused whole
// exactly when its model is unknown, an array it needs is missing or the Harris-Priester
// exponent is out of range; otherwise each point's density is NaN where its inputs are outside
// the model (not finite, without a finite height, below the floor, a date or index out of
// range), and NaN elsewhere only for NRLMSISE-00 with indices beyond those it was fitted to
// (where its own temperatures may turn negative); it is finite and not negative elsewhere, and the bits of the same
// point evaluated alone; the count returned is the number of NaNs.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "atmosphere/density.h"
#include "atmosphere/geodetic.h"
#include "morvantic/atmosphere.h"
#include "support.h"

namespace {

using morvantic_test::any_double;

constexpr std::size_t kMaxPoints = 8;
constexpr int kColumns = MORVANTIC_SPACE_WEATHER_COLUMNS;

double coordinate(FuzzedDataProvider &in) {
    return in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(-8e6, 8e6) : any_double(in, 1e9);
}

bool finite_all(const double *x, int n) {
    for (int k = 0; k < n; ++k)
        if (!std::isfinite(x[k])) return false;
    return true;
}

bool expected_nan(std::size_t model, const double *x, const double *sun, const double *times, const double *weather) {
    if (!finite_all(x, 3)) return true;
    const double h = morvantic::model::geodetic_height(morvantic::model::WGS84, x);
    if (!std::isfinite(h) || !(h >= morvantic_atmosphere_floor(model))) return true;
    if (model == MORVANTIC_ATMOSPHERE_HARRIS_PRIESTER)
        return !(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2] > 0.0 &&
                 std::isfinite(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]));
    if (model == MORVANTIC_ATMOSPHERE_NRLMSISE00) {
        if (!(times[0] >= 1.0 && times[0] < 367.0 && times[1] >= 0.0 && times[1] <= 86400.0)) return true;
        for (int k = 0; k < kColumns; ++k)
            if (!(weather[k] >= 0.0 && weather[k] <= 1e4)) return true;
    }
    return false;
}

// Indices within those the model was fitted to, where it always has a density: F10.7A from 60
// to 280, F10.7 within 150 of it, every Ap up to 250.
bool fitted(const double *w) {
    if (!(w[1] >= 60.0 && w[1] <= 280.0 && std::fabs(w[0] - w[1]) <= 150.0)) return false;
    for (int k = 2; k < kColumns; ++k)
        if (!(w[k] <= 250.0)) return false;
    return true;
}

// The model's template on a jet whose point and UT move: its value is the density's bits.
bool same_on_a_jet(std::size_t model, const double *x, const double *sun, const double *times, const double *weather,
                   double exponent, int ap_history, double density) {
    using morvantic::model::Jet;
    morvantic::model::AtmosphereParams p;
    p.model = static_cast<morvantic::model::AtmosphereModel>(model);
    p.harris_priester.n = exponent;
    p.weather.f107 = weather[0];
    p.weather.f107a = weather[1];
    p.weather.ap = weather[2];
    for (int k = 0; k < 7; ++k) p.weather.ap_history[k] = weather[3 + k];
    p.weather.use_history = ap_history != 0;
    Jet<3> xj[3], sj[3], ut{};
    for (int k = 0; k < 3; ++k) {
        xj[k] = Jet<3>{};
        xj[k].c[0] = x[k];
        xj[k].c[1] = 7.5e3 * (k == 1 ? 1.0 : -0.3);
        sj[k] = Jet<3>{};
        sj[k].c[0] = sun[k];
    }
    const bool msis = model == MORVANTIC_ATMOSPHERE_NRLMSISE00;
    ut.c[0] = msis ? times[1] : 0.0;
    ut.c[1] = 1.0;
    const Jet<3> rho = morvantic::model::atmosphere_density(p, xj, sj, msis ? std::floor(times[0]) : 1.0, ut);
    return std::memcmp(&rho.c[0], &density, sizeof density) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t model = in.ConsumeIntegralInRange<std::size_t>(0, 4);
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, kMaxPoints);
    const bool with_sun = in.ConsumeIntegralInRange<int>(0, 7) != 0,
               with_times = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    const bool with_weather = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    const double exponent =
        in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(0.0, 10.0) : any_double(in, 100.0);
    const int ap_history = in.ConsumeIntegralInRange<int>(-1, 2);

    std::vector<double> x(3 * count), sun(3 * count), times(2 * count), weather(kColumns * count);
    const double weather_top = in.ConsumeBool() ? 250.0 : 400.0;
    for (double &v : x) v = coordinate(in);
    for (double &v : sun)
        v = in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(-1.5e11, 1.5e11) : any_double(in, 1e12);
    for (std::size_t i = 0; i < count; ++i) {
        times[2 * i] =
            in.ConsumeBool() ? std::floor(in.ConsumeFloatingPointInRange<double>(1.0, 366.9)) : any_double(in, 400.0);
        times[2 * i + 1] =
            in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(0.0, 86400.0) : any_double(in, 1e5);
    }
    for (double &v : weather)
        v = in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(0.0, weather_top) : any_double(in, 2e4);

    const double *sun_in = with_sun ? sun.data() : nullptr;
    const double *times_in = with_times ? times.data() : nullptr;
    const double *weather_in = with_weather ? weather.data() : nullptr;
    std::vector<double> out(count + 1, -7.0);
    const long missing =
        morvantic_density(model, count, x.data(), sun_in, times_in, weather_in, exponent, ap_history, out.data());

    const bool hp = model == MORVANTIC_ATMOSPHERE_HARRIS_PRIESTER, msis = model == MORVANTIC_ATMOSPHERE_NRLMSISE00;
    const bool refused = model >= morvantic_atmosphere_count() ||
                         (count > 0 && ((hp && !sun_in) || (msis && (!times_in || !weather_in)))) ||
                         (hp && !(exponent > 0.0 && exponent <= 64.0));
    if (refused) {
        if (missing != -1) std::abort();
        for (double v : out)
            if (v != -7.0) std::abort();  // nothing written
        return 0;
    }
    if (missing < 0 || out[count] != -7.0) std::abort();
    long nans = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const bool nan = std::isnan(out[i]);
        nans += nan;
        const bool predicted = expected_nan(model, &x[3 * i], &sun[3 * i], &times[2 * i], &weather[kColumns * i]);
        if (predicted && !nan) std::abort();
        if (nan && !predicted && !(msis && !fitted(&weather[kColumns * i]))) std::abort();
        if (!nan && !(std::isfinite(out[i]) && out[i] >= 0.0)) std::abort();
        double alone = -7.0;
        if (morvantic_density(model, 1, &x[3 * i], sun_in ? &sun[3 * i] : nullptr, times_in ? &times[2 * i] : nullptr,
                              weather_in ? &weather[kColumns * i] : nullptr, exponent, ap_history, &alone) != nan)
            std::abort();
        if (std::memcmp(&alone, &out[i], sizeof alone) != 0) std::abort();
        if (!nan && !same_on_a_jet(model, &x[3 * i], &sun[3 * i], &times[2 * i], &weather[kColumns * i], exponent,
                                   ap_history, out[i]))
            std::abort();
    }
    if (nans != missing) std::abort();
    // A null array for a model that needs none is no refusal.
    if (model == MORVANTIC_ATMOSPHERE_EXPONENTIAL &&
        morvantic_density(model, count, x.data(), nullptr, nullptr, nullptr, -1.0, 0, out.data()) != missing)
        std::abort();
    return 0;
}
