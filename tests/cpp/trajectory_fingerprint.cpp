// Prints every bit of a set of propagations, one method a line, so that builds at
// different optimisation levels can be compared byte for byte.
#include <cstdio>
#include <cstring>

#include "morvantic/propagate.h"
#include "morvantic/rk.h"
#include "morvantic/symplectic.h"

namespace {

void print_bits(const char *name, SolverSolution *s, std::size_t entries) {
    std::printf("%s %zu", name, s->n);
    auto hex = [](const void *p, std::size_t bytes) {
        const auto *b = static_cast<const unsigned char *>(p);
        for (std::size_t i = 0; i < bytes; ++i) std::printf("%02x", b[i]);
    };
    std::printf(" ");
    hex(s->t, entries * sizeof(double));
    hex(s->jd, entries * sizeof(double));
    hex(s->y, entries * sizeof s->y[0]);
    std::printf("\n");
    free_solver_solution(s);
}

}  // namespace

int main() {
    double y0[6] = {6778137.0, 1000.0, -2000.0, 1.5, 4786.0, 6036.0};
    const Problem leo = initialize_problem(2451545.0, 2451545.25, y0, initialize_spacecraft(1000));
    struct {
        const char *name;
        RKSolver solver;
        double h0, tol;
    } rk[] = {{"rk4", rk4(), 30, 1e-6}, {"rk45", rk45(), 60, 1e-3}, {"rk1012", rk1012(), 60, 1e-9}};
    for (auto &m : rk) {
        SolverSolution *s = propagate_orbit(leo, cast_to_solver(&m.solver), RK, m.h0, m.tol);
        print_bits(m.name, s, s->n + 1);
    }
    struct {
        const char *name;
        SymplecticSolver solver;
    } sy[] = {{"verlet", verlet()}, {"yoshida4", yoshida4()}, {"yoshida8", yoshida8()}};
    for (auto &m : sy) {
        Solver solver{};
        solver.symplectic = m.solver;
        SolverSolution *s = propagate_orbit(leo, solver, SYMPLECTIC, 30, 0);
        print_bits(m.name, s, s->n);
    }
    SolverSolution *toy = solver_toy_problem_test();
    print_bits("toy", toy, toy->n + 1);
    return 0;
}
