/*
 * Owns the sizing of a solution's three arrays (t, jd and y) on the C heap. A count held as a
 * double passes through entry_count, and kMaxEntries bounds every capacity before it is multiplied
 * into bytes. After a failed double_capacity the caller's pointer is dead and must not be used or
 * freed again.
 */
#include "solution.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace morvantic {

namespace {
constexpr std::size_t kMaxEntries = SIZE_MAX / kBytesPerEntry;
}

bool entry_count(double count, std::size_t *out) {
    // 2^64 is the first double that does not fit; comparing first keeps the cast defined.
    if (!(count >= 0.0) || !(count < 18446744073709551616.0)) return false;
    // The cast drops a fraction, so 2.9 gives 2. NaN has already failed the first comparison, and
    // *out is written only on success.
    const auto n = static_cast<std::size_t>(count);
    if (n > kMaxEntries) return false;
    *out = n;
    return true;
}

SolverSolution *allocate_solution(std::size_t capacity) {
    if (capacity > kMaxEntries) return nullptr;
    auto *solution = static_cast<SolverSolution *>(std::malloc(sizeof(SolverSolution)));
    if (solution == nullptr) return nullptr;
    solution->t = static_cast<double *>(std::malloc(capacity * sizeof(double)));
    solution->jd = static_cast<double *>(std::malloc(capacity * sizeof(double)));
    solution->y = static_cast<double(*)[6]>(std::malloc(capacity * sizeof(double[6])));
    solution->n = 0;
    // Tested only once all three pointers are assigned, so the release is never handed an
    // uninitialised one.
    if (solution->t == nullptr || solution->jd == nullptr || solution->y == nullptr) {
        free_solver_solution(solution);
        return nullptr;
    }
    return solution;
}

bool double_capacity(SolverSolution *solution, std::size_t *capacity_io) {
    // Halving the limit keeps the doubled capacity within kMaxEntries, and so its byte counts
    // below SIZE_MAX.
    if (*capacity_io > kMaxEntries / 2) {
        free_solver_solution(solution);
        return false;
    }
    const std::size_t capacity = *capacity_io * 2;
    void *y = std::realloc(solution->y, capacity * sizeof(double[6]));
    // Stored at once, because a successful realloc has already given up the old block. A null
    // result skips the later reallocs and runs down to jd, so the single test of jd covers all
    // three.
    if (y != nullptr) solution->y = static_cast<double(*)[6]>(y);
    void *t = y == nullptr ? nullptr : std::realloc(solution->t, capacity * sizeof(double));
    if (t != nullptr) solution->t = static_cast<double *>(t);
    void *jd = t == nullptr ? nullptr : std::realloc(solution->jd, capacity * sizeof(double));
    if (jd != nullptr) solution->jd = static_cast<double *>(jd);
    if (jd == nullptr) {
        free_solver_solution(solution);  // realloc keeps the old block on failure
        return false;
    }
    *capacity_io = capacity;
    return true;
}

}  // namespace morvantic
