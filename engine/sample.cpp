// States of a stored trajectory at arbitrary times, from the same dense output as the samples
// the engine writes while a run goes: a run sampled as it goes and the same run sampled
// afterwards give the same bits.
#include <algorithm>
#include <cstring>

#include "dense_output.h"
#include "model.h"
#include "morvantic/engine.h"

extern "C" void morvantic_sample(const MorvanticModel *model, size_t n, const double *t, const double *y, size_t m,
                                 const double *times, double *out) {
    if (n == 0) return;
    std::size_t segment = static_cast<std::size_t>(-1);  // the interval whose polynomial is built
    morvantic::HermiteSegment polynomial;
    double start[5][3], end[5][3];
    for (std::size_t i = 0; i < m; ++i) {
        const double tau = times[i];
        double *state = out + 6 * i;
        if (n == 1 || tau == t[n - 1]) {
            std::memcpy(state, y + 6 * (n - 1), 6 * sizeof(double));
            continue;
        }
        // The interval [t[k], t[k + 1]) holding tau; times before the start or past the end
        // (which the caller refuses but for roundings) use the first or the last.
        const std::size_t upper = static_cast<std::size_t>(std::upper_bound(t, t + n, tau) - t);
        const std::size_t k = std::min(upper == 0 ? 0 : upper - 1, n - 2);
        if (k != segment) {
            morvantic::trajectory_derivatives(model, t[k], y + 6 * k, start);
            morvantic::trajectory_derivatives(model, t[k + 1], y + 6 * (k + 1), end);
            polynomial = morvantic::HermiteSegment(start, end, t[k + 1] - t[k]);
            segment = k;
        }
        if (tau == t[k]) {
            std::memcpy(state, y + 6 * k, 6 * sizeof(double));
            continue;
        }
        polynomial.state_at(tau - t[k], state);
    }
}
