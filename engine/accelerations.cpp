#include "model.h"
#include "morvantic/engine.h"

extern "C" void morvantic_accelerations(const MorvanticModel *model, size_t n, const double *times,
                                        const double *states, double mass, double *accelerations) {
    for (size_t i = 0; i < n; ++i) {
        double y[6], dydt[6];
        for (int k = 0; k < 6; ++k) y[k] = states[6 * i + k];
        // The library's own model reads the position alone, as orbit_dynamics is given it.
        if (model == nullptr || model->seed) y[3] = y[4] = y[5] = 0.0;
        morvantic::model::derivative(model, times == nullptr ? 0.0 : times[i], y, mass, dydt);
        for (int k = 0; k < 3; ++k) accelerations[3 * i + k] = dydt[3 + k];
    }
}
