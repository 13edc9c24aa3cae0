// The series of the library's own model (the point mass and J2 about z), written over the number
// type: double for a run, model::Lanes for several runs at once. The order of every operation is
// the same for every number type, so a lane's coefficients are the double ones bit for bit.
#ifndef MORVANTIC_TAYLOR_SEED_SERIES_H
#define MORVANTIC_TAYLOR_SEED_SERIES_H

#include <cmath>

#include "axis_series.h"
#include "force_model.h"
#include "instruction_set.h"
#include "taylor_run.h"

namespace morvantic {
inline namespace MORVANTIC_INSTRUCTION_SET {

template <class T>
void seed_series(const T y[6], int order, T x[][kTaylorMaxOrder + 1], T v[][kTaylorMaxOrder + 1]) {
    using std::sqrt;
    constexpr int kMax = kTaylorMaxOrder;
    constexpr double kJ2Term = 1.5 * kJ2Product;  // K
    const model::SeriesInverses &kInverse = model::kSeriesInverse;

    T squares[3][kMax + 1], s[kMax + 1], p[kMax + 1], f[kMax + 1], m[kMax + 1], e[kMax + 1];
    T q[kMax + 1], qz[kMax + 1];
    for (int c = 0; c < 3; ++c) {
        x[c][0] = y[c];
        v[c][0] = y[3 + c];
    }
    // Each sum runs over even and odd indices in two halves, added at the end, so that the
    // additions form two independent chains; the terms of the coefficient just formed come
    // last, so that the halves need not wait for it.
    T inverse_s0 = 0.0;
    for (int k = 0; k < order && k < kMax; ++k) {
        // The squares: twice the products below the middle, plus the middle term's square.
        {
            T even[3] = {0.0, 0.0, 0.0}, odd[3] = {0.0, 0.0, 0.0};
            const int below = (k + 1) / 2;
            int j = 1;
            for (; j + 1 < below; j += 2)
                for (int c = 0; c < 3; ++c) {
                    even[c] = even[c] + x[c][j] * x[c][k - j];
                    odd[c] = odd[c] + x[c][j + 1] * x[c][k - j - 1];
                }
            if (j < below)
                for (int c = 0; c < 3; ++c) even[c] = even[c] + x[c][j] * x[c][k - j];
            for (int c = 0; c < 3; ++c) {
                T sum = even[c] + odd[c];
                if (below > 0) sum = sum + x[c][0] * x[c][k];
                sum = sum + sum;
                if (k % 2 == 0) sum = sum + x[c][k / 2] * x[c][k / 2];
                squares[c][k] = sum;
            }
        }
        s[k] = (squares[0][k] + squares[1][k]) + squares[2][k];
        if (k == 0) {
            const T r = sqrt(s[0]);
            inverse_s0 = 1.0 / s[0];
            p[0] = 1.0 / (s[0] * r);
            f[0] = p[0] * inverse_s0;
            m[0] = squares[2][0] * inverse_s0;
        } else {
            // k s0 P[k] = sum_j (-3/2 (k-j) - j) S[k-j] P[j]; S F = P; S M = Z. The weights are
            // exact in halves.
            T power0 = 0.0, power1 = 0.0, reciprocal0 = 0.0, reciprocal1 = 0.0, ratio0 = 0.0, ratio1 = 0.0;
            const double first_weight = -1.5 * static_cast<double>(k);
            int j = 1;
            for (; j + 1 < k; j += 2) {
                const double w0 = first_weight + 0.5 * static_cast<double>(j), w1 = w0 + 0.5;
                power0 = power0 + (w0 * s[k - j]) * p[j];
                power1 = power1 + (w1 * s[k - j - 1]) * p[j + 1];
                reciprocal0 = reciprocal0 + f[j] * s[k - j];
                reciprocal1 = reciprocal1 + f[j + 1] * s[k - j - 1];
                ratio0 = ratio0 + m[j] * s[k - j];
                ratio1 = ratio1 + m[j + 1] * s[k - j - 1];
            }
            if (j < k) {
                const double w0 = first_weight + 0.5 * static_cast<double>(j);
                power0 = power0 + (w0 * s[k - j]) * p[j];
                reciprocal0 = reciprocal0 + f[j] * s[k - j];
                ratio0 = ratio0 + m[j] * s[k - j];
            }
            // The j = 0 terms, of S[k].
            const T power = (power0 + power1) + (first_weight * s[k]) * p[0];
            const T reciprocal = (reciprocal0 + reciprocal1) + f[0] * s[k];
            const T ratio = (ratio0 + ratio1) + m[0] * s[k];
            p[k] = (power * inverse_s0) * kInverse[k];
            f[k] = (p[k] - reciprocal) * inverse_s0;
            m[k] = (squares[2][k] - ratio) * inverse_s0;
        }
        e[k] = k == 0 ? 5.0 * m[0] - 1.0 : 5.0 * m[k];
        T n;
        if (k == 0) {
            n = e[0] * f[0];
        } else {
            T n0 = 0.0, n1 = 0.0;
            int j = 1;
            for (; j + 1 < k; j += 2) {
                n0 = n0 + e[j] * f[k - j];
                n1 = n1 + e[j + 1] * f[k - j - 1];
            }
            if (j < k) n0 = n0 + e[j] * f[k - j];
            n = ((n0 + n1) + e[k] * f[0]) + e[0] * f[k];
        }
        q[k] = (-EARTH_MU) * p[k] + kJ2Term * n;
        qz[k] = q[k] - (2.0 * kJ2Term) * f[k];
        T a[3];
        {
            T a0[3] = {0.0, 0.0, 0.0}, a1[3] = {0.0, 0.0, 0.0};
            int j = 1;
            for (; j + 1 <= k; j += 2) {
                a0[0] = a0[0] + x[0][j] * q[k - j];
                a0[1] = a0[1] + x[1][j] * q[k - j];
                a0[2] = a0[2] + x[2][j] * qz[k - j];
                a1[0] = a1[0] + x[0][j + 1] * q[k - j - 1];
                a1[1] = a1[1] + x[1][j + 1] * q[k - j - 1];
                a1[2] = a1[2] + x[2][j + 1] * qz[k - j - 1];
            }
            if (j <= k) {
                a0[0] = a0[0] + x[0][j] * q[k - j];
                a0[1] = a0[1] + x[1][j] * q[k - j];
                a0[2] = a0[2] + x[2][j] * qz[k - j];
            }
            // The j = 0 terms, of Q[k].
            a[0] = (a0[0] + a1[0]) + x[0][0] * q[k];
            a[1] = (a0[1] + a1[1]) + x[1][0] * q[k];
            a[2] = (a0[2] + a1[2]) + x[2][0] * qz[k];
        }
        for (int c = 0; c < 3; ++c) {
            v[c][k + 1] = a[c] * kInverse[k + 1];
            x[c][k + 1] = v[c][k] * kInverse[k + 1];
        }
    }
}

}  // namespace MORVANTIC_INSTRUCTION_SET
}  // namespace morvantic

#endif
