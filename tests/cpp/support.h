// Small pieces shared by the C++ tests.
#ifndef MORVANTIC_TESTS_SUPPORT_H
#define MORVANTIC_TESTS_SUPPORT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "morvantic/engine.h"
#include "morvantic/methods.h"
#include "morvantic/types.h"
#include "run_options.h"

// Defined where a sanitizer runs: it keeps its own allocator and reserves more address space
// than the tests' limits allow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORVANTIC_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MORVANTIC_UNDER_SANITIZER 1
#endif
#endif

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

// The driver's arguments for a run of `method` over `span` seconds as the package forms them:
// the first step at most the span, a symplectic run in the fewest equal steps of at most h0
// with its driver asked for half a step more.
struct Arguments {
    double h0, driver_end;
    std::size_t expected;
};

inline Arguments arguments(std::size_t method, double span, double h0) {
    if (morvantic_method_family(method) != SYMPLECTIC) return {h0 > span ? span : h0, span / SECONDS_PER_DAY, 0};
    const double steps = std::fmax(std::ceil(span / h0), 1.0);
    h0 = span / steps;
    return {h0, (span + 0.5 * h0) / SECONDS_PER_DAY, static_cast<std::size_t>(steps) + 1};
}

inline MorvanticRun *open_run(std::size_t method, const double *y0, double span, double h0, double tol, int mode,
                              double every = 0.0, double mass = 1000.0) {
    const Arguments a = arguments(method, span, h0);
    return ::open_run(method, y0, mass, span, a.driver_end, a.h0, tol, a.expected, mode, every);
}

// What a run wrote, advanced `room` points and `attempts` steps at a time, and its status.
struct Output {
    std::vector<double> t, jd, y;
    int status = MORVANTIC_RUNNING;
};

inline Output drain(MorvanticRun *run, std::size_t room, std::size_t attempts, std::size_t most_calls = 10000000) {
    Output out;
    if (run == nullptr) {
        out.status = MORVANTIC_FAILED;
        return out;
    }
    std::vector<double> t(room), jd(room), y(6 * room);
    for (std::size_t calls = 0; out.status == MORVANTIC_RUNNING && calls < most_calls; ++calls) {
        std::size_t written = 0;
        out.status = morvantic_run_advance(run, room, attempts, t.data(), jd.data(), y.data(), &written);
        if (written > room) {
            out.status = MORVANTIC_FAILED;
            break;
        }
        out.t.insert(out.t.end(), t.begin(), t.begin() + written);
        out.jd.insert(out.jd.end(), jd.begin(), jd.begin() + written);
        out.y.insert(out.y.end(), y.begin(), y.begin() + 6 * written);
    }
    return out;
}

// The events a run found, in its order.
struct Events {
    std::vector<int> which, direction;
    std::vector<double> t, jd, y;
};

inline Events events_of(const MorvanticRun *run) {
    Events e;
    const std::size_t n = morvantic_run_event_count(run);
    e.which.resize(n), e.direction.resize(n), e.t.resize(n), e.jd.resize(n), e.y.resize(6 * n);
    if (n > 0) morvantic_run_events(run, 0, n, e.which.data(), e.direction.data(), e.t.data(), e.jd.data(), e.y.data());
    return e;
}

// A double from a fuzzer's input: the special values often, else one within `range` or any at all.
template <class Provider>
double any_double(Provider &in, double range) {
    switch (in.template ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return NAN;
        case 1: return INFINITY;
        case 2: return -INFINITY;
        case 3: return 0.0;
        case 4: return 5e-324;
        case 5: return in.template ConsumeFloatingPointInRange<double>(-range, range);
        default: return in.template ConsumeFloatingPoint<double>();
    }
}

}  // namespace morvantic_test

#endif
