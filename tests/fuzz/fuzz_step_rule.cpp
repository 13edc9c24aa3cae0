// libFuzzer target: the Taylor step rule (taylor/step_rule.h) on any doubles. Its power against
// pow to 1e-12 where both are normal, and x itself for 0, Inf, NaN and negative x; every lane of
// 4 and 8 the double result bit for bit, whatever the other lanes hold; a step length that is
// 0 or positive and finite, at most the largest step, the remaining span exactly where it lands
// (for the steps a run asks for: 0 <= t < span < Inf, a largest step above 0).
#include <fuzzer/FuzzedDataProvider.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "step_rule.h"

// Lanes stay inside this file (GCC and clang alike).
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace {

using morvantic::step_rule::root;
using morvantic::step_rule::step_length;

void fail_unless(bool ok, int line) {
    if (ok) return;
    std::fprintf(stderr, "check failed on line %d\n", line);
    std::abort();
}
#define check(ok) fail_unless(ok, __LINE__)

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Any double, but often one of the kind the rule sees or one at an edge.
double any(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return in.ConsumeFloatingPoint<double>();
        case 1:
            return std::ldexp(in.ConsumeFloatingPointInRange<double>(0.5, 1.0),
                              in.ConsumeIntegralInRange<int>(-1080, 1030));
        case 2: {
            const double edge[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, 0x1p-1074, DBL_MIN, DBL_MAX, 1.0, -1.0};
            return edge[in.ConsumeIntegralInRange<int>(0, 9)];
        }
        default: return in.ConsumeFloatingPointInRange<double>(-1e8, 1e8);
    }
}

struct Inputs {
    double px, py, pz, tol, last, before, order, t, span, max_step;
};

Inputs inputs(FuzzedDataProvider &in) {
    Inputs s{any(in), any(in), any(in), any(in), any(in), any(in), 0.0, any(in), any(in), any(in)};
    s.order = static_cast<double>(in.ConsumeIntegralInRange<int>(2, 32));
    return s;
}

double rule(const Inputs &s) {
    return step_length(s.px, s.py, s.pz, s.tol, s.last, s.before, s.order, s.t, s.span, s.max_step);
}

template <int W>
void lanes(FuzzedDataProvider &in) {
    typedef morvantic::model::Lanes<W> L;
    L x, n;
    Inputs s[W];
    for (int i = 0; i < W; ++i) {
        x.set(i, any(in));
        n.set(i, static_cast<double>(in.ConsumeIntegralInRange<int>(1, 32)));
        s[i] = inputs(in);
    }
    const L r = root(x, n);
    for (int i = 0; i < W; ++i) check(same_bits(r[i], root(x[i], n[i])));
    auto lane = [&](double Inputs::*field) {
        L v;
        for (int i = 0; i < W; ++i) v.set(i, s[i].*field);
        return v;
    };
    const L h = step_length(lane(&Inputs::px), lane(&Inputs::py), lane(&Inputs::pz), lane(&Inputs::tol),
                            lane(&Inputs::last), lane(&Inputs::before), lane(&Inputs::order), lane(&Inputs::t),
                            lane(&Inputs::span), lane(&Inputs::max_step));
    for (int i = 0; i < W; ++i) check(same_bits(h[i], rule(s[i])));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const double x = any(in);
    const double n = static_cast<double>(in.ConsumeIntegralInRange<int>(1, 32));
    const double r = root(x, n);
    if (x > 0.0 && x < INFINITY) {
        const double want = std::pow(x, 1.0 / n);
        if (want >= DBL_MIN) check(std::fabs(r - want) <= 1e-12 * want);
        check(r > 0.0 && r < INFINITY);
    } else {
        check(same_bits(r, x) || (std::isnan(x) && std::isnan(r)));
    }
    const Inputs s = inputs(in);
    const double h = rule(s);
    // A run asks for a step from 0 <= t < span < Inf with a largest step above 0 (the lanes
    // below take any inputs).
    const bool asked = s.t >= 0.0 && s.t < s.span && s.span < INFINITY && s.max_step > 0.0;
    if (asked) check(h == 0.0 || (h > 0.0 && h < INFINITY));
    if (asked && h > 0.0) {
        const double remaining = s.span - s.t;
        check(h <= s.max_step || h == remaining);
        check(h <= remaining);
        check(h == remaining || s.t + h != s.t);
    }
    if (in.ConsumeBool())
        lanes<4>(in);
    else
        lanes<8>(in);
    return 0;
}
