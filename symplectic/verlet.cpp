// Velocity Verlet, second order, as two drift-kick stages: drift 0 and kick h/2, then drift h
// and kick h/2 (kick-drift-kick with two evaluations of the right-hand side).
#include "morvantic/symplectic.h"

namespace morvantic {
namespace {

double verlet_c[2] = {0.0, 1.0};
double verlet_d[2] = {0.5, 0.5};

}  // namespace
}  // namespace morvantic

extern "C" SymplecticSolver verlet(void) { return SymplecticSolver{morvantic::verlet_c, morvantic::verlet_d, 2}; }
