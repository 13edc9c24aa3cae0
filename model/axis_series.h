// The Taylor series of the point mass and J2 about an axis p(t) (a cubic in time within the
// step), written over the number type: double for a run, Lanes for several at once, the same
// operations in the same order for both, so a lane's coefficients are the double ones bit for bit.
#ifndef MORVANTIC_MODEL_AXIS_SERIES_H
#define MORVANTIC_MODEL_AXIS_SERIES_H

#include <cmath>

#include "instruction_set.h"
#include "morvantic/types.h"

namespace morvantic {
namespace model {

constexpr int kMaxSeriesOrder = 32;

inline namespace MORVANTIC_INSTRUCTION_SET {

// Inverses 1/k rounded once, as the Taylor method's recurrences use them.
struct SeriesInverses {
    double value[kMaxSeriesOrder + 2];
    constexpr SeriesInverses() : value() {
        for (int k = 1; k < kMaxSeriesOrder + 2; ++k) value[k] = 1.0 / k;
    }
    constexpr double operator[](int k) const { return value[k]; }
};
constexpr SeriesInverses kSeriesInverse;

// With U = p.x: S = x.x, P = S^(-3/2), F = P / S, M = U^2 / S, Q = -mu P + K (5 M - 1) F,
// G = F U, a = x Q - 2 K G p, each coefficient a sum over those below it (K = 3/2 mu J2 R^2).
// p holds the axis's cubic coefficients at the step's start.
template <class T>
void axis_series_of(const T y[6], const T (&p)[4][3], double K, int order, T x[][kMaxSeriesOrder + 1],
                    T v[][kMaxSeriesOrder + 1]) {
    using std::sqrt;
    constexpr int kMax = kMaxSeriesOrder;
    T u[kMax + 1], w[kMax + 1], sq[kMax + 1], pw[kMax + 1], f[kMax + 1], m[kMax + 1], q[kMax + 1], g[kMax + 1];
    for (int i = 0; i < 3; ++i) {
        x[i][0] = y[i];
        v[i][0] = y[3 + i];
    }
    T inverse_s0 = 0.0;
    for (int k = 0; k < order && k < kMax; ++k) {
        T uk = 0.0, sk = 0.0, wk = 0.0;
        for (int j = 0; j <= k && j < 4; ++j)
            uk = uk + ((p[j][0] * x[0][k - j] + p[j][1] * x[1][k - j]) + p[j][2] * x[2][k - j]);
        u[k] = uk;
        for (int j = 0; j <= k; ++j) {
            sk = sk + ((x[0][j] * x[0][k - j] + x[1][j] * x[1][k - j]) + x[2][j] * x[2][k - j]);
            wk = wk + u[j] * u[k - j];
        }
        sq[k] = sk, w[k] = wk;
        if (k == 0) {
            inverse_s0 = 1.0 / sq[0];
            pw[0] = 1.0 / (sq[0] * sqrt(sq[0]));
            f[0] = pw[0] * inverse_s0;
            m[0] = w[0] * inverse_s0;
        } else {
            // k s0 P[k] = sum_j (-3/2 (k-j) - j) S[k-j] P[j]; S F = P; S M = W.
            T power = 0.0, reciprocal = 0.0, ratio = 0.0;
            for (int j = 0; j < k; ++j) {
                power = power + ((-1.5 * (k - j) - j) * sq[k - j]) * pw[j];
                reciprocal = reciprocal + f[j] * sq[k - j];
                ratio = ratio + m[j] * sq[k - j];
            }
            pw[k] = (power * inverse_s0) * kSeriesInverse[k];
            f[k] = (pw[k] - reciprocal) * inverse_s0;
            m[k] = (w[k] - ratio) * inverse_s0;
        }
        T n = 0.0, gk = 0.0;
        for (int j = 0; j <= k; ++j) {
            n = n + (j == 0 ? 5.0 * m[0] - 1.0 : 5.0 * m[j]) * f[k - j];
            gk = gk + f[j] * u[k - j];
        }
        q[k] = (-EARTH_MU) * pw[k] + K * n;
        g[k] = gk;
        for (int i = 0; i < 3; ++i) {
            T a = 0.0, b = 0.0;
            for (int j = 0; j <= k; ++j) a = a + x[i][j] * q[k - j];
            for (int j = 0; j <= k && j < 4; ++j) b = b + p[j][i] * g[k - j];
            v[i][k + 1] = (a - (2.0 * K) * b) * kSeriesInverse[k + 1];
            x[i][k + 1] = v[i][k] * kSeriesInverse[k + 1];
        }
    }
}

}  // namespace MORVANTIC_INSTRUCTION_SET
}  // namespace model
}  // namespace morvantic

#endif
