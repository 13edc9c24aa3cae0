// The body of the Runge–Kutta lane kernels (rk_lanes.h), included once per instruction set with
// MORVANTIC_INSTRUCTION_SET defined; MORVANTIC_RK_KERNEL(suffix, W) makes the kernel of W lanes.
#include <cmath>

#include "force_model.h"
#include "lanes.h"
#include "morvantic/rk.h"
#include "rk_lanes.h"
#include "runge_kutta.h"
#include "zonal.h"

namespace morvantic {
namespace {

template <int W>
bool all_lanes_finite(const model::Lanes<W> *v) {
    typename model::BitsOf<W>::type finite = (v[0].v - v[0].v) == 0.0;
    for (int k = 1; k < 6; ++k) finite = finite & ((v[k].v - v[k].v) == 0.0);
    bool all = true;
    for (int i = 0; i < W; ++i) all = all && finite[i] != 0;
    return all;
}

// `steps` steps of each run at its present step, as runge_kutta_step makes each: the stages in
// order, each row summed in increasing j, then the weighted sum. Where every lane's state and
// stages let the run alone leave out the zero coefficients the lanes leave them out too; elsewhere
// they add every product as written, which gives the same bits wherever leaving them out is
// allowed. rk4's error estimate is 0 whatever the stages.
template <int W, std::size_t Stages>
void step_kernel(int count, RungeKuttaRun *const runs[], unsigned steps, const double *coefficient,
                 const double (*axis)[8][3]) {
    typedef model::Lanes<W> L;
    L y[6], h, t;
    // Lanes past the count repeat the first, so that they compute something harmless.
    for (int i = 0; i < W; ++i) {
        const RungeKuttaRun &run = *runs[i < count ? i : 0];
        for (int c = 0; c < 6; ++c) y[c].set(i, run.state[c]);
        h.set(i, run.h);
        t.set(i, run.t);
    }
    const RKSolver &solver = runs[0]->solver;
    const NonzeroCoefficients &plan = runs[0]->plan;
    const double(*A)[25] = solver.weights->A;
    const double *b = solver.weights->b;
    const std::size_t stages = Stages > 0 ? Stages : solver.num_stages;
    const bool no_error = solver.err_corr == rk4_err_corr;
    const double mass = runs[0]->mass;
    for (int i = 0; i < count; ++i) {
        runs[i]->given_h = runs[i]->h;
        runs[i]->given_next = 0;
        runs[i]->given_count = steps;
    }
    for (unsigned n = 0; n < steps; ++n) {
        bool skip_zeros = true;
        for (int i = 0; i < W; ++i) {
            double lane[6];
            for (int c = 0; c < 6; ++c) lane[c] = y[c][i];
            skip_zeros = skip_zeros && !holds_negative_zero(lane);
        }
        L K[Stages > 0 ? Stages : kMaxStages][6], hK[Stages > 0 ? Stages : kMaxStages][6];
        for (std::size_t s = 0; s < stages; ++s) {
            L z[6];
            for (int k = 0; k < 6; ++k) z[k] = y[k];
            if (skip_zeros) {
                for (std::size_t m = 0; m < plan.row_count[s]; ++m) {
                    const std::size_t j = plan.row_column[s][m];
                    const double a = A[s][j];
                    for (int k = 0; k < 6; ++k) z[k] = z[k] + hK[j][k] * a;
                }
            } else {
                for (std::size_t j = 0; j < s; ++j) {
                    const double a = A[s][j];
                    for (int k = 0; k < 6; ++k) z[k] = z[k] + hK[j][k] * a;
                }
            }
            if (coefficient == nullptr) {
                orbit_derivative(z, K[s], mass);
            } else {
                L p[3] = {0.0, 0.0, 0.0};
                for (int i = 0; i < W; ++i)
                    for (int c = 0; c < 3; ++c) p[c].set(i, axis[n * stages + s][i < count ? i : 0][c]);
                for (int k = 0; k < 3; ++k) K[s][k] = z[3 + k];
                model::zonal_sum(true, 2, coefficient, z, p, K[s] + 3);
            }
            for (int k = 0; k < 6; ++k) hK[s][k] = h * K[s][k];
            skip_zeros = skip_zeros && all_lanes_finite(hK[s]);
        }
        if (skip_zeros) {
            for (std::size_t m = 0; m < plan.weight_count; ++m) {
                const std::size_t s = plan.weight_stage[m];
                const double weight = b[s];
                for (int k = 0; k < 6; ++k) y[k] = y[k] + hK[s][k] * weight;
            }
        } else {
            for (std::size_t s = 0; s < stages; ++s) {
                const double weight = b[s];
                for (int k = 0; k < 6; ++k) y[k] = y[k] + hK[s][k] * weight;
            }
        }
        for (int i = 0; i < count; ++i) {
            RungeKuttaRun &run = *runs[i];
            run.given_t[n] = t[i];
            for (int c = 0; c < 6; ++c) run.given_state[n][c] = y[c][i];
            if (no_error) {
                run.given_error[n] = 0.0;
                continue;
            }
            double lane_K[kMaxStages][6];
            for (std::size_t s = 0; s < stages; ++s)
                for (int k = 0; k < 6; ++k) lane_K[s][k] = K[s][k][i];
            run.given_error[n] = std::fabs(solver.err_corr(run.h, lane_K));
        }
        t = t + h;
    }
}

}  // namespace
}  // namespace morvantic

#define MORVANTIC_RK_KERNEL(suffix, W)                                                                         \
    void morvantic::rk_lanes::step_##suffix(int count, morvantic::RungeKuttaRun *const runs[], unsigned steps, \
                                            const double *coefficient, const double(*axis)[8][3]) {            \
        if (runs[0]->solver.num_stages == 4)                                                                   \
            step_kernel<W, 4>(count, runs, steps, coefficient, axis);                                          \
        else                                                                                                   \
            step_kernel<W, 0>(count, runs, steps, coefficient, axis);                                          \
    }
