#include "taylor_lanes.h"

#include "cpu_features.h"
#include "series.h"

namespace morvantic {
namespace {

lanes::Kernel *kernel_of(int width) {
#if MORVANTIC_SIMD_BUILD
    if (width == 8 && processor_has_avx512()) return lanes::avx512_8;
    if (processor_has_avx2()) return width == 8 ? lanes::avx2_8 : lanes::avx2_4;
#endif
    return width == 8 ? lanes::baseline8 : lanes::baseline4;
}

}  // namespace

int widest_lanes() { return processor_has_avx512() ? 8 : 4; }

bool lanes_take(const model::SeriesModel *series) { return series == nullptr || series->by_hand(); }

void give_lane_series(int width, TaylorRun *const runs[], int count) {
    const double *y[kMaxLanes];
    double p[kMaxLanes][4][3];
    const double(*axis[kMaxLanes])[3];
    TaylorSeries *out[kMaxLanes];
    int order = 0;
    const model::SeriesModel *series = runs[0]->series;
    for (int i = 0; i < count; ++i) {
        TaylorRun &run = *runs[i];
        y[i] = run.state;
        out[i] = &run.given;
        if (run.order > order) order = run.order;
        if (series != nullptr) {
            run.series->axis_inputs(run.t, p[i]);
            axis[i] = p[i];
        }
    }
    kernel_of(width)(count, y, series != nullptr ? axis : nullptr, series != nullptr ? series->j2_term() : 0.0, order,
                     out);
    for (int i = 0; i < count; ++i) runs[i]->series_given = true;
}

}  // namespace morvantic
