// Small pieces shared by the C++ tests.
#ifndef MORVANTIC_TESTS_SUPPORT_H
#define MORVANTIC_TESTS_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "morvantic/methods.h"
#include "morvantic/types.h"

namespace morvantic_test {

// The records of every Runge–Kutta method in the library's list.
inline std::vector<RKSolver> runge_kutta_methods() {
    std::vector<RKSolver> records;
    for (std::size_t i = 0; i < morvantic_method_count(); ++i)
        if (morvantic_method_family(i) == RK) records.push_back(morvantic_method_record(i)->rk);
    return records;
}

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

// Equal bits, or both NaN: which operand's NaN an operation passes on, and with it the sign, is
// the compiler's choice (it may swap the operands of x + y), so NaN bits can differ between
// builds while every other value is identical.
inline bool same_value(double a, double b) { return bits(a) == bits(b) || (a != a && b != b); }

// The same length and the same value (as same_value tells it) in every entry.
inline bool same_values(const std::vector<double> &a, const std::vector<double> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_value(a[i], b[i])) return false;
    return true;
}

// Both null, or the same count and the same values in every entry.
inline bool same_solution(const SolverSolution *a, const SolverSolution *b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a->n != b->n) return false;
    for (std::size_t i = 0; i <= a->n; ++i) {
        if (!same_value(a->t[i], b->t[i]) || !same_value(a->jd[i], b->jd[i])) return false;
        for (int k = 0; k < 6; ++k)
            if (!same_value(a->y[i][k], b->y[i][k])) return false;
    }
    return true;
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
