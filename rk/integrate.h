// The Runge–Kutta driver's loop, templated over the right-hand side so that the force model
// inlines into it; rk/driver.cpp and rk/orbit_with_fma.cpp instantiate it.
#ifndef MORVANTIC_RK_INTEGRATE_H
#define MORVANTIC_RK_INTEGRATE_H

#include <cmath>
#include <cstdio>

#include "force_model.h"
#include "instruction_set.h"
#include "morvantic/types.h"
#include "runge_kutta.h"
#include "solution.h"

namespace morvantic {
inline namespace MORVANTIC_INSTRUCTION_SET {

// The capacity is not observable, so capping the first guess changes no result; growth by
// doubling takes over beyond it.
constexpr std::size_t kMaxInitialCapacity = std::size_t{1} << 20;

// False for an infinite span, whose entry count no memory can hold.
inline bool initial_capacity(double t0, double t1, double h0, std::size_t *capacity) {
    const double guess = std::fmax(std::ceil(((t1 - t0) * SECONDS_PER_DAY) / h0), 10.0);  // NaN gives 10
    if (guess == INFINITY) return false;
    *capacity =
        guess < static_cast<double>(kMaxInitialCapacity) ? static_cast<std::size_t>(guess) : kMaxInitialCapacity;
    return true;
}

// Step-size control: the optimal step from the error, kept within a factor of 2 per attempt.
inline double next_step(double h, double tol, double err, std::size_t order) {
    const double estimate = std::pow(tol / err, 1.0 / static_cast<double>(order)) * (h * 0.9);
    if (estimate > h + h) return h + h;
    if (0.5 * h > estimate) return 0.5 * h;
    return estimate;
}

template <class Rhs>
SolverSolution *integrate(const RKSolver &solver, const Rhs &rhs, const Problem &problem, double tol, double h0) {
    if (!is_runnable(solver)) return nullptr;
    const double t0 = problem.t0, t1 = problem.t1;
    if (t0 > t1) {
        std::fprintf(stderr, "Error: t0 > t1\n");
        return nullptr;
    }
    if (tol < 0) {
        std::fprintf(stderr, "Error: tol < 0\n");
        return nullptr;
    }
    if (h0 <= 0) {
        std::fprintf(stderr, "Error: h0 <= 0\n");
        return nullptr;
    }

    std::size_t capacity = 0;
    if (!initial_capacity(t0, t1, h0, &capacity)) return nullptr;
    SolverSolution *solution = allocate_solution(capacity);
    if (solution == nullptr) return nullptr;

    double state[6];
    for (int k = 0; k < 6; ++k) state[k] = problem.y0[k];
    double t = 0.0, jd = t0, h = h0, w = h0 / SECONDS_PER_DAY;
    std::size_t i = 0;
    store_entry(solution, 0, t, jd, state);

    const NonzeroCoefficients plan = nonzero_coefficients(solver);
    while (t1 > jd - w) {
        double trial[6];
        for (int k = 0; k < 6; ++k) trial[k] = state[k];
        const double err = runge_kutta_step(rhs, solver, &plan, t, jd, trial, h);
        const double attempted = h;
        const bool accepted = tol > err;  // strict: an equal or NaN error rejects
        if (accepted) {
            i = i + 1;
            t = t + h;
            jd = jd + w;
            if (i >= capacity && !double_capacity(solution, &capacity)) return nullptr;
            for (int k = 0; k < 6; ++k) state[k] = trial[k];
            store_entry(solution, i, t, jd, state);
        }
        if (solver.is_adaptive) h = next_step(h, tol, err, solver.order);
        if (h / SECONDS_PER_DAY + jd > t1) h = (t1 - jd) * SECONDS_PER_DAY;
        // A fixed-step method that rejected a step would reject it again from the same state.
        if (!accepted && !solver.is_adaptive && h == attempted) break;
        w = h / SECONDS_PER_DAY;
        // A step too small to move the epoch can never reach t1: jd sits just below a
        // power-of-two t1, or an adaptive step has shrunk towards 0.
        if (jd + w == jd) break;
    }
    solution->n = i;
    return solution;
}

// The force model as right-hand side, inlined into the stage loop.
inline SolverSolution *integrate_orbit(const RKSolver &solver, const Problem &problem, double tol, double h0) {
    const double mass = problem.spacecraft.mass;
    auto rhs = [mass](double, double, double *z, double *dydt) { orbit_derivative(z, dydt, mass); };
    return integrate(solver, rhs, problem, tol, h0);
}

}  // namespace MORVANTIC_INSTRUCTION_SET
}  // namespace morvantic

#endif
