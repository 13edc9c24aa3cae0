#pragma once
// NRLMSISE-00, the empirical model of the neutral atmosphere of J. M. Picone, A. E. Hedin,
// D. P. Drob and S. A. Aikin (J. Geophys. Res. 107(A12), 1468, 2002), from the ground to the
// exobase: the model over any number type in nrlmsise00_model.h, its double form here.

#include "nrlmsise00_model.h"

namespace morvantic::model {

using Nrlmsise00Result = Nrlmsise00ResultOf<double>;

// The model at geodetic latitude and longitude (degrees), height (km), day of the year
// (1 = 1 January; a whole number), UT seconds of the day and local apparent solar time (hours).
Nrlmsise00Result nrlmsise00(double day_of_year, double ut_seconds, double height_km, double latitude_deg,
                            double longitude_deg, double local_solar_time_h, const Nrlmsise00Weather &weather);

// The total mass density (kg/m^3) with anomalous oxygen at an Earth-fixed position (m), the
// local solar time from the UT and the longitude: NaN below the floor.
double nrlmsise00_density(const double x[3], double day_of_year, double ut_seconds, const Nrlmsise00Weather &weather);

}  // namespace morvantic::model
