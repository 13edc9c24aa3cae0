/* State-transition matrices (engine/variational.cpp): the variational equations
 * dPhi/dt = A(t) Phi, A = df/dy from the force model's terms differentiated in forward mode,
 * integrated along a run's own steps with the method's tableau (a Taylor run's steps with the
 * tenth-order pair's, in substeps; a symplectic run's by the tangent map of its drifts and
 * kicks), the state's steps chosen by the run alone. Phi is 6 rows of
 * 6 + p columns, row-major: d(state)/d(start state), then d(state)/d(parameter k), the
 * parameter being the factor a term kind's acceleration is proportional to (C_D, C_R). */
#ifndef MORVANTIC_VARIATIONAL_H
#define MORVANTIC_VARIATIONAL_H

#include <stddef.h>

#include "morvantic/forces.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { MORVANTIC_STM_MAX_PARAMETERS = 2 };

/* `model` null is the library's own force model. A parameter k is a term kind
 * (MORVANTIC_TERM_drag or MORVANTIC_TERM_solar_pressure) and the parameter's value p (C_D, C_R),
 * to which the terms' value[0] is proportional: the acceleration is linear in value[0], so
 * d a / d p = a(value[0] / p). */
typedef struct MorvanticVariationalOptions {
    size_t method;
    const MorvanticModel *model;
    double mass;
    size_t parameters;
    int parameter_kind[MORVANTIC_STM_MAX_PARAMETERS];
    double parameter_value[MORVANTIC_STM_MAX_PARAMETERS];
} MorvanticVariationalOptions;

/* Phi at n points of a run's steps (t ascending, states y six doubles each): phi holds
 * n * 6 * (6 + p) doubles, its first matrix given, each next one written from one step of the
 * previous in `pieces` equal substeps (1 for a Runge-Kutta run's own steps; at most 64). 0, or
 * -1 for options no step can take (no method of the list, a symplectic method under a force
 * of the velocity, more parameters than allowed, a parameter kind not in the model). */
int morvantic_stm_along(const MorvanticVariationalOptions *options, size_t n, const double *t, const double *y,
                        double pieces, double *phi);
/* Phi at m times from the points (t, y, phi) as above: from the point at or before each time
 * (the first for earlier times), over that step's `pieces` as many as the part of the step it
 * covers needs (at least one). */
int morvantic_stm_sample(const MorvanticVariationalOptions *options, size_t n, const double *t, const double *y,
                         const double *phi, size_t m, const double *times, double pieces, double *out);

#ifdef __cplusplus
}
#endif

#endif
