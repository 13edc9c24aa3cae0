/*
 * Hands one orbit propagation to the driver for its solver type; types without a case, Taylor
 * among them, give null.
 */
#include "morvantic/dynamics.h"
#include "morvantic/propagate.h"
#include "morvantic/rk.h"
#include "morvantic/symplectic.h"

extern "C" SolverSolution *propagate_orbit(Problem problem, Solver solver, enum SolverType type, double h0,
                                           double tol) {
    switch (static_cast<int32_t>(type)) {
        case RK: return rk_solve(solver.rk, orbit_dynamics, problem, tol, h0);
        // The tolerance is not passed on here.
        case SYMPLECTIC: return symplectic_solve(solver.symplectic, problem, h0);
        default: return nullptr;
    }
}
