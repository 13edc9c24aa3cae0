// The atmosphere models behind one call: the density of a chosen model at an Earth-fixed
// position, for the drag term and the engine's densities over arrays alike.
#ifndef MORVANTIC_MODEL_ATMOSPHERE_DENSITY_H
#define MORVANTIC_MODEL_ATMOSPHERE_DENSITY_H

#include <limits>

#include "exponential.h"
#include "harris_priester.h"
#include "nrlmsise00_model.h"

namespace morvantic::model {

// The models, in the order of the engine's list (engine/atmosphere.cpp).
enum class AtmosphereModel { exponential, harris_priester, nrlmsise00 };

struct AtmosphereParams {
    AtmosphereModel model = AtmosphereModel::nrlmsise00;
    HarrisPriesterParams harris_priester;
    Nrlmsise00Weather weather;
};

// The density (kg/m^3) at the Earth-fixed position x (m), with the Sun's position in the same
// frame (Harris-Priester), the day of the year (a whole number) and the UT of the day (s,
// NRLMSISE-00): NaN below the model's floor.
template <class T>
T atmosphere_density(const AtmosphereParams &p, const T x[3], const T sun[3], double day_of_year, const T &ut_seconds) {
    switch (p.model) {
        case AtmosphereModel::exponential: return exponential_density(geodetic_height(WGS84, x));
        case AtmosphereModel::harris_priester:
            return harris_priester_density(p.harris_priester, geodetic_height(WGS84, x), x, sun);
        case AtmosphereModel::nrlmsise00: return nrlmsise00_density_at(x, day_of_year, ut_seconds, p.weather);
    }
    return x[0] * 0.0 + std::numeric_limits<double>::quiet_NaN();
}

}  // namespace morvantic::model

#endif
