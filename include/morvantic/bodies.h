/* Third bodies and sunlight over arrays (engine/bodies.cpp): the accelerations of the force
 * terms model/third_body.h and model/solar_pressure.h and the Earth's shadow of model/shadow.h,
 * at n positions, each with its own body's position (all geocentric, m). Each returns 0, or -1
 * without writing anything when it refuses its arguments: a null array with n > 0, a
 * gravitational parameter that is negative or not finite, an unknown shadow model, C_R outside
 * [0, 2] or an area-to-mass ratio that is negative or not finite. A position that is not
 * finite gives NaN in its own result alone. */
#ifndef MORVANTIC_BODIES_H
#define MORVANTIC_BODIES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { MORVANTIC_SHADOW_NONE = 0, MORVANTIC_SHADOW_CYLINDRICAL = 1, MORVANTIC_SHADOW_CONICAL = 2 };

#define SUN_RADIUS 6.957e8               /* m, IAU 2015 nominal */
#define SOLAR_PRESSURE 4.56e-6           /* N/m^2 at one astronomical unit */
#define ASTRONOMICAL_UNIT 149597870700.0 /* m */

int morvantic_third_body_accelerations(size_t n, const double *positions, const double *bodies, double gm,
                                       double *accelerations);
int morvantic_illuminated_fractions(size_t n, const double *positions, const double *suns, int shadow,
                                    double *fractions);
int morvantic_solar_pressure_accelerations(size_t n, const double *positions, const double *suns, double reflectivity,
                                           double area_to_mass, int shadow, double *accelerations);

#ifdef __cplusplus
}
#endif

#endif
