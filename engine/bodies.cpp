// The third-body, shadow and radiation-pressure terms over arrays, for the package's checks
// and tables: the double form of the model's templates, the bits the integrators will see.
#include "morvantic/bodies.h"

#include <cmath>

#include "morvantic/types.h"
#include "shadow.h"
#include "solar_pressure.h"
#include "third_body.h"

// These constants are defined both in the model and in the public types. The build stops if one
// copy changes alone, so edit both together.
static_assert(morvantic::model::kSunRadius == SUN_RADIUS, "one solar radius");
static_assert(morvantic::model::kSolarPressure == SOLAR_PRESSURE, "one solar pressure");
static_assert(morvantic::model::kAstronomicalUnit == ASTRONOMICAL_UNIT, "one astronomical unit");

namespace {

// Each entry point that takes a shadow number calls this first, because shadow_params passes the
// number on unchecked.
bool known_shadow(int shadow) {
    return shadow == MORVANTIC_SHADOW_NONE || shadow == MORVANTIC_SHADOW_CYLINDRICAL ||
           shadow == MORVANTIC_SHADOW_CONICAL;
}

morvantic::model::ShadowParams shadow_params(int shadow) {
    // The public number is stored in ShadowParams without translation, which is right only while
    // both enumerations agree.
    static_assert(int{morvantic::model::kNoShadow} == int{MORVANTIC_SHADOW_NONE} &&
                      int{morvantic::model::kCylindricalShadow} == int{MORVANTIC_SHADOW_CYLINDRICAL} &&
                      int{morvantic::model::kConicalShadow} == int{MORVANTIC_SHADOW_CONICAL},
                  "one numbering of the shadow models");
    return morvantic::model::ShadowParams{shadow, EARTH_RADIUS, morvantic::model::kSunRadius};
}

}  // namespace

extern "C" int morvantic_third_body_accelerations(size_t n, const double *positions, const double *bodies, double gm,
                                                  double *accelerations) {
    // The null check applies only when n is positive, so an empty call may pass null arrays and
    // returns 0.
    if (n > 0 && (positions == nullptr || bodies == nullptr || accelerations == nullptr)) return -1;
    // The negated comparison refuses NaN as well as negatives, and isfinite refuses infinity. A gm
    // of zero is accepted.
    if (!(gm >= 0.0) || !std::isfinite(gm)) return -1;
    const morvantic::model::ThirdBodyParams params{gm};
    // Each position is paired with its own body position, so bodies holds 3 n doubles; a fixed
    // body must be repeated for every entry.
    for (size_t i = 0; i < n; ++i)
        morvantic::model::third_body_acceleration(params, positions + 3 * i, bodies + 3 * i, accelerations + 3 * i);
    return 0;
}

extern "C" int morvantic_illuminated_fractions(size_t n, const double *positions, const double *suns, int shadow,
                                               double *fractions) {
    if (n > 0 && (positions == nullptr || suns == nullptr || fractions == nullptr)) return -1;
    if (!known_shadow(shadow)) return -1;
    const morvantic::model::ShadowParams params = shadow_params(shadow);
    // One fraction is written per entry, while positions and suns advance by three doubles: entry
    // 2 reads from offset 6 and writes fractions[2].
    for (size_t i = 0; i < n; ++i)
        fractions[i] = morvantic::model::illuminated_fraction(params, positions + 3 * i, suns + 3 * i);
    return 0;
}

extern "C" int morvantic_solar_pressure_accelerations(size_t n, const double *positions, const double *suns,
                                                      double reflectivity, double area_to_mass, int shadow,
                                                      double *accelerations) {
    if (n > 0 && (positions == nullptr || suns == nullptr || accelerations == nullptr)) return -1;
    // Reflectivity is accepted from 0 to 2 with both ends included. Its range already excludes
    // infinity, whereas area_to_mass has no upper limit and needs the separate isfinite test.
    if (!known_shadow(shadow) || !(reflectivity >= 0.0 && reflectivity <= 2.0) || !(area_to_mass >= 0.0) ||
        !std::isfinite(area_to_mass))
        return -1;
    // The initialiser is positional, so its order must follow the fields of SolarPressureParams;
    // swapping two doubles here would still compile.
    const morvantic::model::SolarPressureParams params{morvantic::model::kSolarPressure,
                                                       morvantic::model::kAstronomicalUnit, reflectivity, area_to_mass,
                                                       shadow_params(shadow)};
    // All arguments have been checked by now, so a refused call returns -1 before any acceleration
    // is written.
    for (size_t i = 0; i < n; ++i)
        morvantic::model::solar_pressure_acceleration(params, positions + 3 * i, suns + 3 * i, accelerations + 3 * i);
    return 0;
}
