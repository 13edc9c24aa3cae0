// The one explicit Runge–Kutta engine, templated over the right-hand side so that the
// force model inlines into the stage loop. Every instantiation performs the same
// operations in the same order (less the products that provably change nothing), so the
// results do not depend on which one runs.
#ifndef MORVANTIC_RK_RUNGE_KUTTA_H
#define MORVANTIC_RK_RUNGE_KUTTA_H

#include <cmath>
#include <cstddef>

#include "instruction_set.h"
#include "morvantic/types.h"

namespace morvantic {

constexpr std::size_t kMaxStages = 25;  // the width of a tableau row

// The nonzero coefficients of a tableau, found once per propagation. Leaving out a product
// whose coefficient is 0 changes no bit as long as h K is finite (else 0 (h K) is NaN) and the
// running sum is not -0 (-0 + +0 is +0). A sum that starts from a state without -0 never becomes
// -0, since x + y is -0 only when both are, so the step checks the state once and the stage
// derivatives as they appear, and adds every product as written once either check fails.
struct NonzeroCoefficients {
    unsigned char row_count[kMaxStages];
    unsigned char row_column[kMaxStages][kMaxStages];
    unsigned char weight_count;
    unsigned char weight_stage[kMaxStages];
};

inline namespace MORVANTIC_INSTRUCTION_SET {

// A record the engine can run without reading through a null pointer, past its arrays or
// into stage rows that no stage has written.
inline bool is_runnable(const RKSolver &solver) {
    const ButcherTableau *tableau = solver.weights;
    return solver.num_stages >= 1 && solver.num_stages <= kMaxStages && tableau != nullptr && tableau->A != nullptr &&
           tableau->b != nullptr && tableau->c != nullptr && solver.err_corr != nullptr;
}

inline NonzeroCoefficients nonzero_coefficients(const RKSolver &solver) {
    NonzeroCoefficients plan{};
    for (std::size_t i = 0; i < solver.num_stages; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (solver.weights->A[i][j] != 0.0) plan.row_column[i][plan.row_count[i]++] = static_cast<unsigned char>(j);
        }
        if (solver.weights->b[i] != 0.0) plan.weight_stage[plan.weight_count++] = static_cast<unsigned char>(i);
    }
    return plan;
}

inline bool holds_negative_zero(const double *y) {
    bool found = false;
    for (int k = 0; k < 6; ++k) found = found || (y[k] == 0.0 && __builtin_signbit(y[k]));
    return found;
}

inline bool all_finite(const double *v) {
    bool finite = true;
    for (int k = 0; k < 6; ++k) finite = finite && (v[k] - v[k] == 0.0);
    return finite;
}

// One step of size h from (t, jd, y); y is overwritten with the new state. Returns |error|.
// With a null plan every product is added.
template <class Rhs>
double runge_kutta_step(const Rhs &rhs, const RKSolver &solver, const NonzeroCoefficients *plan, double t, double jd,
                        double *y, double h) {
    const double(*A)[25] = solver.weights->A;
    const double *b = solver.weights->b;
    const double *c = solver.weights->c;
    const std::size_t stages = solver.num_stages;
    bool skip_zeros = plan != nullptr && !holds_negative_zero(y);

    double K[kMaxStages][6];   // stage derivatives, not multiplied by h
    double hK[kMaxStages][6];  // h * K, formed once per stage and reused by every later row
    for (std::size_t i = 0; i < stages; ++i) {
        double z[6];
        for (int k = 0; k < 6; ++k) z[k] = y[k];
        // j outer, component inner: each component still sums its terms in increasing j.
        if (skip_zeros) {
            for (std::size_t n = 0; n < plan->row_count[i]; ++n) {
                const std::size_t j = plan->row_column[i][n];
                const double a = A[i][j];
                for (int k = 0; k < 6; ++k) z[k] = z[k] + hK[j][k] * a;
            }
        } else {
            for (std::size_t j = 0; j < i; ++j) {
                const double a = A[i][j];
                for (int k = 0; k < 6; ++k) z[k] = z[k] + hK[j][k] * a;
            }
        }
        const double hc = h * c[i];
        rhs(hc + t, hc / SECONDS_PER_DAY + jd, z, K[i]);
        for (int k = 0; k < 6; ++k) hK[i][k] = h * K[i][k];
        skip_zeros = skip_zeros && all_finite(hK[i]);
    }
    if (skip_zeros) {
        for (std::size_t n = 0; n < plan->weight_count; ++n) {
            const std::size_t i = plan->weight_stage[n];
            const double weight = b[i];
            for (int k = 0; k < 6; ++k) y[k] = y[k] + hK[i][k] * weight;
        }
    } else {
        for (std::size_t i = 0; i < stages; ++i) {
            const double weight = b[i];
            for (int k = 0; k < 6; ++k) y[k] = y[k] + hK[i][k] * weight;
        }
    }
    return std::fabs(solver.err_corr(h, K));
}

}  // namespace MORVANTIC_INSTRUCTION_SET
}  // namespace morvantic

#endif
