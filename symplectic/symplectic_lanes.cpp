/*
 * Decides whether runs may share lanes, then has a kernel compute one step for each, first
 * tabulating the axis per stage and run if it moves.
 */
#include "symplectic_lanes.h"

#include "cpu_features.h"
#include "model.h"
#include "series.h"

namespace morvantic {

bool symplectic_lanes_take(const SymplecticSolver &solver, const model::Model *model) {
    // The axis table below has kMaxLaneStages rows.
    if (solver.num_stages > kMaxLaneStages) return false;
    return model == nullptr || model->seed || model::SeriesModel::written_by_hand(*model);
}

void give_symplectic_lane_steps(int width, SymplecticRun *const runs[], int count) {
    using namespace symplectic_lanes;
    StepKernel *kernel = lane_kernel(width, step_baseline4, step_baseline8, step_avx2_4, step_avx2_8, step_avx512_8);
    const model::Model *m = runs[0]->lane_model;
    if (m == nullptr || m->seed) {
        kernel(count, runs, nullptr, nullptr);
        return;
    }
    // The axis at each stage's time, the sum of the drifts before it, as the run alone reads it.
    const model::ZonalGroup &group = m->groups.front();
    const SymplecticSolver &solver = runs[0]->solver;
    double axis[kMaxLaneStages][8][3];
    for (int i = 0; i < count; ++i) {
        const SymplecticRun &run = *runs[i];
        double drifted = 0.0;
        for (std::size_t k = 0; k < solver.num_stages; ++k) {
            // The drift is added before the axis is read, because each stage drifts before its
            // kick: c = {0.5, 0.5} reads at t + 0.5 h, then t + h. Summing in units of h keeps the
            // run's own rounding.
            drifted = drifted + solver.c[k];
            m->tracks[group.track].value(run.t + drifted * run.h, axis[k][i]);
        }
    }
    kernel(count, runs, group.coefficient, axis);
}

}  // namespace morvantic
