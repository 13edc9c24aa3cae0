#pragma once
// The exponential atmosphere: within each band the density falls by e every scale height from
// its value at the band's base.
// Data: D. A. Vallado, Fundamentals of Astrodynamics and Applications, 4th ed. (2013), table 8-4.

#include <cmath>
#include <cstddef>
#include <limits>

#include "geodetic.h"

namespace morvantic::model {

struct ExponentialBand {
    double base;          // km, the band runs from here to the next band's base
    double density;       // kg/m^3 at the base
    double scale_height;  // km
};

constexpr ExponentialBand EXPONENTIAL_BANDS[] = {
    {0.0, 1.225, 7.249},        {25.0, 3.899e-2, 6.349},    {30.0, 1.774e-2, 6.682},    {40.0, 3.972e-3, 7.554},
    {50.0, 1.057e-3, 8.382},    {60.0, 3.206e-4, 7.714},    {70.0, 8.770e-5, 6.549},    {80.0, 1.905e-5, 5.799},
    {90.0, 3.396e-6, 5.382},    {100.0, 5.297e-7, 5.877},   {110.0, 9.661e-8, 7.263},   {120.0, 2.438e-8, 9.473},
    {130.0, 8.484e-9, 12.636},  {140.0, 3.845e-9, 16.149},  {150.0, 2.070e-9, 22.523},  {180.0, 5.464e-10, 29.740},
    {200.0, 2.789e-10, 37.105}, {250.0, 7.248e-11, 45.546}, {300.0, 2.418e-11, 53.628}, {350.0, 9.518e-12, 53.298},
    {400.0, 3.725e-12, 58.515}, {450.0, 1.585e-12, 60.828}, {500.0, 6.967e-13, 63.822}, {600.0, 1.454e-13, 71.835},
    {700.0, 3.614e-14, 88.667}, {800.0, 1.170e-14, 124.64}, {900.0, 5.245e-15, 181.05}, {1000.0, 3.019e-15, 268.00},
};
constexpr std::size_t EXPONENTIAL_BAND_COUNT = sizeof EXPONENTIAL_BANDS / sizeof EXPONENTIAL_BANDS[0];
// m: the first band's base, less a metre so that points on the surface, whose heights come
// back from their coordinates a rounding below zero, have air; the last band reaches upwards
// without end.
constexpr double EXPONENTIAL_FLOOR = -1.0;

// The band holding a height (m), or -1 below the floor or for a height that is not a number.
inline int exponential_band(double height) {
    if (!(height >= EXPONENTIAL_FLOOR)) return -1;
    int band = 0;
    while (band + 1 < static_cast<int>(EXPONENTIAL_BAND_COUNT) && height >= 1000.0 * EXPONENTIAL_BANDS[band + 1].base)
        ++band;
    return band;
}

// The density (kg/m^3) at a geodetic height (m): NaN below the floor. The band is chosen from
// the height's value (the one branch a table needs); within it the density is one smooth
// exponential, whose series every number type carries.
template <class T>
T exponential_density(const T &height) {
    using std::exp;
    const int band = exponential_band(value(height));
    if (band < 0) return (height - height) + std::numeric_limits<double>::quiet_NaN();
    const ExponentialBand &b = EXPONENTIAL_BANDS[band];
    return b.density * exp((1000.0 * b.base - height) / (1000.0 * b.scale_height));
}

}  // namespace morvantic::model
