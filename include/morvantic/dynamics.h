/* The force model with C linkage: Earth point-mass gravity plus the J2 zonal term. */
#ifndef MORVANTIC_DYNAMICS_H
#define MORVANTIC_DYNAMICS_H

#include "morvantic/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The right-hand side of the orbit: velocity into dydt[0..2], acceleration into dydt[3..5]. */
void orbit_dynamics(double t, double jd, double *y, double *dydt, Spacecraft spacecraft);
/* Forces on the spacecraft (N): the point mass, and J2 added onto what force holds. */
void two_body_force(double t, double *position, double *force, Spacecraft spacecraft);
void j2_force(double t, double *position, double *force, Spacecraft spacecraft);

#ifdef __cplusplus
}
#endif

#endif
