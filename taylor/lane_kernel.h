// The body of the lane kernels (taylor_lanes.h), included once per instruction set with
// MORVANTIC_INSTRUCTION_SET defined; MORVANTIC_LANE_KERNEL(name, W) makes a kernel of W lanes.
#include "axis_series.h"
#include "lanes.h"
#include "seed_series.h"
#include "taylor_lanes.h"

namespace morvantic {
namespace {

template <int W>
void kernel(int count, const double *const y[], const double (*const p[])[3], double K, int order,
            TaylorSeries *const out[]) {
    typedef model::Lanes<W> L;
    L y0[6], p0[4][3];
    L x[3][kTaylorMaxOrder + 1], v[3][kTaylorMaxOrder + 1];
    // Lanes past the count repeat the first, so that they compute something harmless.
    for (int i = 0; i < W; ++i) {
        const int from = i < count ? i : 0;
        for (int c = 0; c < 6; ++c) y0[c].set(i, y[from][c]);
        if (p != nullptr)
            for (int j = 0; j < 4; ++j)
                for (int c = 0; c < 3; ++c) p0[j][c].set(i, p[from][j][c]);
    }
    if (p != nullptr)
        model::axis_series_of(y0, p0, K, order, x, v);
    else
        seed_series(y0, order, x, v);
    for (int i = 0; i < count; ++i)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k <= order; ++k) {
                out[i]->x[c][k] = x[c][k][i];
                out[i]->v[c][k] = v[c][k][i];
            }
}

}  // namespace
}  // namespace morvantic

#define MORVANTIC_LANE_KERNEL(name, W)                                                                                \
    void morvantic::lanes::name(int count, const double *const y[], const double(*const p[])[3], double K, int order, \
                                TaylorSeries *const out[]) {                                                          \
        kernel<W>(count, y, p, K, order, out);                                                                        \
    }
