// Allocation of SolverSolution records on the C heap, shared by both drivers. Every failure
// releases what was allocated and reports null; no size is ever computed with overflow.
#ifndef MORVANTIC_CORE_SOLUTION_H
#define MORVANTIC_CORE_SOLUTION_H

#include <cstddef>

#include "instruction_set.h"
#include "morvantic/types.h"

namespace morvantic {

constexpr std::size_t kBytesPerEntry = 8 * sizeof(double);  // t, jd and six state doubles

// The record with room for `capacity` entries in each array, or null.
SolverSolution *allocate_solution(std::size_t capacity);

// Doubles the room of all three arrays, keeping their contents (y, then t, then jd), and
// updates *capacity. On failure releases the whole solution and returns false.
bool double_capacity(SolverSolution *solution, std::size_t *capacity);

// Converts a finite, non-negative entry count held as a double, or returns false when it is
// non-finite or too large to allocate.
bool entry_count(double count, std::size_t *out);

inline namespace MORVANTIC_INSTRUCTION_SET {

inline void store_entry(SolverSolution *solution, std::size_t i, double t, double jd, const double *y) {
    solution->t[i] = t;
    solution->jd[i] = jd;
    for (int k = 0; k < 6; ++k) solution->y[i][k] = y[k];
}

}  // namespace MORVANTIC_INSTRUCTION_SET
}  // namespace morvantic

#endif
