#pragma once
/* Densities of the atmosphere models over arrays of points. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVANTIC_ATMOSPHERE_EXPONENTIAL 0
#define MORVANTIC_ATMOSPHERE_HARRIS_PRIESTER 1
#define MORVANTIC_ATMOSPHERE_NRLMSISE00 2
#define MORVANTIC_SPACE_WEATHER_COLUMNS 10

size_t morvantic_atmosphere_count(void);
const char *morvantic_atmosphere_name(size_t model);
double morvantic_atmosphere_floor(size_t model);
/* The density (kg/m^3) at each of `count` Earth-fixed positions (m, count x 3): `sun` the Sun's
 * positions in the same frame (count x 3, Harris-Priester), `times` the day of the year (1 on
 * 1 January) and the UT seconds of the day (count x 2, NRLMSISE-00), `weather` F10.7 of the day
 * before, its 81-day centred mean, the daily Ap and the seven values of the Ap history (count x
 * 10, NRLMSISE-00; the history is used when `ap_history` is nonzero), `exponent` the
 * Harris-Priester cosine exponent. Returns the number of points without a density (NaN written:
 * below the model's floor, an input out of its range, or NRLMSISE-00 without a density of its
 * own there, as far outside its indices it has none), or -1 for a call refused whole
 * (unknown model, an array it needs missing, a bad exponent), which writes nothing. */
long morvantic_density(size_t model, size_t count, const double *positions, const double *sun, const double *times,
                       const double *weather, double exponent, int ap_history, double *density);

#ifdef __cplusplus
}
#endif
