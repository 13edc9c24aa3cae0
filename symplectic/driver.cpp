#include <cmath>
#include <cstdio>

#include "force_model.h"
#include "model.h"
#include "morvantic/symplectic.h"
#include "solution.h"
#include "symplectic_run.h"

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

bool begin_symplectic_run(SymplecticRun &run, const SymplecticSolver &solver, const Problem &problem, double h) {
    if (solver.num_stages > 0 && (solver.c == nullptr || solver.d == nullptr)) return false;
    if (problem.t0 > problem.t1) {
        std::fprintf(stderr, "Error: t0 > t1\n");
        return false;
    }
    if (h <= 0) {
        std::fprintf(stderr, "Error: h0 <= 0\n");
        return false;
    }
    std::size_t count = 0;
    if (!std::isfinite(h) || !entry_count(std::ceil(((problem.t1 - problem.t0) * SECONDS_PER_DAY) / h), &count))
        return false;  // a non-finite span or step, or more entries than memory can address
    run.solver = solver;
    for (int k = 0; k < 6; ++k) run.state[k] = problem.y0[k];
    run.t = 0.0;
    run.jd = problem.t0;
    run.h = h;
    run.w = h / SECONDS_PER_DAY;
    run.mass = problem.spacecraft.mass;
    run.next = 1;
    run.count = count;
    run.step_given = false;
    return true;
}

namespace {

// The drift-kick loop over a field: `field(time, state, derivative)` at each kick, the time the
// sum of the drifts before it. The library's field (TimeFree) reads no time.
template <class Field>
std::size_t advance_over(SymplecticRun &run, std::size_t room, double *t_out, double *jd_out, double (*y_out)[6],
                         const Field &field) {
    const SymplecticSolver &solver = run.solver;
    const double h = run.h, w = run.w;
    double state[6];
    for (int k = 0; k < 6; ++k) state[k] = run.state[k];
    double t = run.t, jd = run.jd;
    std::size_t written = 0;
    for (; run.next < run.count && written < room; ++run.next, ++written) {
        double drifted = 0.0;  // of the step, in units of h
        // A step given by lanes of runs is this state's, bit for bit.
        const bool given = run.step_given;
        run.step_given = false;
        if (given)
            for (int k = 0; k < 6; ++k) state[k] = run.given_state[k];
        for (std::size_t k = 0; k < solver.num_stages && !given; ++k) {
            double derivative[6];
            drift(state, solver.c[k], h);
            if (Field::reads_time) drifted = drifted + solver.c[k];
            field(t + drifted * h, state, derivative);
            kick(state, derivative, solver.d[k], h);
        }
        t = t + h;
        jd = jd + w;
        t_out[written] = t;
        jd_out[written] = jd;
        for (int k = 0; k < 6; ++k) y_out[written][k] = state[k];
    }
    for (int k = 0; k < 6; ++k) run.state[k] = state[k];
    run.t = t, run.jd = jd;
    return written;
}

struct TimeFree {
    static constexpr bool reads_time = false;
    double mass;
    void operator()(double, const double *state, double *derivative) const {
        orbit_derivative(state, derivative, mass);
    }
};

struct UnderModel {
    static constexpr bool reads_time = true;
    const model::Model *model;
    double mass;
    void operator()(double t, const double *state, double *derivative) const {
        model::derivative(model, t, state, mass, derivative);
    }
};

}  // namespace

std::size_t advance_symplectic_run(SymplecticRun &run, std::size_t room, double *t_out, double *jd_out,
                                   double (*y_out)[6], const model::Model *model) {
    if (model != nullptr && !model->seed)
        return advance_over(run, room, t_out, jd_out, y_out, UnderModel{model, run.mass});
    return advance_over(run, room, t_out, jd_out, y_out, TimeFree{run.mass});
}

}  // namespace morvantic

extern "C" SolverSolution *symplectic_solve(SymplecticSolver solver, Problem problem, double h) {
    morvantic::SymplecticRun run;
    if (!morvantic::begin_symplectic_run(run, solver, problem, h)) return nullptr;
    // Equal epochs give no entry to count, yet entry 0 is always the start: room for one.
    SolverSolution *solution = morvantic::allocate_solution(run.count > 0 ? run.count : 1);
    if (solution == nullptr) return nullptr;
    solution->n = run.count;
    morvantic::store_entry(solution, 0, 0.0, problem.t0, problem.y0);
    if (run.count > 1)
        morvantic::advance_symplectic_run(run, run.count - 1, solution->t + 1, solution->jd + 1, solution->y + 1);
    return solution;
}
