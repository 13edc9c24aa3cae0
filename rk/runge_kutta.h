// The one explicit Runge–Kutta engine, templated over the right-hand side so that the
// force model inlines into the stage loop. Every instantiation performs the same
// operations in the same order, so the results do not depend on which one runs.
#ifndef MORVANTIC_RK_RUNGE_KUTTA_H
#define MORVANTIC_RK_RUNGE_KUTTA_H

#include <cmath>
#include <cstddef>

#include "core/types.h"

namespace morvantic {

constexpr std::size_t kMaxStages = 25;  // the width of a tableau row

// A record the engine can run without reading through a null pointer, past its arrays or
// into stage rows that no stage has written.
inline bool is_runnable(const RKSolver &solver) {
    const ButcherTableau *tableau = solver.weights;
    return solver.num_stages >= 1 && solver.num_stages <= kMaxStages && tableau != nullptr && tableau->A != nullptr &&
           tableau->b != nullptr && tableau->c != nullptr && solver.err_corr != nullptr;
}

// One step of size h from (t, jd, y); y is overwritten with the new state. Returns |error|.
template <class Rhs>
double runge_kutta_step(const Rhs &rhs, const RKSolver &solver, double t, double jd, double *y, double h) {
    const double(*A)[25] = solver.weights->A;
    const double *b = solver.weights->b;
    const double *c = solver.weights->c;
    const std::size_t stages = solver.num_stages;

    double K[kMaxStages][6];   // stage derivatives, not multiplied by h
    double hK[kMaxStages][6];  // h * K, formed once per stage and reused by every later row
    for (std::size_t i = 0; i < stages; ++i) {
        double z[6];
        for (int k = 0; k < 6; ++k) z[k] = y[k];
        // j outer, component inner: each component still sums its terms in increasing j.
        for (std::size_t j = 0; j < i; ++j) {
            const double a = A[i][j];
            for (int k = 0; k < 6; ++k) z[k] = z[k] + hK[j][k] * a;
        }
        const double hc = h * c[i];
        rhs(hc + t, hc / SECONDS_PER_DAY + jd, z, K[i]);
        for (int k = 0; k < 6; ++k) hK[i][k] = h * K[i][k];
    }
    for (std::size_t i = 0; i < stages; ++i) {
        const double weight = b[i];
        for (int k = 0; k < 6; ++k) y[k] = y[k] + hK[i][k] * weight;
    }
    return std::fabs(solver.err_corr(h, K));
}

}  // namespace morvantic

#endif
