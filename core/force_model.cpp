/*
 * C entry points over the inline force model: two_body_force overwrites `force` and j2_force adds
 * to it, so a total needs them in that order.
 */
#include "force_model.h"

extern "C" {

void orbit_dynamics(double, double, double *y, double *dydt, Spacecraft spacecraft) {
    morvantic::orbit_derivative(y, dydt, spacecraft.mass);
}

void two_body_force(double, double *position, double *force, Spacecraft spacecraft) {
    morvantic::point_mass_force(position, morvantic::radius(position), spacecraft.mass, force);
}

// `force` must hold numbers on entry, zeros for the J2 term alone.
void j2_force(double, double *position, double *force, Spacecraft spacecraft) {
    morvantic::add_j2_force(position, morvantic::radius(position), spacecraft.mass, force);
}
}
