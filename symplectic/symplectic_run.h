// A symplectic propagation that can be advanced piece by piece; symplectic_solve drives one to
// its end in a single call.
#ifndef MORVANTIC_SYMPLECTIC_RUN_H
#define MORVANTIC_SYMPLECTIC_RUN_H

#include <cstddef>

#include "morvantic/types.h"

namespace morvantic {
namespace model {
struct Model;
}

struct SymplecticRun {
    SymplecticSolver solver;
    double state[6];
    double t, jd, h, w, mass;
    std::size_t next;   // the index of the next point to compute
    std::size_t count;  // the points of the whole run, the start included
    // The next step's end state, computed in lanes with other runs' (symplectic_lanes.h).
    bool step_given = false;
    double given_state[6] = {};
    const model::Model *lane_model = nullptr;  // the model lanes step it under (null: the library's)
};

// Checks the request as symplectic_solve does (printing its messages) and sets up the run at
// the start point, which is not written out. False when the request is refused.
bool begin_symplectic_run(SymplecticRun &run, const SymplecticSolver &solver, const Problem &problem, double h);

// Computes up to `room` further points into t, jd and y; returns how many. Under a run-time
// `model` (null: the library's own) each kick reads the field at its own time, the sum of the
// drifts before it: in the phase space extended by time the split stays symplectic.
std::size_t advance_symplectic_run(SymplecticRun &run, std::size_t room, double *t, double *jd, double (*y)[6],
                                   const model::Model *model = nullptr);

}  // namespace morvantic

#endif
