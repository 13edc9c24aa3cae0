// A vector given at uniformly spaced times with its rate (the Sun, a station, the Earth's axis):
// cubic Hermite between the nodes, the nearest end's value outside them. Events read it as a
// value and a rate; force terms read it as the Taylor coefficients of the cubic at a time.
#ifndef MORVANTIC_MODEL_TRACK_H
#define MORVANTIC_MODEL_TRACK_H

#include <cstddef>
#include <vector>

namespace morvantic {

struct Track {
    double t0 = 0.0, step = 1.0;
    std::vector<double> nodes;  // six doubles a node: the vector, then its rate

    // From `count` nodes; false where a node, t0 or the step is not finite (or the step not > 0).
    bool assign(std::size_t count, double t0, double step, const double *nodes);
    // The same vectors read at -t: the nodes in reverse order, their rates negated. A backward
    // run goes forward in s = -t and reads its tracks so. False (the track unchanged) where the
    // reversed first node's time is not finite.
    bool reverse();
    void at(double t, double v[3], double rate[3]) const;
    // The cubic of the interval holding t as a polynomial in tau = t' - t: c[k][i] is the
    // coefficient of tau^k of component i (a constant outside the nodes).
    void coefficients(double t, double c[4][3]) const;
    // The value alone, as coefficients() gives its first coefficient, bit for bit.
    void value(double t, double v[3]) const;
};

}  // namespace morvantic

#endif
