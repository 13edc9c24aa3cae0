// A force model: a run-time list of terms (morvantic/forces.h), summed in the list's order,
// with the tracks its terms read. Every term is evaluated through one dispatch over the
// number type, so the integrators (double), the dense output (Jet) and the Taylor method's
// series (series.h) see the same model. The library's own force model (point mass + J2 about
// the z axis) is recognised and runs through core/force_model.h, whose bits are published.
#ifndef MORVANTIC_MODEL_MODEL_H
#define MORVANTIC_MODEL_MODEL_H

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "atmosphere/exponential.h"
#include "atmosphere/geodetic.h"
#include "atmosphere/harris_priester.h"
#include "atmosphere/nrlmsise00.h"
#include "drag.h"
#include "force_model.h"
#include "gravity_field.h"
#include "morvantic/atmosphere.h"
#include "morvantic/forces.h"
#include "number.h"
#include "point_mass.h"
#include "solar_pressure.h"
#include "third_body.h"
#include "track.h"
#include "zonal.h"

struct MorvanticModel;

namespace morvantic {
namespace model {

struct Term {
    int kind;
    int track;        // of the axis, or -1
    double value[9];  // as MorvanticForceTerm
    const GravityField *field = nullptr;
    int sun = -1;
};

// The point mass and the zonals about one axis, evaluated in one pass (zonal_sum).
struct ZonalGroup {
    int track;  // of the axis, or -1 for `axis`
    double axis[3];
    bool central;  // the point mass is in the group
    int max_degree;
    double coefficient[kMaxZonalDegree + 1];
};

struct Model {
    std::vector<Term> terms;  // in the list's order
    std::vector<Track> tracks;
    bool seed = true;  // the library's own force model
    // Read in reversed time (morvantic_model_open_reversed): at s, the acceleration of the
    // model at t = -s with the velocity negated, so that a backward run is a forward one in s.
    bool reversed = false;
    bool series = true;  // every term has Taylor series
    int depends = 0;     // MORVANTIC_DEPENDS_*
    // Made by prepare() from the terms: the gravity terms grouped by axis, the point mass with
    // the first group (or alone where there is no zonal).
    std::vector<ZonalGroup> groups;
    bool point_mass_alone = false;
    std::vector<const Term *> fields;  // the terms that act in the Earth-fixed frame
    std::vector<const Term *> others;  // third bodies, sunlight and drag, in the list's order
};

// Sorts the terms into the list's order and groups them; a Model is evaluated only after it.
void prepare(Model &m);

// The degree of a zonal kind, 0 for others.
constexpr int zonal_degree(int kind) {
    return kind >= MORVANTIC_TERM_j2 && kind <= MORVANTIC_TERM_j6 ? kind - MORVANTIC_TERM_j2 + 2 : 0;
}

// What a number type needs from the model's tracks at the time it is evaluated at: the axis of a
// term as three numbers of that type.
struct ValueTime {
    double t;
    double seconds() const { return t; }
    void vector(const Model &m, int track, double out[3]) const { m.tracks[track].value(t, out); }
    void constant(double k, double &out) const { out = k; }
    // cos and sin of theta0 + omega t.
    void angle(double theta0, double omega, double &c, double &s) const {
        const double theta = theta0 + omega * t;
        c = std::cos(theta);
        s = std::sin(theta);
    }
};

template <int N>
struct JetTime {
    double t;  // the jet's tau = 0
    double seconds() const { return t; }
    void vector(const Model &m, int track, Jet<N> out[3]) const {
        double c[4][3];
        m.tracks[track].coefficients(t, c);
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < N; ++k) out[i].c[k] = k < 4 ? c[k][i] : 0.0;
    }
    void constant(double k, Jet<N> &out) const { out = model::constant<N>(k); }
    void angle(double theta0, double omega, Jet<N> &c, Jet<N> &s) const {
        Jet<N> theta = model::constant<N>(theta0 + omega * t);
        if (N > 1) theta.c[1] = omega;
        sincos(theta, s, c);
    }
};

struct Rec;
// The recording number of the Taylor method's series (series.h), which no term that branches on
// values can be written over.
template <class T>
struct records : std::false_type {};
template <>
struct records<Rec> : std::true_type {};

// The rotation of the Earth-fixed frame to the states' at a time: L R3(-theta) W, its columns
// from tracks `first` to `first` + 5 and theta = theta0 + omega t (morvantic/forces.h).
template <class T>
struct EarthRotation {
    T l[3][3], w[3][3], c, s;  // columns of L and of W; cos and sin of theta

    template <class Time>
    EarthRotation(const Model &m, const Time &time, int first, double theta0, double omega) {
        for (int j = 0; j < 3; ++j) {
            time.vector(m, first + j, l[j]);
            time.vector(m, first + 3 + j, w[j]);
        }
        time.angle(theta0, omega, c, s);
    }
    // x_e = W^T R3(theta) L^T x.
    void to_earth(const T x[3], T xe[3]) const {
        T y[3], z[3];
        for (int j = 0; j < 3; ++j) y[j] = (l[j][0] * x[0] + l[j][1] * x[1]) + l[j][2] * x[2];
        z[0] = c * y[0] + s * y[1];
        z[1] = c * y[1] - s * y[0];
        z[2] = y[2];
        for (int j = 0; j < 3; ++j) xe[j] = (w[j][0] * z[0] + w[j][1] * z[1]) + w[j][2] * z[2];
    }
    // a = L R3(-theta) W a_e.
    void from_earth(const T ae[3], T a[3]) const {
        T b[3], d[3];
        for (int i = 0; i < 3; ++i) b[i] = (w[0][i] * ae[0] + w[1][i] * ae[1]) + w[2][i] * ae[2];
        d[0] = c * b[0] - s * b[1];
        d[1] = s * b[0] + c * b[1];
        d[2] = b[2];
        for (int i = 0; i < 3; ++i) a[i] = (l[0][i] * d[0] + l[1][i] * d[1]) + l[2][i] * d[2];
    }
};

// The gravity field at the Earth-fixed position, turned back.
template <class T, class Time>
void earth_fixed_acceleration(const Model &m, const Time &time, const Term &term, const T x[3], T a[3]) {
    const EarthRotation<T> rotation(m, time, term.track, term.value[0], term.value[1]);
    T xe[3], ae[3];
    rotation.to_earth(x, xe);
    gravity_acceleration(*term.field, xe, ae);
    rotation.from_earth(ae, a);
}

// A time of day in seconds in a number's type, running with the series' own time.
// `rate` is its rate in the series' time: -1 in reversed time.
inline double running_seconds(double, double s, double) { return s; }
template <int N>
Jet<N> running_seconds(const Jet<N> &, double s, double rate) {
    Jet<N> r = constant<N>(s);
    if (N > 1) r.c[1] = rate;
    return r;
}

// The density of a drag term's atmosphere at x (the states' frame; xe Earth-fixed) at time t.
// On a jet each model carries its rates: NRLMSISE-00's through the position and the UT.
template <class T, class Time>
T drag_density(const Model &m, const Time &time, const Term &term, const T x[3], const T xe[3], double t) {
    const T height = geodetic_height(WGS84, xe);
    const int atmosphere = static_cast<int>(term.value[1]);
    if (atmosphere == MORVANTIC_ATMOSPHERE_EXPONENTIAL) return exponential_density(height);
    if (atmosphere == MORVANTIC_ATMOSPHERE_HARRIS_PRIESTER) {
        T sun[3];
        time.vector(m, term.sun, sun);
        HarrisPriesterParams p;
        p.n = term.value[4];
        return harris_priester_density(p, height, x, sun);
    }
    Nrlmsise00Weather w;
    w.f107 = term.value[4];
    w.f107a = term.value[5];
    w.ap = term.value[6];
    const double sense = m.reversed ? -1.0 : 1.0;
    const double seconds = term.value[8] + sense * t;
    const double days = std::floor(seconds / 86400.0);
    // The day of the year wraps after 365 days: the model's seasons are yearly.
    double day = std::fmod(term.value[7] - 1.0 + days, 365.0);
    if (day < 0.0) day += 365.0;  // before the start's day, in a backward run
    day += 1.0;
    return nrlmsise00_density_at(xe, day, running_seconds(height, seconds - 86400.0 * days, sense), w);
}

// Drag on a cannonball in air that turns with the Earth about its axis of date (M z).
template <class T, class Time>
void drag_term_acceleration(const Model &m, const Time &time, const Term &term, const T x[3], const T v[3], double t,
                            T a[3]) {
    const EarthRotation<T> rotation(m, time, term.track, term.value[2], term.value[3]);
    T xe[3], axis[3];
    rotation.to_earth(x, xe);
    const T z[3] = {constant_like(x[0], 0.0), constant_like(x[0], 0.0), constant_like(x[0], 1.0)};
    rotation.from_earth(z, axis);
    const T rho = drag_density(m, time, term, x, xe, t);
    DragParams p;
    // In reversed time the air turns the other way (the rate is negated when the model opens)
    // and the force along the relative velocity changes sign: -a(-s, x, -w) pushes along w.
    p.ballistic = m.reversed ? -term.value[0] : term.value[0];
    p.rotation_rate = term.value[3];
    drag_acceleration(p, rho, x, v, axis, a);
}

// The acceleration of the model at (t, x, v) in the number type T; `time` gives the tracks'
// values in T (ValueTime, JetTime, or the series recorder's).
template <class T, class Time>
void acceleration(const Model &m, const Time &time, const T x[3], const T v[3], T a[3]) {
    bool first = true;
    auto add = [&](const T b[3]) {
        if (first)
            for (int i = 0; i < 3; ++i) a[i] = b[i];
        else
            for (int i = 0; i < 3; ++i) a[i] = a[i] + b[i];
        first = false;
    };
    if (m.point_mass_alone) {
        T b[3];
        point_mass_acceleration(x, b);
        add(b);
    }
    for (const ZonalGroup &group : m.groups) {
        T p[3], b[3];
        if (group.track >= 0)
            time.vector(m, group.track, p);
        else
            for (int i = 0; i < 3; ++i) time.constant(group.axis[i], p[i]);
        zonal_sum(group.central, group.max_degree, group.coefficient, x, p, b);
        add(b);
    }
    for (const Term *term : m.fields) {
        T b[3];
        earth_fixed_acceleration(m, time, *term, x, b);
        add(b);
    }
    for (const Term *term : m.others) {
        T b[3];
        if (term->kind >= MORVANTIC_TERM_sun && term->kind <= MORVANTIC_TERM_neptune) {
            T body[3];
            time.vector(m, term->track, body);
            third_body_acceleration(ThirdBodyParams{term->value[0]}, x, body, b);
        } else if constexpr (!records<T>::value) {
            // A run refuses these for the Taylor method: they branch on values.
            if (term->kind == MORVANTIC_TERM_solar_pressure) {
                T sun[3];
                time.vector(m, term->track, sun);
                SolarPressureParams p{kSolarPressure, kAstronomicalUnit, 1.0, term->value[0],
                                      ShadowParams{static_cast<int>(term->value[1]), EARTH_RADIUS, kSunRadius}};
                solar_pressure_acceleration(p, x, sun, b);
            } else {
                drag_term_acceleration(m, time, *term, x, v, time.seconds(), b);
            }
        } else {
            continue;
        }
        add(b);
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
