#pragma once
// The Harris-Priester atmosphere: between the table's heights the minimum and maximum densities
// fall exponentially, and the density between them follows the diurnal bulge, whose apex lags
// the Sun by 30 degrees in right ascension.
// Data and method: O. Montenbruck, E. Gill, Satellite Orbits (2000), section 3.5.2 and table 3.8
// (mean solar activity).

#include <cmath>
#include <cstddef>
#include <limits>

#include "geodetic.h"

namespace morvantic::model {

struct HarrisPriesterRow {
    double height;   // km
    double minimum;  // g/km^3, at the antapex of the bulge
    double maximum;  // g/km^3, at its apex
};

constexpr HarrisPriesterRow HARRIS_PRIESTER_TABLE[] = {
    {100.0, 497400.0, 497400.0}, {120.0, 24900.0, 24900.0},   {130.0, 8377.0, 8710.0},    {140.0, 3899.0, 4059.0},
    {150.0, 2122.0, 2215.0},     {160.0, 1263.0, 1344.0},     {170.0, 800.8, 875.8},      {180.0, 528.3, 601.0},
    {190.0, 361.7, 429.7},       {200.0, 255.7, 316.2},       {210.0, 183.9, 239.6},      {220.0, 134.1, 185.3},
    {230.0, 99.49, 145.5},       {240.0, 74.88, 115.7},       {250.0, 57.09, 93.08},      {260.0, 44.03, 75.55},
    {270.0, 34.30, 61.82},       {280.0, 26.97, 50.95},       {290.0, 21.39, 42.26},      {300.0, 17.08, 35.26},
    {320.0, 10.99, 25.11},       {340.0, 7.214, 18.19},       {360.0, 4.824, 13.37},      {380.0, 3.274, 9.955},
    {400.0, 2.249, 7.492},       {420.0, 1.558, 5.684},       {440.0, 1.091, 4.355},      {460.0, 0.7701, 3.362},
    {480.0, 0.5474, 2.612},      {500.0, 0.3916, 2.042},      {520.0, 0.2819, 1.605},     {540.0, 0.2042, 1.267},
    {560.0, 0.1488, 1.005},      {580.0, 0.1092, 0.7997},     {600.0, 0.08070, 0.6390},   {620.0, 0.06012, 0.5123},
    {640.0, 0.04519, 0.4121},    {660.0, 0.03430, 0.3325},    {680.0, 0.02632, 0.2691},   {700.0, 0.02043, 0.2185},
    {720.0, 0.01607, 0.1779},    {740.0, 0.01281, 0.1452},    {760.0, 0.01036, 0.1190},   {780.0, 0.008496, 0.09776},
    {800.0, 0.007069, 0.08059},  {840.0, 0.004680, 0.05741},  {880.0, 0.003200, 0.04210}, {920.0, 0.002210, 0.03130},
    {960.0, 0.001560, 0.02360},  {1000.0, 0.001150, 0.01810},
};
constexpr std::size_t HARRIS_PRIESTER_ROWS = sizeof HARRIS_PRIESTER_TABLE / sizeof HARRIS_PRIESTER_TABLE[0];
constexpr double HARRIS_PRIESTER_FLOOR = 100e3, HARRIS_PRIESTER_CEILING = 1000e3;  // m
constexpr double HARRIS_PRIESTER_LAG = 0.5235987755982988;                         // rad, 30 degrees

struct HarrisPriesterParams {
    double n = 4.0;                    // cosine exponent: about 2 for low inclinations, 6 for polar orbits
    double lag = HARRIS_PRIESTER_LAG;  // rad, of the bulge's apex behind the Sun in right ascension
};

// The table row at or below a height (m): -1 below the floor or for a height that is not a
// number, HARRIS_PRIESTER_ROWS - 1 at and above the ceiling.
inline int harris_priester_row(double height) {
    if (!(height >= HARRIS_PRIESTER_FLOOR)) return -1;
    int row = 0;
    while (row + 2 < static_cast<int>(HARRIS_PRIESTER_ROWS) && height >= 1000.0 * HARRIS_PRIESTER_TABLE[row + 1].height)
        ++row;
    return height >= HARRIS_PRIESTER_CEILING ? static_cast<int>(HARRIS_PRIESTER_ROWS) - 1 : row;
}

// c raised to the power n/2: whole powers by products (exact at c = 0 for every number type).
template <class T>
T harris_priester_power(const T &c, double n) {
    using std::exp;
    using std::log;
    using std::sqrt;
    if (n == std::floor(n) && n >= 0.0 && n <= 64.0) {
        const int whole = static_cast<int>(n);
        T p = c * 0.0 + 1.0;
        for (int k = 0; k < whole / 2; ++k) p = p * c;
        if (whole % 2) p = p * sqrt(c);
        return p;
    }
    return exp((0.5 * log(c)) * n);  // n/2 first would underflow for the tiniest n, and 0 * log(0) is no number
}

// The density (kg/m^3) at geodetic height `height` (m) for the position x and the Sun's
// position sun, both in one frame whose z axis is the Earth's pole (Earth-fixed or of date):
// NaN below the floor of 100 km, zero above the table's top at 1000 km. The row is chosen
// from the height's value (a table's one branch); within a row the density is smooth.
template <class T>
T harris_priester_density(const HarrisPriesterParams &p, const T &height, const T x[3], const T sun[3]) {
    using std::cos;
    using std::exp;
    using std::log;
    using std::sin;
    using std::sqrt;
    const int row = harris_priester_row(value(height));
    if (row < 0) return (height - height) + std::numeric_limits<double>::quiet_NaN();
    if (row == static_cast<int>(HARRIS_PRIESTER_ROWS) - 1) return height * 0.0;
    const HarrisPriesterRow &lo = HARRIS_PRIESTER_TABLE[row], &hi = HARRIS_PRIESTER_TABLE[row + 1];
    const double h_min = (lo.height - hi.height) / std::log(hi.minimum / lo.minimum);
    const double h_max = (lo.height - hi.height) / std::log(hi.maximum / lo.maximum);
    const T km = height / 1000.0;
    const T d_min = lo.minimum * exp((lo.height - km) / h_min);
    const T d_max = lo.maximum * exp((lo.height - km) / h_max);
    // The apex: the Sun's direction turned by the lag about the pole.
    const double cl = std::cos(p.lag), sl = std::sin(p.lag);
    const T apex[3] = {cl * sun[0] - sl * sun[1], sl * sun[0] + cl * sun[1], sun[2]};
    const T r = sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    const T s = sqrt(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]);
    // cos^2 of half the angle from the apex, as a quarter of the squared sum of the two unit
    // vectors: never below zero, where 1/2 + cos/2 may round below it.
    const T u[3] = {x[0] / r + apex[0] / s, x[1] / r + apex[1] / s, x[2] / r + apex[2] / s};
    const T half = 0.25 * (u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    return 1e-12 * (d_min + (d_max - d_min) * harris_priester_power(half, p.n));
}

}  // namespace morvantic::model
