// A force model: a run-time list of terms (morvantic/forces.h), summed in the list's order,
// with the tracks its terms read. Every term is evaluated through one dispatch over the
// number type, so the integrators (double), the dense output (Jet) and the Taylor method's
// series (series.h) see the same model. The library's own force model (point mass + J2 about
// the z axis) is recognised and runs through core/force_model.h, whose bits are published.
#ifndef MORVANTIC_MODEL_MODEL_H
#define MORVANTIC_MODEL_MODEL_H

#include <cstddef>
#include <vector>

#include "force_model.h"
#include "morvantic/forces.h"
#include "number.h"
#include "point_mass.h"
#include "track.h"
#include "zonal.h"

struct MorvanticModel;

namespace morvantic {
namespace model {

struct Term {
    int kind;
    int track;        // of the axis, or -1
    double value[4];  // as MorvanticForceTerm
};

struct Model {
    std::vector<Term> terms;  // in the list's order
    std::vector<Track> tracks;
    bool seed = true;  // the library's own force model
    int depends = 0;   // MORVANTIC_DEPENDS_*
};

// The degree of a zonal kind, 0 for others.
constexpr int zonal_degree(int kind) {
    return kind >= MORVANTIC_TERM_j2 && kind <= MORVANTIC_TERM_j6 ? kind - MORVANTIC_TERM_j2 + 2 : 0;
}

// What a number type needs from the model's tracks at the time it is evaluated at: the axis of a
// term as three numbers of that type.
struct ValueTime {
    double t;
    void vector(const Model &m, int track, double out[3]) const { m.tracks[track].value(t, out); }
    void constant(double k, double &out) const { out = k; }
};

template <int N>
struct JetTime {
    double t;  // the jet's tau = 0
    void vector(const Model &m, int track, Jet<N> out[3]) const {
        double c[4][3];
        m.tracks[track].coefficients(t, c);
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < N; ++k) out[i].c[k] = k < 4 ? c[k][i] : 0.0;
    }
    void constant(double k, Jet<N> &out) const { out = model::constant<N>(k); }
};

// The acceleration of the model at (t, x, v) in the number type T; `time` gives the tracks'
// values in T (ValueTime, JetTime, or the series recorder's).
template <class T, class Time>
void acceleration(const Model &m, const Time &time, const T x[3], const T v[3], T a[3]) {
    (void)v;  // no term of the list reads the velocity yet
    bool first = true;
    for (const Term &term : m.terms) {
        T b[3];
        const int degree = zonal_degree(term.kind);
        if (term.kind == MORVANTIC_TERM_point_mass) {
            point_mass_acceleration(x, b);
        } else if (degree > 0) {
            T p[3];
            if (term.track >= 0)
                time.vector(m, term.track, p);
            else
                for (int i = 0; i < 3; ++i) time.constant(term.value[1 + i], p[i]);
            zonal_acceleration(degree, term.value[0], x, p, b);
        } else {
            continue;
        }
        if (first)
            for (int i = 0; i < 3; ++i) a[i] = b[i];
        else
            for (int i = 0; i < 3; ++i) a[i] = a[i] + b[i];
        first = false;
    }
    if (first)
        for (int i = 0; i < 3; ++i) time.constant(0.0, a[i]);
}

// dy/dt at (t, y): velocity and acceleration. The seed model (or none) is orbit_derivative's
// bits, with `mass`.
inline void derivative(const Model *m, double t, const double y[6], double mass, double dydt[6]) {
    if (m == nullptr || m->seed) {
        orbit_derivative(y, dydt, mass);
        return;
    }
    const ValueTime time{t};
    double a[3] = {0.0, 0.0, 0.0};
    acceleration(*m, time, y, y + 3, a);
    for (int k = 0; k < 3; ++k) {
        dydt[k] = y[3 + k];
        dydt[3 + k] = a[k];
    }
}

// A bound on |a| / (mu / r^2) for the events' reach: the point mass, J2 (at most 3 (3/2) J2
// (R/r)^2 beyond it above the surface) and the smaller zonals.
inline double acceleration_bound(const Model *) { return 1.01; }

}  // namespace model
}  // namespace morvantic

// The C handle is the model itself.
struct MorvanticModel : morvantic::model::Model {};

#endif
