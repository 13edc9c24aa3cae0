// Fixed-step symplectic drift–kick compositions: the driver and the coefficient sets.
#ifndef MORVANTIC_SYMPLECTIC_H
#define MORVANTIC_SYMPLECTIC_H

#include "morvantic/types.h"

extern "C" {
SolverSolution *symplectic_solve(SymplecticSolver solver, Problem problem, double h);

SymplecticSolver verlet(void);
SymplecticSolver yoshida4(void);
SymplecticSolver yoshida8(void);
}

#endif
