#include <cmath>
#include <cstdio>

#include "force_model.h"
#include "morvantic/symplectic.h"
#include "solution.h"

namespace morvantic {
namespace {

// Positions move along the velocities for c * h.
inline void drift(double *state, double c, double h) {
    for (int j = 0; j < 3; ++j) state[j] = state[j] + (state[3 + j] * c) * h;
}

// Velocities change by the accelerations for d * h.
inline void kick(double *state, const double *derivative, double d, double h) {
    for (int j = 0; j < 3; ++j) state[3 + j] = state[3 + j] + (derivative[3 + j] * d) * h;
}

}  // namespace
}  // namespace morvantic

extern "C" SolverSolution *symplectic_solve(SymplecticSolver solver, Problem problem, double h) {
    using namespace morvantic;
    if (solver.num_stages > 0 && (solver.c == nullptr || solver.d == nullptr)) return nullptr;
    if (problem.t0 > problem.t1) {
        std::fprintf(stderr, "Error: t0 > t1\n");
        return nullptr;
    }
    if (h <= 0) {
        std::fprintf(stderr, "Error: h0 <= 0\n");
        return nullptr;
    }
    std::size_t count = 0;
    if (!std::isfinite(h) || !entry_count(std::ceil(((problem.t1 - problem.t0) * SECONDS_PER_DAY) / h), &count))
        return nullptr;  // a non-finite span or step, or more entries than memory can address

    // Equal epochs give no entry to count, yet entry 0 is always the start: room for one.
    SolverSolution *solution = allocate_solution(count > 0 ? count : 1);
    if (solution == nullptr) return nullptr;
    solution->n = count;

    double state[6];
    for (int k = 0; k < 6; ++k) state[k] = problem.y0[k];
    double t = 0.0, jd = problem.t0;
    const double w = h / SECONDS_PER_DAY;
    const double mass = problem.spacecraft.mass;
    store_entry(solution, 0, t, jd, state);

    for (std::size_t i = 1; i < count; ++i) {
        for (std::size_t k = 0; k < solver.num_stages; ++k) {
            double derivative[6];
            drift(state, solver.c[k], h);
            // The field does not depend on time, so every stage is evaluated with the step's start.
            orbit_derivative(state, derivative, mass);
            kick(state, derivative, solver.d[k], h);
        }
        t = t + h;
        jd = jd + w;
        store_entry(solution, i, t, jd, state);
    }
    return solution;
}
