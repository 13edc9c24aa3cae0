// The atmosphere models over arrays, for the package's density function and the fuzz target.
#include "morvantic/atmosphere.h"

#include <cmath>
#include <limits>

#include "atmosphere/density.h"

namespace {

using namespace morvantic::model;

// The needs_ flags say which optional input arrays a model reads: morvantic_density refuses a null
// for a needed one and passes null on for the rest. The floor is only reported through
// morvantic_atmosphere_floor; the density path here does not test it.
struct Atmosphere {
    const char *name;
    double floor;  // m
    bool needs_sun, needs_times, needs_weather;
};

// A row's index is the public model number, so the rows must stay in the order of the
// MORVANTIC_ATMOSPHERE_ constants. The assertion below ties the enum and the count to those
// constants, but it cannot see two rows swapped.
constexpr Atmosphere ATMOSPHERES[] = {
    {"exponential", EXPONENTIAL_FLOOR, false, false, false},
    {"harris-priester", HARRIS_PRIESTER_FLOOR, true, false, false},
    {"nrlmsise00", NRLMSISE00_FLOOR, false, true, true},
};
constexpr size_t ATMOSPHERE_COUNT = sizeof ATMOSPHERES / sizeof ATMOSPHERES[0];
static_assert(static_cast<int>(AtmosphereModel::exponential) == MORVANTIC_ATMOSPHERE_EXPONENTIAL &&
                  static_cast<int>(AtmosphereModel::harris_priester) == MORVANTIC_ATMOSPHERE_HARRIS_PRIESTER &&
                  static_cast<int>(AtmosphereModel::nrlmsise00) == MORVANTIC_ATMOSPHERE_NRLMSISE00 &&
                  ATMOSPHERE_COUNT == 3,
              "the engine's list of atmospheres is the model's");
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

bool finite(const double *x, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (!std::isfinite(x[k])) return false;
    return true;
}

// Inputs NRLMSISE-00 was fitted over, widened to what a caller may reasonably ask.
bool weather_in_range(const double *w) {
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    for (int k = 0; k < MORVANTIC_SPACE_WEATHER_COLUMNS; ++k)
        if (!(w[k] >= 0.0 && w[k] <= 1e4)) return false;
    return true;
}

// The checks of the inputs each model reads, then the model itself.
double density_at(size_t model, const double *x, const double *sun, const double *times, const double *weather,
                  double exponent, int ap_history) {
    if (!finite(x, 3)) return NOT_A_NUMBER;
    // Beyond about 1e154 m the squares of the coordinates overflow: no height, no density.
    if (!std::isfinite(geodetic_height(WGS84, x))) return NOT_A_NUMBER;
    AtmosphereParams p;
    // The cast relies on the caller having checked model against ATMOSPHERE_COUNT.
    p.model = static_cast<AtmosphereModel>(model);
    const double no_sun[3] = {0.0, 0.0, 0.0};
    double day = 1.0, seconds = 0.0;
    if (model == MORVANTIC_ATMOSPHERE_HARRIS_PRIESTER) {
        // A zero vector has no direction, and very large components overflow the sum to infinity;
        // both give NaN for this entry.
        const double sun_squared = sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2];
        if (!(sun_squared > 0.0 && std::isfinite(sun_squared))) return NOT_A_NUMBER;
        p.harris_priester.n = exponent;
    }
    if (model == MORVANTIC_ATMOSPHERE_NRLMSISE00) {
        // times holds a day number that counts from 1, then the seconds within that day. The upper
        // limit of 367 leaves room for day 366 with a fraction, and 86400 itself is accepted.
        if (!(times[0] >= 1.0 && times[0] < 367.0 && times[1] >= 0.0 && times[1] <= 86400.0)) return NOT_A_NUMBER;
        if (!weather_in_range(weather)) return NOT_A_NUMBER;
        // Only the whole day is kept: 366.75 becomes 366, and its fraction is not added to the
        // seconds.
        day = std::floor(times[0]);
        seconds = times[1];
        p.weather.f107 = weather[0];
        p.weather.f107a = weather[1];
        p.weather.ap = weather[2];
        // The first three columns are f107, f107a and ap, so the seven history values are columns
        // 3 to 9.
        for (int k = 0; k < 7; ++k) p.weather.ap_history[k] = weather[3 + k];
        p.weather.use_history = ap_history != 0;
    }
    const double rho = atmosphere_density(p, x, sun ? sun : no_sun, day, seconds);
    // Far outside the indices it was fitted to (Ap of several hundred near 110 km, say)
    // NRLMSISE-00's own temperatures turn negative and its densities with them: no density.
    return rho >= 0.0 && rho <= 1e3 ? rho : NOT_A_NUMBER;
}

}  // namespace

extern "C" size_t morvantic_atmosphere_count(void) { return ATMOSPHERE_COUNT; }

extern "C" const char *morvantic_atmosphere_name(size_t model) {
    return model < ATMOSPHERE_COUNT ? ATMOSPHERES[model].name : nullptr;
}

extern "C" double morvantic_atmosphere_floor(size_t model) {
    return model < ATMOSPHERE_COUNT ? ATMOSPHERES[model].floor : NOT_A_NUMBER;
}

// Returns -1 for refused arguments, with density untouched, and otherwise the number of entries
// that came out NaN. One bad entry does not stop the rest.
extern "C" long morvantic_density(size_t model, size_t count, const double *positions, const double *sun,
                                  const double *times, const double *weather, double exponent, int ap_history,
                                  double *density) {
    if (model >= ATMOSPHERE_COUNT) return -1;
    const Atmosphere &a = ATMOSPHERES[model];
    // Null arrays are accepted when count is 0, since the loop then reads nothing.
    if (count > 0 &&
        (!positions || !density || (a.needs_sun && !sun) || (a.needs_times && !times) || (a.needs_weather && !weather)))
        return -1;
    // The exponent is checked only for a model that needs the sun, whatever the count; others
    // ignore it.
    if (a.needs_sun && !(exponent > 0.0 && exponent <= 64.0)) return -1;
    long missing = 0;
    for (size_t i = 0; i < count; ++i) {
        // Positions and sun advance by three doubles an entry and times by two, so entry 2 reads
        // positions[6] to positions[8] and times[4] to times[5].
        const double rho = density_at(
            model, positions + 3 * i, a.needs_sun ? sun + 3 * i : nullptr, a.needs_times ? times + 2 * i : nullptr,
            a.needs_weather ? weather + MORVANTIC_SPACE_WEATHER_COLUMNS * i : nullptr, exponent, ap_history);
        density[i] = rho;
        if (std::isnan(rho)) ++missing;
    }
    return missing;
}
