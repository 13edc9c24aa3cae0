// A body's position from a track: its position and velocity at nodes `step` seconds apart, the
// cubic Hermite polynomial through the two nodes around t, the nearest end's value outside
// them (the table engine/events.h's Track holds, evaluated in the same order of operations, so
// a double gives its bits). Over a number type T the time is a T: a jet in time gives the
// position's series, the polynomial's own derivatives, which is what lets the dense output and
// the Taylor method take a time-dependent term.
#ifndef MORVANTIC_MODEL_TRACK_H
#define MORVANTIC_MODEL_TRACK_H

#include <cstddef>

#include "value.h"

namespace morvantic {
namespace model {

struct TrackView {
    double t0, step;
    std::size_t count;    // nodes
    const double *nodes;  // six doubles a node: the position (m), then the velocity (m/s)
};

template <class T>
void track_position(const TrackView &track, const T &t, T position[3]) {
    // The node interval is chosen on the time's value: a series in time stays within the
    // interval of its expansion point, where the cubic is one polynomial.
    const std::size_t count = track.count;
    if (count < 2) {
        for (int k = 0; k < 3; ++k) position[k] = (t - t) + track.nodes[k];
        return;
    }
    T x = (t - track.t0) / track.step;
    double where = value(x);
    bool clamped = false;
    if (!(where > 0.0)) where = 0.0, clamped = true;
    if (where >= static_cast<double>(count - 1)) where = static_cast<double>(count - 1), clamped = true;
    std::size_t i = static_cast<std::size_t>(where);
    if (i + 1 >= count) i = count - 2;
    // Outside the nodes the end's value holds, constant in time.
    const T s = clamped ? (x - x) + (where - static_cast<double>(i)) : x - static_cast<double>(i);
    const T u = 1.0 - s;
    const double *a = track.nodes + 6 * i, *b = track.nodes + 6 * (i + 1);
    for (int k = 0; k < 3; ++k) {
        const double da = a[3 + k] * track.step, db = b[3 + k] * track.step;
        position[k] = (a[k] * (1.0 + 2.0 * s) + da * s) * (u * u) + (b[k] * (3.0 - 2.0 * s) - db * u) * (s * s);
    }
}

}  // namespace model
}  // namespace morvantic

#endif
