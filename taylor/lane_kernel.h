// The body of the lane kernels (taylor_lanes.h), included once per instruction set with
// MORVANTIC_INSTRUCTION_SET defined; MORVANTIC_LANE_KERNELS(suffix, W) makes the kernels of W lanes.
#include <cstring>

#include "axis_series.h"
#include "lanes.h"
#include "seed_series.h"
#include "step_rule.h"
#include "taylor_lanes.h"

// Every function here is inline or local to its instruction set's file: no vector crosses
// between builds for different registers, so GCC's note on that ABI does not apply.
#if defined(__GNUC__)  // clang too
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace morvantic {
namespace {

constexpr int kCoefficients = kTaylorMaxOrder + 1;

template <int W>
model::Lanes<W> load(const double *from) {
    model::Lanes<W> r;
    std::memcpy(&r.v, from, sizeof r.v);
    return r;
}

template <int W>
void series_kernel(int count, const double *const y[], const double (*const p[])[3], double K, int order,
                   const lanes::StepInputs &steps, double *soa, double *h, double *ends) {
    typedef model::Lanes<W> L;
    L y0[6], p0[4][3];
    L x[3][kCoefficients], v[3][kCoefficients];
    // Lanes past the count repeat the first, so that they compute something harmless. Each
    // input is gathered in memory and loaded whole.
    alignas(64) double in[6][W], axis_in[4][3][W];
    for (int i = 0; i < W; ++i) {
        const int from = i < count ? i : 0;
        for (int c = 0; c < 6; ++c) in[c][i] = y[from][c];
        if (p != nullptr)
            for (int j = 0; j < 4; ++j)
                for (int c = 0; c < 3; ++c) axis_in[j][c][i] = p[from][j][c];
    }
    for (int c = 0; c < 6; ++c) y0[c] = load<W>(in[c]);
    if (p != nullptr)
        for (int j = 0; j < 4; ++j)
            for (int c = 0; c < 3; ++c) p0[j][c] = load<W>(axis_in[j][c]);
    if (p != nullptr)
        model::axis_series_of(y0, p0, K, order, x, v);
    else
        seed_series(y0, order, x, v);
    if (soa != nullptr)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k <= order; ++k) {
                std::memcpy(soa + (c * kCoefficients + k) * W, &x[c][k].v, sizeof(L));
                std::memcpy(soa + ((3 + c) * kCoefficients + k) * W, &v[c][k].v, sizeof(L));
            }
    // Each lane's largest coefficients at its own order (lanes past the count take the first's).
    L last, before;
    bool one_order = true;
    for (int i = 1; i < count; ++i) one_order = one_order && steps.orders[i] == steps.orders[0];
    if (one_order) {
        const int o = steps.orders[0];
        last = step_rule::largest_magnitude(x[0][o], x[1][o], x[2][o]);
        before = step_rule::largest_magnitude(x[0][o - 1], x[1][o - 1], x[2][o - 1]);
    } else {
        for (int i = 0; i < W; ++i) {
            const int o = steps.orders[i < count ? i : 0];
            last.set(i, step_rule::largest_magnitude(x[0][o][i], x[1][o][i], x[2][o][i]));
            before.set(i, step_rule::largest_magnitude(x[0][o - 1][i], x[1][o - 1][i], x[2][o - 1][i]));
        }
    }
    const L length = step_rule::step_length(y0[0], y0[1], y0[2], load<W>(steps.tol), last, before, load<W>(steps.order),
                                            load<W>(steps.t), load<W>(steps.span), load<W>(steps.max_step));
    std::memcpy(h, &length.v, sizeof(L));
    if (!one_order) return;
    // taylor_end_state, lane by lane: the same products and sums in the same order, the six
    // sums side by side so that their chains of additions overlap.
    L power[kCoefficients];
    power[0] = 1.0;
    for (int k = 1; k <= order; ++k) power[k] = power[k - 1] * length;
    L sum[6];
    for (int c = 0; c < 3; ++c) {
        sum[c] = x[c][order] * power[order];
        sum[3 + c] = v[c][order] * power[order];
    }
    for (int k = order - 1; k >= 0; --k)
        for (int c = 0; c < 3; ++c) {
            sum[c] = sum[c] + x[c][k] * power[k];
            sum[3 + c] = sum[3 + c] + v[c][k] * power[k];
        }
    for (int e = 0; e < 6; ++e) std::memcpy(ends + e * W, &sum[e].v, sizeof(L));
}

}  // namespace
}  // namespace morvantic

#define MORVANTIC_LANE_KERNELS(suffix, W)                                                                              \
    void morvantic::lanes::series_##suffix(int count, const double *const y[], const double(*const p[])[3], double K,  \
                                           int order, const StepInputs &steps, double *soa, double *h, double *ends) { \
        series_kernel<W>(count, y, p, K, order, steps, soa, h, ends);                                                  \
    }
