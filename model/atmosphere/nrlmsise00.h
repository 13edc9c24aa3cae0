#pragma once
// NRLMSISE-00, the empirical model of the neutral atmosphere of J. M. Picone, A. E. Hedin,
// D. P. Drob and S. A. Aikin (J. Geophys. Res. 107(A12), 1468, 2002), from the ground to the
// exobase. The model's branches on height and its tables make it a double function; a series
// through it is a finite-difference fit, not a form of its own.

namespace morvantic::model {

struct Nrlmsise00Weather {
    double f107 = 150.0;   // the 10.7 cm solar flux of the day before (sfu)
    double f107a = 150.0;  // its 81-day mean centred on the day (sfu)
    double ap = 4.0;       // the daily geomagnetic Ap
    // Ap now, 3, 6 and 9 hours before, the mean of the eight 3-hourly values from 12 to 33
    // hours before and of those from 36 to 57 hours before; used when use_history is set.
    double ap_history[7] = {4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0};
    bool use_history = false;
};

struct Nrlmsise00Result {
    // Number densities (m^-3): He, O, N2, O2, Ar, H, N, anomalous O; then the total mass
    // density with anomalous oxygen (kg/m^3), the exospheric and the local temperature (K).
    double he, o, n2, o2, ar, h, n, anomalous_o;
    double density;
    double exospheric_temperature, temperature;
};

// m: the ground, less a metre for the rounding of heights of points on the surface.
constexpr double NRLMSISE00_FLOOR = -1.0;

// The model at geodetic latitude and longitude (degrees), height (km), day of the year
// (1 = 1 January), UT seconds of the day and local apparent solar time (hours).
Nrlmsise00Result nrlmsise00(double day_of_year, double ut_seconds, double height_km, double latitude_deg,
                            double longitude_deg, double local_solar_time_h, const Nrlmsise00Weather &weather);

// The total mass density (kg/m^3) with anomalous oxygen at an Earth-fixed position (m), the
// local solar time from the UT and the longitude: NaN below the floor.
double nrlmsise00_density(const double x[3], double day_of_year, double ut_seconds, const Nrlmsise00Weather &weather);

}  // namespace morvantic::model
