// r^4 with the bits of the math library's pow(r, 4.0), in a third of its time.
//
// glibc's pow (2.28 and later) is within 0.54 ulp of the exact x^y: sysdeps/ieee754/dbl-64/
// e_pow.c derives the bound from exp's 0.511 ulp and log's relative error of 1.5 x 2^-68 times
// |y log x|, both without FMA, smaller with it. Before its final rounding pow is therefore
// within 0.044 ulp of the exact value, and wherever the exact r^4 lies farther than that from
// a rounding midpoint, pow returns the correctly rounded r^4. Two exact squares (Dekker's
// product, or a fused multiply-add where the build has one) give r^4 to about 2^-100 relative,
// enough to round it and to see how far it lies from a midpoint. Closer than 1/16 ulp, on a
// power of two (where the ulp changes) or outside the range where the squares neither
// underflow nor overflow, pow itself answers: about one call in eight. Any other math library,
// and any evaluation in wider registers, always calls pow. Over 10^10 random radii glibc
// 2.36 missed the correct rounding of r^4 in 0.084 % of the cases, all within 0.0103 ulp of a
// midpoint.
#ifndef MORVANTIC_CORE_FOURTH_POWER_H
#define MORVANTIC_CORE_FOURTH_POWER_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "instruction_set.h"

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28)) && FLT_EVAL_METHOD == 0
#define MORVANTIC_EXACT_FOURTH_POWER 1
#else
#define MORVANTIC_EXACT_FOURTH_POWER 0
#endif

namespace morvantic {
inline namespace MORVANTIC_INSTRUCTION_SET {

// a * a = hi + lo exactly, for |a| whose square neither overflows nor underflows. A fused
// multiply-add gives the low part in one operation; without it Dekker's split does.
inline void exact_square(double a, double &hi, double &lo) {
    hi = a * a;
#ifdef __FMA__
    lo = __builtin_fma(a, a, -hi);
#else
    const double split = 134217729.0 * a;  // 2^27 + 1: halves a into two 26-bit parts
    const double a_hi = split - (split - a);
    const double a_lo = a - a_hi;
    lo = ((a_hi * a_hi - hi) + (a_hi * a_lo + a_hi * a_lo)) + a_lo * a_lo;
#endif
}

// The spacing of doubles at s, for a positive normal s.
inline double ulp_at(double s) {
    std::uint64_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    bits &= 0x7ff0000000000000u;
    double binade;
    std::memcpy(&binade, &bits, sizeof binade);
    return binade * 0x1p-52;
}

// True, with the correctly rounded r^4 in *result, when that is provably what pow returns.
inline bool fourth_power_without_pow(double r, double *result) {
#if MORVANTIC_EXACT_FOURTH_POWER
    if (!(r > 0x1p-200 && r < 0x1p200)) return false;  // also refuses NaN and negative r
    double square, square_lo, fourth, fourth_lo;
    exact_square(r, square, square_lo);
    exact_square(square, fourth, fourth_lo);
    // r^4 - fourth = fourth_lo + 2 square square_lo + square_lo^2; the last term is below
    // 2^-104 of r^4 and the roundings here are smaller still.
    const double tail = fourth_lo + (square * square_lo) * 2.0;
    const double rounded = fourth + tail;
    const double residual = (fourth - rounded) + tail;  // fourth - rounded is exact (Sterbenz)
    const double ulp = ulp_at(rounded);
    if (!(std::fabs(residual) < 0.4375 * ulp) || rounded == ulp * 0x1p52) return false;
    *result = rounded;
    return true;
#else
    (void)r;
    (void)result;
    return false;
#endif
}

inline double fourth_power(double r) {
    double result;
    if (fourth_power_without_pow(r, &result)) return result;
    return std::pow(r, 4.0);
}

}  // namespace MORVANTIC_INSTRUCTION_SET
}  // namespace morvantic

#endif
