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
namespace model {
struct Model;
}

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

}  // namespace MORVANTIC_INSTRUCTION_SET

// A Runge–Kutta propagation that can be advanced piece by piece: the driver's loop variables
// between calls. Plain data, the same type for every instruction set.
struct RungeKuttaRun {
    RKSolver solver;
    NonzeroCoefficients plan;
    double t1, tol;
    double state[6];
    double t, jd, h, w;
    std::size_t accepted;   // steps accepted so far: the index of the latest point
    std::size_t attempted;  // steps attempted so far, accepted or not
    bool finished;          // the loop has ended; no step will be attempted again
    bool pending;           // the latest accepted point is not yet written out
    // Its next steps, computed in lanes with other runs' (rk_lanes.h): step k, of given_h from the
    // time given_t[k] (the state the step before it ends on), is taken while the run reaches it so.
    static constexpr unsigned kGivenSteps = 8;
    unsigned given_next, given_count;
    double given_h, given_t[kGivenSteps], given_state[kGivenSteps][6], given_error[kGivenSteps];
    // What lanes step it under: the mass and the model (null: the library's).
    double mass;
    const model::Model *lane_model;
};

inline namespace MORVANTIC_INSTRUCTION_SET {

// Checks the request as the driver does (printing its messages) and sets up the run at the
// start point, which is not written out. False when the request is refused.
inline bool begin_run(RungeKuttaRun &run, const RKSolver &solver, const Problem &problem, double tol, double h0) {
    if (!is_runnable(solver)) return false;
    if (problem.t0 > problem.t1) {
        std::fprintf(stderr, "Error: t0 > t1\n");
        return false;
    }
    if (tol < 0) {
        std::fprintf(stderr, "Error: tol < 0\n");
        return false;
    }
    if (h0 <= 0) {
        std::fprintf(stderr, "Error: h0 <= 0\n");
        return false;
    }
    run.solver = solver;
    run.plan = nonzero_coefficients(solver);
    run.t1 = problem.t1;
    run.tol = tol;
    for (int k = 0; k < 6; ++k) run.state[k] = problem.y0[k];
    run.t = 0.0;
    run.jd = problem.t0;
    run.h = h0;
    run.w = h0 / SECONDS_PER_DAY;
    run.accepted = 0;
    run.attempted = 0;
    run.finished = false;
    run.pending = false;
    run.given_next = run.given_count = 0;
    run.mass = problem.spacecraft.mass;
    run.lane_model = nullptr;
    return true;
}

// Attempts steps until `room` accepted points are written to t, jd and y, the run ends, or
// `max_attempts` steps were attempted; returns the points written. An accepted point that
// finds no room stays pending and is written first by the next call. Driven to its end with
// enough room, this is the driver's loop, step for step and bit for bit.
template <class Rhs>
std::size_t advance_run(RungeKuttaRun &run, const Rhs &rhs, std::size_t room, std::size_t max_attempts, double *t_out,
                        double *jd_out, double (*y_out)[6]) {
    std::size_t written = 0;
    double state[6];
    for (int k = 0; k < 6; ++k) state[k] = run.state[k];
    double t = run.t, jd = run.jd, h = run.h, w = run.w;
    const double t1 = run.t1, tol = run.tol;
    const RKSolver &solver = run.solver;
    auto write = [&] {
        t_out[written] = t;
        jd_out[written] = jd;
        for (int k = 0; k < 6; ++k) y_out[written][k] = state[k];
        ++written;
    };
    if (run.pending && room > 0) {
        write();
        run.pending = false;
    }
    for (std::size_t attempt = 0; attempt < max_attempts && !run.finished && !run.pending; ++attempt) {
        if (!(t1 > jd - w)) {
            run.finished = true;
            break;
        }
        double trial[6], err;
        // A step given by lanes of runs is this one, bit for bit.
        const unsigned next = run.given_next;
        if (next < run.given_count && run.given_t[next] == t && run.given_h == h) {
            for (int k = 0; k < 6; ++k) trial[k] = run.given_state[next][k];
            err = run.given_error[next];
            run.given_next = next + 1;
        } else {
            run.given_next = run.given_count = 0;
            for (int k = 0; k < 6; ++k) trial[k] = state[k];
            err = runge_kutta_step(rhs, solver, &run.plan, t, jd, trial, h);
        }
        run.attempted = run.attempted + 1;
        const double attempted = h;
        const bool accepted = tol > err;  // strict: an equal or NaN error rejects
        if (!accepted) run.given_next = run.given_count = 0;
        if (accepted) {
            run.accepted = run.accepted + 1;
            t = t + h;
            jd = jd + w;
            for (int k = 0; k < 6; ++k) state[k] = trial[k];
            if (written < room)
                write();
            else
                run.pending = true;
        }
        if (solver.is_adaptive) h = next_step(h, tol, err, solver.order);
        if (h / SECONDS_PER_DAY + jd > t1) h = (t1 - jd) * SECONDS_PER_DAY;
        // A fixed-step method that rejected a step would reject it again from the same state.
        if (!accepted && !solver.is_adaptive && h == attempted) run.finished = true;
        w = h / SECONDS_PER_DAY;
        // A step too small to move the epoch can never reach t1: jd sits just below a
        // power-of-two t1, or an adaptive step has shrunk towards 0.
        if (jd + w == jd) run.finished = true;
    }
    for (int k = 0; k < 6; ++k) run.state[k] = state[k];
    run.t = t, run.jd = jd, run.h = h, run.w = w;
    return written;
}

template <class Rhs>
SolverSolution *integrate(const RKSolver &solver, const Rhs &rhs, const Problem &problem, double tol, double h0) {
    RungeKuttaRun run{};
    if (!begin_run(run, solver, problem, tol, h0)) return nullptr;
    std::size_t capacity = 0;
    if (!initial_capacity(problem.t0, problem.t1, h0, &capacity)) return nullptr;
    SolverSolution *solution = allocate_solution(capacity);
    if (solution == nullptr) return nullptr;
    store_entry(solution, 0, 0.0, problem.t0, problem.y0);
    std::size_t stored = 1;
    while (!run.finished || run.pending) {
        // Room grows only when an accepted point needs it, as the capacity is not observable.
        if (run.pending && stored == capacity && !double_capacity(solution, &capacity)) return nullptr;
        stored += advance_run(run, rhs, capacity - stored, static_cast<std::size_t>(-1), solution->t + stored,
                              solution->jd + stored, solution->y + stored);
    }
    solution->n = run.accepted;
    return solution;
}

// The force model as right-hand side, inlined into the stage loop.
struct OrbitRhs {
    double mass;
    void operator()(double, double, double *z, double *dydt) const { orbit_derivative(z, dydt, mass); }
};

inline SolverSolution *integrate_orbit(const RKSolver &solver, const Problem &problem, double tol, double h0) {
    return integrate(solver, OrbitRhs{problem.spacecraft.mass}, problem, tol, h0);
}

inline std::size_t advance_orbit(RungeKuttaRun &run, double mass, std::size_t room, std::size_t max_attempts, double *t,
                                 double *jd, double (*y)[6]) {
    return advance_run(run, OrbitRhs{mass}, room, max_attempts, t, jd, y);
}

}  // namespace MORVANTIC_INSTRUCTION_SET
}  // namespace morvantic

#endif
