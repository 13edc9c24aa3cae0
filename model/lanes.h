// A number type of W doubles, one satellite a lane, for running the same step over several
// satellites at once. Each operation is the IEEE operation lane by lane (+ - * / and sqrt are
// correctly rounded, so a lane's result is the double result bit for bit, whatever instructions
// the compiler picks); anything that is not correctly rounded (pow, exp, sin, ...) is called per
// lane with the scalar libm function. The vector width follows the translation unit's flags:
// taylor/lanes_*.cpp build it for the baseline, AVX2 and AVX-512 and the engine picks one at run
// time. The type lives in a namespace named after the instruction set (core/instruction_set.h),
// so the linker never hands one build's inline copy to another.
#ifndef MORVANTIC_MODEL_LANES_H
#define MORVANTIC_MODEL_LANES_H

#include <cmath>

#include "fourth_power.h"
#include "instruction_set.h"

// Every function here is inline in a namespace of its instruction set, so no call crosses
// between code built for different vector registers: GCC's note on that ABI does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace morvantic {
namespace model {
inline namespace MORVANTIC_INSTRUCTION_SET {

// The vector types of the widths the engine runs (an attribute of a dependent size is not taken).
template <int W>
struct PackOf;
template <>
struct PackOf<4> {
    typedef double type __attribute__((vector_size(4 * sizeof(double))));
};
template <>
struct PackOf<8> {
    typedef double type __attribute__((vector_size(8 * sizeof(double))));
};
// Their bit patterns, and the masks their comparisons give.
template <int W>
struct BitsOf;
template <>
struct BitsOf<4> {
    typedef long long type __attribute__((vector_size(4 * sizeof(double))));
};
template <>
struct BitsOf<8> {
    typedef long long type __attribute__((vector_size(8 * sizeof(double))));
};

template <int W>
struct Lanes {
    typedef typename PackOf<W>::type Pack;
    Pack v;
    Lanes() = default;
    Lanes(double k) : v(Pack{} + k) {}  // NOLINT: a constant stands for the same value in every lane
    static Lanes of(const Pack &p) {
        Lanes r;
        r.v = p;
        return r;
    }
    double operator[](int i) const { return v[i]; }
    void set(int i, double k) { v[i] = k; }
};

template <int W>
inline Lanes<W> operator+(const Lanes<W> &a, const Lanes<W> &b) {
    return Lanes<W>::of(a.v + b.v);
}
template <int W>
inline Lanes<W> operator-(const Lanes<W> &a, const Lanes<W> &b) {
    return Lanes<W>::of(a.v - b.v);
}
template <int W>
inline Lanes<W> operator*(const Lanes<W> &a, const Lanes<W> &b) {
    return Lanes<W>::of(a.v * b.v);
}
template <int W>
inline Lanes<W> operator/(const Lanes<W> &a, const Lanes<W> &b) {
    return Lanes<W>::of(a.v / b.v);
}
template <int W>
inline Lanes<W> operator-(const Lanes<W> &a) {
    return Lanes<W>::of(-a.v);
}
template <int W>
inline Lanes<W> operator+(const Lanes<W> &a, double k) {
    return Lanes<W>::of(a.v + k);
}
template <int W>
inline Lanes<W> operator+(double k, const Lanes<W> &a) {
    return Lanes<W>::of(k + a.v);
}
template <int W>
inline Lanes<W> operator-(const Lanes<W> &a, double k) {
    return Lanes<W>::of(a.v - k);
}
template <int W>
inline Lanes<W> operator-(double k, const Lanes<W> &a) {
    return Lanes<W>::of(k - a.v);
}
template <int W>
inline Lanes<W> operator*(const Lanes<W> &a, double k) {
    return Lanes<W>::of(a.v * k);
}
template <int W>
inline Lanes<W> operator*(double k, const Lanes<W> &a) {
    return Lanes<W>::of(k * a.v);
}
template <int W>
inline Lanes<W> operator/(const Lanes<W> &a, double k) {
    return Lanes<W>::of(a.v / k);
}
template <int W>
inline Lanes<W> operator/(double k, const Lanes<W> &a) {
    return Lanes<W>::of(k / a.v);
}

// sqrt is correctly rounded, so the loop may become one vector instruction without a changed bit.
template <int W>
inline Lanes<W> sqrt(const Lanes<W> &a) {
    Lanes<W> r;
    for (int i = 0; i < W; ++i) r.v[i] = __builtin_sqrt(a.v[i]);
    return r;
}

// The functions libm rounds in its own way: the scalar call lane by lane.
#define MORVANTIC_LANE_FUNCTION(name)                           \
    template <int W>                                            \
    inline Lanes<W> name(const Lanes<W> &a) {                   \
        Lanes<W> r;                                             \
        for (int i = 0; i < W; ++i) r.v[i] = std::name(a.v[i]); \
        return r;                                               \
    }
MORVANTIC_LANE_FUNCTION(sin)
MORVANTIC_LANE_FUNCTION(cos)
MORVANTIC_LANE_FUNCTION(exp)
MORVANTIC_LANE_FUNCTION(log)
#undef MORVANTIC_LANE_FUNCTION

template <int W>
inline Lanes<W> pow(const Lanes<W> &a, const Lanes<W> &b) {
    Lanes<W> r;
    for (int i = 0; i < W; ++i) r.v[i] = std::pow(a.v[i], b.v[i]);
    return r;
}
template <int W>
inline Lanes<W> atan2(const Lanes<W> &a, const Lanes<W> &b) {
    Lanes<W> r;
    for (int i = 0; i < W; ++i) r.v[i] = std::atan2(a.v[i], b.v[i]);
    return r;
}

// r^4 with pow's bits, lane by lane (the force model's J2 term finds it by argument lookup): the
// scalar fourth_power's exact squares and rounding test in vector registers for every lane at once
// (Dekker's split gives the same exact low parts as a fused multiply-add), pow itself in the lanes
// that test refuses.
template <int W>
inline Lanes<W> fourth_power(const Lanes<W> &r) {
    Lanes<W> out;
#if MORVANTIC_EXACT_FOURTH_POWER
    typedef typename Lanes<W>::Pack Pack;
    typedef typename BitsOf<W>::type Bits;
    const auto square_of = [](const Pack &a, Pack &hi, Pack &lo) {
        hi = a * a;
        const Pack split = 134217729.0 * a;
        const Pack a_hi = split - (split - a);
        const Pack a_lo = a - a_hi;
        lo = ((a_hi * a_hi - hi) + (a_hi * a_lo + a_hi * a_lo)) + a_lo * a_lo;
    };
    const Pack a = r.v;
    Pack square, square_lo, fourth, fourth_lo;
    square_of(a, square, square_lo);
    square_of(square, fourth, fourth_lo);
    const Pack tail = fourth_lo + (square * square_lo) * 2.0;
    const Pack rounded = fourth + tail;
    const Pack residual = (fourth - rounded) + tail;
    const Pack ulp = reinterpret_cast<Pack>(reinterpret_cast<Bits>(rounded) & 0x7ff0000000000000LL) * 0x1p-52;
    const Pack magnitude = reinterpret_cast<Pack>(reinterpret_cast<Bits>(residual) & 0x7fffffffffffffffLL);
    const Bits exact = (a > 0x1p-200) & (a < 0x1p200) & (magnitude < 0.4375 * ulp) & (rounded != ulp * 0x1p52);
    out.v = rounded;
    for (int i = 0; i < W; ++i)
        if (!exact[i]) out.v[i] = std::pow(a[i], 4.0);
#else
    for (int i = 0; i < W; ++i) out.v[i] = morvantic::fourth_power(r.v[i]);
#endif
    return out;
}

}  // namespace MORVANTIC_INSTRUCTION_SET
}  // namespace model
}  // namespace morvantic

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif
