#include "dense_output.h"

#include <cmath>

#include "force_model.h"
#include "model.h"

namespace morvantic {
namespace {

using Jet = model::Jet<3>;

// The acceleration of the force model, regrouped so that the components share their factors:
// a = x q, y q, z (q - 2 g) with q = -mu / r^3 + (5 z^2 / r^2 - 1) g, g = 1.5 mu J2 R^2 / r^5.
// On jets the value coefficient goes through the same operations as the double evaluation.
template <class T>
void acceleration(const T x[3], T a[3]) {
    using std::sqrt;
    const T r2 = (x[0] * x[0] + x[1] * x[1]) + x[2] * x[2];
    const T inverse_r2 = 1.0 / r2;
    const T inverse_r = sqrt(inverse_r2);
    const T inverse_r3 = inverse_r2 * inverse_r;
    const T g = (1.5 * kJ2Product) * (inverse_r3 * inverse_r2);
    const T s = (5.0 * (x[2] * x[2])) * inverse_r2;
    const T q = (-EARTH_MU) * inverse_r3 + (s - 1.0) * g;
    a[0] = x[0] * q;
    a[1] = x[1] * q;
    a[2] = x[2] * (q + (-2.0) * g);
}

}  // namespace

namespace {

// x, v, a and, from the acceleration's jet along the path, the jerk and the snap.
void write_derivatives(const double y[6], const double a[3], const Jet along[3], double derivatives[5][3]) {
    for (int k = 0; k < 3; ++k) {
        derivatives[0][k] = y[k];
        derivatives[1][k] = y[3 + k];
        derivatives[2][k] = a[k];
        derivatives[3][k] = along[k].c[1];
        derivatives[4][k] = 2.0 * along[k].c[2];
    }
}

}  // namespace

void trajectory_derivatives(const double y[6], double derivatives[5][3]) {
    double a[3] = {0.0, 0.0, 0.0};
    acceleration(y, a);
    // a(x(t)) along x(t) = x + v t + a t^2 / 2 has the path's own a(t) to second order.
    const Jet path[3] = {{{y[0], y[3], 0.5 * a[0]}}, {{y[1], y[4], 0.5 * a[1]}}, {{y[2], y[5], 0.5 * a[2]}}};
    Jet along[3];
    acceleration(path, along);
    write_derivatives(y, a, along, derivatives);
}

void trajectory_derivatives(const model::Model *m, double t, const double y[6], double derivatives[5][3]) {
    if (m == nullptr || m->seed) {
        trajectory_derivatives(y, derivatives);
        return;
    }
    double a[3] = {0.0, 0.0, 0.0};
    model::acceleration(*m, model::ValueTime{t}, y, y + 3, a);
    double jerk[3];
    if (m->depends & MORVANTIC_DEPENDS_VELOCITY) {
        // The jerk from the path to first order; the snap then needs the velocity's second
        // coefficient, which is half the jerk.
        const model::Jet<2> x1[3] = {{{y[0], y[3]}}, {{y[1], y[4]}}, {{y[2], y[5]}}};
        const model::Jet<2> v1[3] = {{{y[3], a[0]}}, {{y[4], a[1]}}, {{y[5], a[2]}}};
        model::Jet<2> along1[3];
        model::acceleration(*m, model::JetTime<2>{t}, x1, v1, along1);
        for (int k = 0; k < 3; ++k) jerk[k] = along1[k].c[1];
    } else {
        for (int k = 0; k < 3; ++k) jerk[k] = 0.0;  // the velocity's second coefficient is not read
    }
    const Jet path[3] = {{{y[0], y[3], 0.5 * a[0]}}, {{y[1], y[4], 0.5 * a[1]}}, {{y[2], y[5], 0.5 * a[2]}}};
    const Jet speed[3] = {{{y[3], a[0], 0.5 * jerk[0]}}, {{y[4], a[1], 0.5 * jerk[1]}}, {{y[5], a[2], 0.5 * jerk[2]}}};
    Jet along[3];
    model::acceleration(*m, model::JetTime<3>{t}, path, speed, along);
    write_derivatives(y, a, along, derivatives);
}

namespace {

// m conditions per end; a constant m lets the compiler unroll the table.
template <int m>
void newton_coefficients(const double start[5][3], const double end[5][3], double h, double newton[10][3]) {
    // Taylor coefficients in s: x^(k) h^k / k!.
    double scale[m];
    scale[0] = 1.0;
    for (int k = 1; k < m; ++k) scale[k] = (scale[k - 1] * h) / k;
    for (int c = 0; c < 3; ++c) {
        // f[0^i 1^j] = f[0^(i-1) 1^j] - f[0^i 1^(j-1)]: the nodes lie 1 apart, so no division.
        // Row i of the table overwrites row i - 1; f[0^i] and f[1^j] are Taylor coefficients.
        double row[m + 1];
        for (int j = 1; j <= m; ++j) row[j] = end[j - 1][c] * scale[j - 1];
        for (int i = 1; i <= m; ++i) {
            row[0] = start[i - 1][c] * scale[i - 1];
            newton[i - 1][c] = row[0];
            for (int j = 1; j <= m; ++j) row[j] = row[j] - row[j - 1];
        }
        for (int j = 1; j <= m; ++j) newton[m - 1 + j][c] = row[j];
    }
}

}  // namespace

HermiteSegment::HermiteSegment(const double start[5][3], const double end[5][3], double step, HermiteDegree degree) {
    h = step;
    switch (degree) {
        case HermiteDegree::quintic: newton_coefficients<3>(start, end, h, newton), coefficient_count = 6; break;
        case HermiteDegree::septic: newton_coefficients<4>(start, end, h, newton), coefficient_count = 8; break;
        default: newton_coefficients<5>(start, end, h, newton), coefficient_count = 10; break;
    }
    for (int k = 0; k < 3; ++k) {
        start_state[k] = start[0][k];
        start_state[3 + k] = start[1][k];
        end_state[k] = end[0][k];
        end_state[3 + k] = end[1][k];
    }
}

void HermiteSegment::state_at(double tau, double y[6]) const {
    if (tau == 0.0 || tau == h) {
        const double *state = tau == 0.0 ? start_state : end_state;
        for (int k = 0; k < 6; ++k) y[k] = state[k];
        return;
    }
    const double s = tau / h;
    const double u = s - 1.0;
    const int n = coefficient_count, m = n / 2;
    for (int c = 0; c < 3; ++c) {
        // Nested Newton form with its derivative in s, innermost node first.
        double p = newton[n - 1][c], dp = 0.0;
        for (int k = n - 2; k >= 0; --k) {
            const double factor = k >= m ? u : s;
            dp = p + factor * dp;
            p = newton[k][c] + factor * p;
        }
        y[c] = p;
        y[3 + c] = dp / h;
    }
}

}  // namespace morvantic
