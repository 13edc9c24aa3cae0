// Yoshida's symmetric compositions of leapfrog steps (H. Yoshida, 1990): fourth order from
// three steps, eighth order from fifteen (his solution A).
//
// Composed leapfrog steps with weights s[0..m-1] become m + 1 drift-kick stages: the half
// drifts of neighbouring steps merge, so c = (s0/2, (s0+s1)/2, ..., (s[m-2]+s[m-1])/2, s[m-1]/2)
// and d = (s0, ..., s[m-1], 0), the last stage being a drift with no kick.
//
// The coefficients are computed once, on the first call, by a thread-safe initialisation of a
// function-local static; every record points to the same two arrays, which are never written
// again, so constructors and propagations may run on any number of threads at once.
#include <cmath>
#include <cstddef>

#include "morvantic/symplectic.h"

namespace morvantic {
namespace {

template <std::size_t Steps>
struct Composition {
    double c[Steps + 1];
    double d[Steps + 1];
};

template <std::size_t Steps>
Composition<Steps> compose(const double (&s)[Steps]) {
    Composition<Steps> out{};
    out.c[0] = s[0] * 0.5;
    for (std::size_t k = 1; k < Steps; ++k) out.c[k] = (s[k - 1] + s[k]) * 0.5;
    out.c[Steps] = s[Steps - 1] * 0.5;
    for (std::size_t k = 0; k < Steps; ++k) out.d[k] = s[k];
    out.d[Steps] = 0.0;
    return out;
}

Composition<3> &yoshida4_coefficients() {
    static Composition<3> coefficients = [] {
        const double a = std::pow(2.0, 1.0 / 3);  // the cube root of 2, rounded twice
        const double w1 = 1 / (2 - a);
        const double w0 = -(a / (2 - a));
        const double s[3] = {w1, w0, w1};
        return compose(s);
    }();
    return coefficients;
}

Composition<15> &yoshida8_coefficients() {
    static Composition<15> coefficients = [] {
        const double w1 = -1.61582374150097, w2 = -2.44699182370524, w3 = -0.0071698941970812, w4 = 2.44002732616735,
                     w5 = 0.157739928123617, w6 = 1.82020630970714, w7 = 1.04242620869991;
        const double w0 = 1 - 2 * (w1 + w2 + w3 + w4 + w5 + w6 + w7);  // the weights sum to 1
        const double s[15] = {w7, w6, w5, w4, w3, w2, w1, w0, w1, w2, w3, w4, w5, w6, w7};
        return compose(s);
    }();
    return coefficients;
}

}  // namespace
}  // namespace morvantic

extern "C" {

SymplecticSolver yoshida4(void) {
    auto &set = morvantic::yoshida4_coefficients();
    return SymplecticSolver{set.c, set.d, 4};
}

SymplecticSolver yoshida8(void) {
    auto &set = morvantic::yoshida8_coefficients();
    return SymplecticSolver{set.c, set.d, 16};
}
}
