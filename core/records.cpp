#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "morvantic/types.h"

// The layout is published to Python; a change here breaks every caller there.
static_assert(sizeof(Spacecraft) == 24 && alignof(Spacecraft) == 8, "Spacecraft layout");
static_assert(offsetof(Spacecraft, aerodynamic_area) == 8 && offsetof(Spacecraft, drag_coefficient) == 16,
              "Spacecraft layout");
static_assert(sizeof(Problem) == 88 && offsetof(Problem, t1) == 8 && offsetof(Problem, spacecraft) == 16 &&
                  offsetof(Problem, y0) == 40,
              "Problem layout");
static_assert(sizeof(SolverType) == 4 && SolverType(-1) < SolverType(0), "SolverType is a signed 32-bit enum");
static_assert(sizeof(ButcherTableau) == 24 && offsetof(ButcherTableau, b) == 8 && offsetof(ButcherTableau, c) == 16,
              "ButcherTableau layout");
static_assert(sizeof(RKSolver) == 40 && offsetof(RKSolver, err_corr) == 8 && offsetof(RKSolver, is_adaptive) == 16 &&
                  offsetof(RKSolver, num_stages) == 24 && offsetof(RKSolver, order) == 32,
              "RKSolver layout");
static_assert(sizeof(SymplecticSolver) == 24 && offsetof(SymplecticSolver, d) == 8 &&
                  offsetof(SymplecticSolver, num_stages) == 16,
              "SymplecticSolver layout");
static_assert(sizeof(Solver) == 40 && offsetof(Solver, rk) == 0 && offsetof(Solver, symplectic) == 0, "Solver layout");
static_assert(sizeof(SolverSolution) == 32 && offsetof(SolverSolution, jd) == 8 && offsetof(SolverSolution, y) == 16 &&
                  offsetof(SolverSolution, n) == 24,
              "SolverSolution layout");

extern "C" {

Spacecraft initialize_spacecraft(double mass) { return Spacecraft{mass, 0.0, 0.0}; }

Problem initialize_problem(double t0, double t1, double *y0, Spacecraft spacecraft) {
    Problem problem{t0, t1, spacecraft, {}};
    if (y0 == nullptr) {
        // A null state from the binding yields a problem that no driver can turn into numbers.
        for (double &v : problem.y0) v = std::numeric_limits<double>::quiet_NaN();
    } else {
        std::memcpy(problem.y0, y0, sizeof problem.y0);
    }
    return problem;
}

Solver cast_to_solver(void *solver) {
    Solver copy;
    if (solver == nullptr)
        std::memset(&copy, 0, sizeof copy);  // a zeroed record, which both drivers refuse
    else
        std::memcpy(&copy, solver, sizeof copy);
    return copy;
}

void free_solver_solution(SolverSolution *solution) {
    if (solution == nullptr) return;
    std::free(solution->t);
    std::free(solution->jd);
    std::free(solution->y);
    std::free(solution);
}

double dot(double *a, double *b) {
    if (a == nullptr || b == nullptr) return std::numeric_limits<double>::quiet_NaN();
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

// Each component is stored before the next one reads its operands, so an output that
// aliases an input does not give the vector product; callers pass an array of its own.
void cross(double *a, double *b, double *out) {
    if (a == nullptr || b == nullptr || out == nullptr) return;
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}
}
