/*
 * Decides whether runs may share lanes, then hands their next steps to the kernel picked for the
 * width. Under a moving axis, the axis is first tabulated per step, stage and run, because the
 * kernel takes directions, not tracks.
 */
#include "rk_lanes.h"

#include "cpu_features.h"
#include "model.h"
#include "series.h"

namespace morvantic {

bool rk_lanes_take(const RKSolver &solver, const model::Model *model) {
    // This also keeps the stage count within kMaxStages, which sizes the axis table below.
    if (!is_runnable(solver)) return false;
    return model == nullptr || model->seed || model::SeriesModel::written_by_hand(*model);
}

void give_rk_lane_steps(int width, RungeKuttaRun *const runs[], int count) {
    using namespace rk_lanes;
    StepKernel *kernel = lane_kernel(width, step_baseline4, step_baseline8, step_avx2_4, step_avx2_8, step_avx512_8);
    const unsigned steps = runs[0]->solver.is_adaptive ? 1 : RungeKuttaRun::kGivenSteps;
    const model::Model *m = runs[0]->lane_model;
    if (m == nullptr || m->seed) {
        kernel(count, runs, steps, nullptr, nullptr);
        return;
    }
    // The axis at each stage's time (h c + t, each step's t the sum of the steps before it), as
    // the run alone reads it.
    const model::ZonalGroup &group = m->groups.front();
    const RKSolver &solver = runs[0]->solver;
    const std::size_t stages = solver.num_stages;
    double axis[RungeKuttaRun::kGivenSteps * kMaxStages][8][3];
    for (int i = 0; i < count; ++i) {
        const RungeKuttaRun &run = *runs[i];
        // Repeated addition matches the run's own clock, where t + n h could round differently.
        // With 4 stages, step 1, stage 2 fills row 6.
        double t = run.t;
        for (unsigned n = 0; n < steps; ++n, t = t + run.h)
            for (std::size_t k = 0; k < stages; ++k)
                m->tracks[group.track].value(run.h * solver.weights->c[k] + t, axis[n * stages + k][i]);
    }
    kernel(count, runs, steps, group.coefficient, axis);
}

}  // namespace morvantic
