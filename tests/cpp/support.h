// Small pieces shared by the C++ tests.
#ifndef MORVANTIC_TESTS_SUPPORT_H
#define MORVANTIC_TESTS_SUPPORT_H

#include <cstdint>
#include <cstring>

#include "core/types.h"

namespace morvantic_test {

// Owns a solution for the length of a test; null is fine.
struct Solution {
    SolverSolution *s;
    explicit Solution(SolverSolution *p) : s(p) {}
    Solution(const Solution &) = delete;
    Solution &operator=(const Solution &) = delete;
    ~Solution() { free_solver_solution(s); }
    SolverSolution *operator->() const { return s; }
};

// The bit pattern of a double, so that comparisons also tell -0 from +0 and NaNs apart.
inline std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline Solver as_solver(RKSolver rk) {
    Solver s{};
    s.rk = rk;
    return s;
}

inline Solver as_solver(SymplecticSolver symplectic) {
    Solver s{};
    s.symplectic = symplectic;
    return s;
}

}  // namespace morvantic_test

#endif
