// States between the end points of an accepted step, from the force field's derivatives at
// both ends: the engine samples at a fixed cadence while the run goes, with no extra
// evaluations of the right-hand side inside the step.
#ifndef MORVANTIC_ENGINE_DENSE_OUTPUT_H
#define MORVANTIC_ENGINE_DENSE_OUTPUT_H

namespace morvantic {

// Position (m) and its first four time derivatives along the trajectory through y (position m,
// velocity m/s) under point-mass + J2 gravity: x, v, a(x), J(x) v, H(x)[v, v] + J(x) a (for a model
// with time or velocity, the total derivatives along the path).
void trajectory_derivatives(const double y[6], double derivatives[5][3]);

namespace model {
struct Model;
}
// The same under a model at t seconds from the start (the seed model, or none, as above).
void trajectory_derivatives(const model::Model *m, double t, const double y[6], double derivatives[5][3]);

// How many derivatives the polynomial matches at each end: position to acceleration (5),
// to jerk (7) or to snap (9).
enum class HermiteDegree { quintic = 5, septic = 7, nonic = 9 };

// The two-point Hermite polynomial of one step, in s = tau / h, in Newton form on the
// confluent nodes 0, ..., 0, 1, ..., 1.
struct HermiteSegment {
    HermiteSegment() = default;
    // start and end as trajectory_derivatives writes them, h the step (s), h >= 0.
    HermiteSegment(const double start[5][3], const double end[5][3], double h,
                   HermiteDegree degree = HermiteDegree::nonic);

    // Position and velocity at tau seconds into the step, 0 <= tau <= h; tau = 0 and tau = h
    // give the end states' own bits (the start's when h = 0).
    void state_at(double tau, double y[6]) const;

    double h = 0.0;
    int coefficient_count = 10;  // degree + 1
    double newton[10][3] = {};
    double start_state[6] = {};
    double end_state[6] = {};
};

}  // namespace morvantic

#endif
