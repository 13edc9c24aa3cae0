// The body of the symplectic lane kernels (symplectic_lanes.h), included once per instruction set
// with MORVANTIC_INSTRUCTION_SET defined; MORVANTIC_SYMPLECTIC_KERNEL(suffix, W) makes the kernel
// of W lanes.
#include "force_model.h"
#include "lanes.h"
#include "symplectic_lanes.h"
#include "zonal.h"

namespace morvantic {
namespace {

// One drift-kick step of each run, as advance_symplectic_run takes it: under the library's field,
// or under the point mass and J2 about the axis given at each stage (the model's acceleration is
// that one group's sum).
template <int W>
void step_kernel(int count, SymplecticRun *const runs[], const double *coefficient, const double (*axis)[8][3]) {
    typedef model::Lanes<W> L;
    L state[6], h;
    // Lanes past the count repeat the first, so that they compute something harmless.
    for (int i = 0; i < W; ++i) {
        const SymplecticRun &run = *runs[i < count ? i : 0];
        for (int c = 0; c < 6; ++c) state[c].set(i, run.state[c]);
        h.set(i, run.h);
    }
    const SymplecticSolver &solver = runs[0]->solver;
    const double mass = runs[0]->mass;
    for (std::size_t k = 0; k < solver.num_stages; ++k) {
        L derivative[6];
        for (int j = 0; j < 3; ++j) state[j] = state[j] + (state[3 + j] * solver.c[k]) * h;
        if (coefficient == nullptr) {
            orbit_derivative(state, derivative, mass);
        } else {
            L p[3] = {0.0, 0.0, 0.0};
            for (int i = 0; i < W; ++i)
                for (int c = 0; c < 3; ++c) p[c].set(i, axis[k][i < count ? i : 0][c]);
            model::zonal_sum(true, 2, coefficient, state, p, derivative + 3);
        }
        for (int j = 0; j < 3; ++j) state[3 + j] = state[3 + j] + (derivative[3 + j] * solver.d[k]) * h;
    }
    for (int i = 0; i < count; ++i) {
        for (int c = 0; c < 6; ++c) runs[i]->given_state[c] = state[c][i];
        runs[i]->step_given = true;
    }
}

}  // namespace
}  // namespace morvantic

#define MORVANTIC_SYMPLECTIC_KERNEL(suffix, W)                                                              \
    void morvantic::symplectic_lanes::step_##suffix(int count, morvantic::SymplecticRun *const runs[],      \
                                                    const double *coefficient, const double(*axis)[8][3]) { \
        step_kernel<W>(count, runs, coefficient, axis);                                                     \
    }
