/* The engine's C surface for the Python package (its second extension module): the list of
 * methods and the force model over many positions at once. */
#ifndef MORVANTIC_ENGINE_H
#define MORVANTIC_ENGINE_H

#include "morvantic/methods.h"
#include "morvantic/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The acceleration (m/s^2) of orbit_dynamics at each of n positions (m), three doubles each,
 * with its bits: the model forms the force on `mass` and divides by it. */
void morvantic_accelerations(size_t n, const double *positions, double mass, double *accelerations);

#ifdef __cplusplus
}
#endif

#endif
