/* A spherical-harmonic gravity field evaluated over arrays of Earth-fixed positions (the engine
 * module's surface for morvantic.gravity; the field itself is model/gravity_field.h). */
#ifndef MORVANTIC_GRAVITY_H
#define MORVANTIC_GRAVITY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Which permanent tide the coefficients' C20 includes; recorded, never converted. */
enum { MORVANTIC_TIDE_UNKNOWN = 0, MORVANTIC_TIDE_FREE = 1, MORVANTIC_ZERO_TIDE = 2, MORVANTIC_MEAN_TIDE = 3 };
enum { MORVANTIC_GRAVITY_MAX_DEGREE = 1000 };

typedef struct MorvanticGravityField MorvanticGravityField;

/* A field from fully normalised coefficients c and s of every degree n <= source_degree and order
 * m <= n, packed as index n (n + 1) / 2 + m, truncated to `degree` and `order`; `central` 0 leaves
 * the degree-0 term (the point mass) out. The field copies what it keeps. Null when
 * 0 <= order <= degree <= source_degree <= MORVANTIC_GRAVITY_MAX_DEGREE does not hold, mu or radius
 * is not positive and finite, a kept coefficient is not finite, the tide system is unknown, or
 * memory is short. */
MorvanticGravityField *morvantic_gravity_field_open(int source_degree, const double *c, const double *s, int degree,
                                                    int order, int central, double mu, double radius, int tide_system);
void morvantic_gravity_field_close(MorvanticGravityField *field);
/* n accelerations (m/s^2, three doubles each) at n Earth-fixed positions (m), in the Earth-fixed
 * frame; 0 for a null field, 1 otherwise. */
int morvantic_gravity_accelerations(const MorvanticGravityField *field, size_t n, const double *positions,
                                    double *accelerations);
/* n potentials (m^2/s^2, the acceleration its gradient) at n Earth-fixed positions (m). */
int morvantic_gravity_potentials(const MorvanticGravityField *field, size_t n, const double *positions,
                                 double *potentials);

#ifdef __cplusplus
}
#endif

#endif
