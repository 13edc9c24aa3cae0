// The Taylor step rule over the number type: double for a run, model::Lanes for several runs at
// once. Its power x^(1/n) is written here with + - * /, comparisons and exact operations on the
// bits of numbers, so that every lane gives the scalar rule's bits and no lane calls libm.
// The rule is a heuristic (taylor.cpp): the power needs relative accuracy near 1e-15, not
// libm's last bit.
#ifndef MORVANTIC_TAYLOR_STEP_RULE_H
#define MORVANTIC_TAYLOR_STEP_RULE_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "force_model.h"
#include "instruction_set.h"
#include "lanes.h"

#if defined(__GNUC__)  // clang too
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace morvantic {
inline namespace MORVANTIC_INSTRUCTION_SET {
namespace step_rule {

// Comparisons and selections, as branches for double and lane masks for lanes.
inline bool less(double a, double b) { return a < b; }
inline bool differs(double a, double b) { return a != b; }
inline bool not_below(double a, double b) { return a >= b; }
inline bool both(bool a, bool b) { return a && b; }
inline bool either(bool a, bool b) { return a || b; }
inline bool negate(bool a) { return !a; }
inline double pick(bool c, double a, double b) { return c ? a : b; }
inline double magnitude(double a) { return std::fabs(a); }

template <int W>
inline auto less(const model::Lanes<W> &a, const model::Lanes<W> &b) {
    return a.v < b.v;
}
template <int W>
inline auto differs(const model::Lanes<W> &a, const model::Lanes<W> &b) {
    return a.v != b.v;
}
template <int W>
inline auto not_below(const model::Lanes<W> &a, const model::Lanes<W> &b) {
    return a.v >= b.v;
}
template <class M>
inline M both(const M &a, const M &b) {
    return a & b;
}
template <class M>
inline M either(const M &a, const M &b) {
    return a | b;
}
template <class M>
inline M negate(const M &a) {
    return ~a;
}
template <int W, class M>
inline model::Lanes<W> pick(const M &c, const model::Lanes<W> &a, const model::Lanes<W> &b) {
    return model::Lanes<W>::of(c ? a.v : b.v);
}
template <int W>
inline model::Lanes<W> magnitude(const model::Lanes<W> &a) {
    model::Lanes<W> r;
    for (int i = 0; i < W; ++i) r.v[i] = __builtin_fabs(a.v[i]);
    return r;
}

// The exact parts of the power: x = m 2^e with m in [1, 2) for a positive normal x, and 2^k
// for an integer k in [-1022, 1023], from the bits of the number (the same bits in every lane).
inline void split(double x, double &m, double &e) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    const std::uint64_t mantissa = (b & 0x000fffffffffffffull) | 0x3ff0000000000000ull;
    const std::uint64_t exponent = (b >> 52) | 0x4330000000000000ull;
    std::memcpy(&m, &mantissa, sizeof m);
    std::memcpy(&e, &exponent, sizeof e);
    e = e - (0x1p52 + 1023.0);
}
inline double two_to(double k) {
    const double biased = k + (0x1p52 + 1023.0);
    std::uint64_t b;
    std::memcpy(&b, &biased, sizeof b);
    b <<= 52;
    double r;
    std::memcpy(&r, &b, sizeof r);
    return r;
}

template <int W>
struct BitsOf;
template <>
struct BitsOf<4> {
    typedef std::uint64_t type __attribute__((vector_size(4 * sizeof(double))));
};
template <>
struct BitsOf<8> {
    typedef std::uint64_t type __attribute__((vector_size(8 * sizeof(double))));
};

template <int W>
inline void split(const model::Lanes<W> &x, model::Lanes<W> &m, model::Lanes<W> &e) {
    typedef typename BitsOf<W>::type U;
    typedef typename model::Lanes<W>::Pack P;
    const U b = (U)x.v;
    const U mantissa = (b & 0x000fffffffffffffull) | 0x3ff0000000000000ull;
    const U exponent = (b >> 52) | 0x4330000000000000ull;
    m = model::Lanes<W>::of((P)mantissa);
    e = model::Lanes<W>::of((P)exponent) - (0x1p52 + 1023.0);
}
template <int W>
inline model::Lanes<W> two_to(const model::Lanes<W> &k) {
    typedef typename BitsOf<W>::type U;
    typedef typename model::Lanes<W>::Pack P;
    const model::Lanes<W> biased = k + (0x1p52 + 1023.0);
    const U b = (U)biased.v << 52;
    return model::Lanes<W>::of((P)b);
}

// ln 2 in two parts, the first with 32 significant bits, so that its product by an exponent of
// at most 11 bits is exact.
constexpr double kLn2High = 0x1.62e42feep-1, kLn2Low = 0x1.a39ef35793c76p-33;
constexpr double kLn2 = 0x1.62e42fefa39efp-1;

// x^(1/n) for n >= 1: exp(ln(x) / n), with x = m 2^e (subnormals scaled up first) and m in
// [sqrt(1/2), sqrt(2)], ln m by the series of atanh in (m - 1) / (m + 1) through s^19, and exp
// by its Taylor polynomial of degree 12 on [-ln 2 / 2, ln 2 / 2] and an exact scaling; both
// polynomials in Estrin's order, to shorten the chain of dependent operations. Relative error
// near 1e-14 over every positive finite x; 0, +Inf, NaN and negative x give x itself (so a step
// from them is still refused or, for +Inf, unbounded).
template <class T>
T root(const T &x, const T &n) {
    const auto tiny = less(x, T(0x1p-1000));
    T m, e;
    split(pick(tiny, x * T(0x1p+128), x), m, e);
    e = pick(tiny, e - T(128.0), e);
    const auto high = less(T(0x1.6a09e667f3bcdp+0), m);  // above sqrt(2)
    m = pick(high, m * T(0.5), m);
    e = pick(high, e + T(1.0), e);
    const T s = (m - T(1.0)) / (m + T(1.0)), s2 = s * s, s4 = s2 * s2, s8 = s4 * s4;
    auto odd = [&](int j) { return T(1.0 / (2.0 * j + 1.0)); };  // the weight of s^(2j+1)
    const T series = ((odd(0) + odd(1) * s2) + (odd(2) + odd(3) * s2) * s4) +
                     ((odd(4) + odd(5) * s2) + (odd(6) + odd(7) * s2) * s4) * s8 + (odd(8) + odd(9) * s2) * (s8 * s8);
    const T ln_m = (s + s) * series;
    const T ln_x = e * T(kLn2High) + (e * T(kLn2Low) + ln_m);
    const T z = ln_x / n;
    // z = k ln 2 + r; k rounded to the nearest integer by adding and removing 1.5 2^52.
    const T k = (z * T(1.0 / kLn2) + T(0x1.8p52)) - T(0x1.8p52);
    const T r = (z - k * T(kLn2High)) - k * T(kLn2Low), r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    constexpr double c[13] = {
        1.0,        1.0,         1.0 / 2,      1.0 / 6,       1.0 / 24,       1.0 / 120,      1.0 / 720,
        1.0 / 5040, 1.0 / 40320, 1.0 / 362880, 1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600};
    auto pair = [&](int j) { return T(c[j]) + T(c[j + 1]) * r; };
    const T exp_r =
        ((pair(0) + pair(2) * r2) + (pair(4) + pair(6) * r2) * r4) + ((pair(8) + pair(10) * r2) + T(c[12]) * r4) * r8;
    // 2^k in two factors, |k| <= 1075: each within the normal exponents.
    const T j = pick(less(k, T(-1000.0)), T(-200.0), pick(less(T(1000.0), k), T(200.0), T(0.0)));
    const T y = (exp_r * two_to(k - j)) * two_to(j);
    return pick(both(less(T(0.0), x), less(x, T(INFINITY))), y, x);
}

// The largest magnitude of three position coefficients.
template <class T>
T largest_magnitude(const T &x, const T &y, const T &z) {
    const T a = magnitude(x), b = magnitude(y), c = magnitude(z);
    const T ab = pick(not_below(a, b), a, b);
    return pick(not_below(ab, c), ab, c);
}

// The length of a step whose series has the largest position coefficients `last` and `before` at
// the run's `order` and the order below, from position (px, py, pz) at t of a run covering
// `span` with largest step `max_step` and tolerance `tol` (taylor.cpp): shortened to the
// largest step and to land on the span (then exactly the span's remaining seconds), or 0 where
// no step can be made (non-finite coefficients, or a step that would not move the time).
template <class T>
T step_length(const T &px, const T &py, const T &pz, const T &tol, const T &last, const T &before, const T &order,
              const T &t, const T &span, const T &max_step) {
    using std::sqrt;
    const T remaining = span - t;
    const T radius = sqrt((px * px + py * py) + pz * pz);
    const T error = tol * pick(less(T(EARTH_RADIUS), radius), radius, T(EARTH_RADIUS));
    const T h_last = root(error / last, order);
    const T h_before = root(error / before, order - T(1.0));
    T h = pick(less(h_before, h_last), h_before, h_last);
    h = pick(less(max_step, h), max_step, h);
    const auto short_of_end = less(h, remaining);
    const auto moves = either(negate(short_of_end), differs(t + h, t));
    const auto ok = both(both(less(T(0.0), h), less(h, T(INFINITY))), moves);
    return pick(ok, pick(short_of_end, h, remaining), T(0.0));
}

}  // namespace step_rule
}  // namespace MORVANTIC_INSTRUCTION_SET
}  // namespace morvantic

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#endif
