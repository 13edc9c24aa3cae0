/*
 * Computes the next Taylor step of up to eight runs in one kernel call and hands each run its own
 * result. give_lane_steps gathers the runs' step inputs and states into lane arrays, calls the
 * kernel chosen for the width, then scatters step lengths, series and end states into the runs and
 * marks them with step_given. Larger groups are split by recursion. take_lane_steps then lets each
 * run consume its step, so the giving must come first.
 */
#include "taylor_lanes.h"

#include "cpu_features.h"
#include "series.h"

namespace morvantic {
namespace {

constexpr int kCoefficients = kTaylorMaxOrder + 1;

// 8 lanes in one register where the processor has AVX-512; else give_lane_steps runs 8 lanes as
// two groups of 4 (the compiler's 8-wide code for narrower registers is several times slower
// than two 4-wide passes).
bool eight_in_one() {
#if MORVANTIC_SIMD_BUILD
    return processor_has_avx512();
#else
    return false;
#endif
}

// Width 8 is answered without asking the processor, so it must have passed eight_in_one first, as
// in give_lane_steps.
lanes::SeriesKernel *kernel_of(int width) {
#if MORVANTIC_SIMD_BUILD
    if (width == 8) return lanes::series_avx512_8;
    if (processor_has_avx2()) return lanes::series_avx2_4;
#else
    (void)width;
#endif
    return lanes::series_baseline4;
}

}  // namespace

int widest_lanes() { return processor_has_avx512() ? 8 : 4; }

bool lanes_take(const model::SeriesModel *series) { return series == nullptr || series->by_hand(); }

void give_lane_steps(int width, TaylorRun *const runs[], int count) {
    width = width > 4 && eight_in_one() ? 8 : 4;
    // Seven runs at width 4 go as four, then three; the narrowed width is passed on.
    if (count > width) {
        give_lane_steps(width, runs, width);
        give_lane_steps(width, runs + width, count - width);
        return;
    }
    lanes::SeriesKernel *const kernel = kernel_of(width);
    const double *y[kMaxLanes];
    double p[kMaxLanes][4][3];
    const double(*axis[kMaxLanes])[3];
    alignas(64) double soa[6 * kCoefficients * kMaxLanes];
    alignas(64) double h[kMaxLanes] = {}, ends[6 * kMaxLanes];
    lanes::StepInputs steps;
    int order = 0;
    bool one_order = true, series_wanted = false;
    const model::SeriesModel *series = runs[0]->series;
    for (int i = 0; i < width; ++i) {  // lanes past the count repeat the first
        const TaylorRun &run = *runs[i < count ? i : 0];
        steps.tol[i] = run.tol;
        steps.order[i] = static_cast<double>(run.order);
        steps.orders[i] = run.order;
        steps.t[i] = run.t;
        steps.span[i] = run.span;
        steps.max_step[i] = run.max_step;
    }
    for (int i = 0; i < count; ++i) {
        TaylorRun &run = *runs[i];
        y[i] = run.state;
        one_order = one_order && run.order == runs[0]->order;
        series_wanted = series_wanted || run.wants_series;
        if (run.order > order) order = run.order;
        if (series != nullptr) {
            run.series->axis_inputs(run.t, p[i]);
            axis[i] = p[i];
        }
    }
    // Coefficients are requested only if a run keeps its series or the orders differ, since the
    // kernel fills `ends` only for one shared order.
    kernel(count, y, series != nullptr ? axis : nullptr, series != nullptr ? series->j2_term() : 0.0, order, steps,
           series_wanted || !one_order ? soa : nullptr, h, ends);
    // Coefficient k of position or velocity e in lane i.
    auto at = [&](int e, int k, int i) { return soa[(e * kCoefficients + k) * width + i]; };
    for (int i = 0; i < count; ++i) {
        TaylorRun &run = *runs[i];
        // The kernel runs to the largest order, but a run copies only up to its own: with orders
        // 12 and 15, the first takes coefficients 0 to 12.
        const int o = run.order;
        run.given_h = h[i];
        run.given_lands = !(h[i] < run.span - run.t);
        if (run.wants_series || !one_order)
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k <= o; ++k) {
                    run.given.x[c][k] = at(c, k, i);
                    run.given.v[c][k] = at(3 + c, k, i);
                }
        // A zero length means no step can be made, so given_state keeps its old contents.
        if (!one_order && run.given_h > 0.0) taylor_end_state(run.given, o, run.given_h, run.given_state);
        run.step_given = true;
    }
    if (!one_order) return;
    for (int i = 0; i < count; ++i)
        for (int e = 0; e < 6; ++e) runs[i]->given_state[e] = ends[e * width + i];
}

void take_lane_steps(int width, TaylorRun *const runs[], int count) {
    give_lane_steps(width, runs, count);
    for (int i = 0; i < count; ++i) take_given_step(*runs[i]);
}

}  // namespace morvantic
