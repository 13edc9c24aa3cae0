/*
 * Keeps a vector and its rate at evenly spaced times and reads the curve between them as a cubic.
 * A track must be filled by assign() before it is read, as the readers index its nodes directly.
 * They find the interval and the position s in it through locate(), then scale the stored rates by
 * the step, because the cubic's slopes are per unit of s.
 */
#include "track.h"

#include <cmath>
#include <utility>

namespace morvantic {
namespace {

// The cubic through (0, g0), (1, g1) with slopes d0, d1 at s.
double cubic(double g0, double g1, double d0, double d1, double s) {
    // Gives g0 at s = 0, g1 at s = 1 and (g0 + g1) / 2 + (d0 - d1) / 8 halfway.
    const double u = 1.0 - s;
    return (g0 * (1.0 + 2.0 * s) + d0 * s) * (u * u) + (g1 * (3.0 - 2.0 * s) - d1 * u) * (s * s);
}

// The interval [i, i + 1] of the nodes holding t, and s in [0, 1] within it; false with one node.
bool locate(const Track &track, double t, std::size_t &i, double &s) {
    const std::size_t count = track.nodes.size() / 6;
    if (count < 2) return false;
    double x = (t - track.t0) / track.step;
    // The negated test also sends NaN to 0, which the conversion to an index below relies on.
    if (!(x > 0.0)) x = 0.0;
    if (x >= static_cast<double>(count - 1)) x = static_cast<double>(count - 1);
    i = static_cast<std::size_t>(x);
    // The last node opens no interval: with 5 nodes, x = 4 becomes i = 3 and s = 1.
    if (i + 1 >= count) i = count - 2;
    s = x - static_cast<double>(i);
    return true;
}

}  // namespace

bool Track::assign(std::size_t count, double start, double spacing, const double *values) {
    if (count == 0 || values == nullptr || !std::isfinite(start) || !(spacing > 0.0) || !std::isfinite(spacing))
        return false;
    // All values are checked before a member is written, so a refusal leaves the track as it was.
    for (std::size_t k = 0; k < 6 * count; ++k)
        if (!std::isfinite(values[k])) return false;
    t0 = start;
    step = spacing;
    nodes.assign(values, values + 6 * count);
    return true;
}

bool Track::reverse() {
    const std::size_t count = nodes.size() / 6;
    // The last node's time, negated, comes first: 3 nodes from 10 with step 5 end at 20, so the
    // reversed track starts at -20.
    const double first = -(t0 + static_cast<double>(count == 0 ? 0 : count - 1) * step);
    if (!std::isfinite(first)) return false;
    t0 = first;
    for (std::size_t i = 0, j = count - 1; i < j; ++i, --j)
        for (int k = 0; k < 6; ++k) std::swap(nodes[6 * i + k], nodes[6 * j + k]);
    // A separate pass, because the swaps skip the middle node of an odd count, whose rate must
    // change sign too.
    for (std::size_t i = 0; i < count; ++i)
        for (int k = 3; k < 6; ++k) nodes[6 * i + k] = -nodes[6 * i + k];
    return true;
}

void Track::at(double t, double v[3], double rate[3]) const {
    std::size_t i;
    double s;
    if (!locate(*this, t, i, s)) {
        for (int k = 0; k < 3; ++k) v[k] = nodes[k], rate[k] = nodes[3 + k];
        return;
    }
    const double u = 1.0 - s;
    const double *a = &nodes[6 * i], *b = &nodes[6 * (i + 1)];
    for (int k = 0; k < 3; ++k) {
        const double da = a[3 + k] * step, db = b[3 + k] * step;
        v[k] = cubic(a[k], b[k], da, db, s);
        // The cubic's derivative in s, over the node spacing.
        const double slope = 6.0 * s * u * (b[k] - a[k]) + da * u * (1.0 - 3.0 * s) + db * s * (3.0 * s - 2.0);
        rate[k] = slope / step;
    }
}

void Track::coefficients(double t, double c[4][3]) const {
    std::size_t i;
    double s;
    const bool inside = locate(*this, t, i, s);
    // Formed again without clamping: locate() pulls t back to the nearest end, which would hide
    // that it lies outside.
    const double x = (t - t0) / step;
    if (!inside || x < 0.0 || x > static_cast<double>(nodes.size() / 6 - 1)) {
        // Outside the nodes (or one node): the nearest end's value, constant.
        const std::size_t last = nodes.size() / 6 - 1;
        const double *end = !inside || x < 0.0 ? &nodes[0] : &nodes[6 * last];
        for (int k = 0; k < 3; ++k) c[0][k] = end[k], c[1][k] = c[2][k] = c[3][k] = 0.0;
        return;
    }
    const double *a = &nodes[6 * i], *b = &nodes[6 * (i + 1)];
    const double h = step, inverse_h = 1.0 / step;
    for (int k = 0; k < 3; ++k) {
        // p(s) = a0 + a1 s + a2 s^2 + a3 s^3 on the interval, then expanded about s.
        const double da = a[3 + k] * h, db = b[3 + k] * h, difference = b[k] - a[k];
        const double a1 = da, a2 = (3.0 * difference - 2.0 * da) - db, a3 = (da + db) - 2.0 * difference;
        const double p0 = ((a3 * s + a2) * s + a1) * s + a[k];
        const double p1 = (3.0 * a3 * s + 2.0 * a2) * s + a1;
        const double p2 = 3.0 * a3 * s + a2;
        c[0][k] = p0;
        // One unit of s lasts h, so the coefficient of tau^k is divided by h^k: p1 = 1.5 with h =
        // 2 gives 0.75.
        c[1][k] = p1 * inverse_h;
        c[2][k] = (p2 * inverse_h) * inverse_h;
        c[3][k] = ((a3 * inverse_h) * inverse_h) * inverse_h;
    }
}

void Track::value(double t, double v[3]) const {
    // The cubic in Horner form, as coefficients() forms its first coefficient.
    std::size_t i;
    double s;
    const double x = (t - t0) / step;
    if (!locate(*this, t, i, s) || x < 0.0 || x > static_cast<double>(nodes.size() / 6 - 1)) {
        double c[4][3];
        coefficients(t, c);
        for (int k = 0; k < 3; ++k) v[k] = c[0][k];
        return;
    }
    const double *a = &nodes[6 * i], *b = &nodes[6 * (i + 1)];
    for (int k = 0; k < 3; ++k) {
        const double da = a[3 + k] * step, db = b[3 + k] * step, difference = b[k] - a[k];
        // Keep these expressions and their order the same as in coefficients(); regrouping them
        // could change the last bits.
        const double a2 = (3.0 * difference - 2.0 * da) - db, a3 = (da + db) - 2.0 * difference;
        v[k] = ((a3 * s + a2) * s + da) * s + a[k];
    }
}

}  // namespace morvantic
