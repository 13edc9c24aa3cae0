#include "force_model.h"
#include "morvantic/engine.h"

extern "C" void morvantic_accelerations(size_t n, const double *positions, double mass, double *accelerations) {
    for (size_t i = 0; i < n; ++i) {
        const double y[6] = {positions[3 * i], positions[3 * i + 1], positions[3 * i + 2], 0.0, 0.0, 0.0};
        double dydt[6];
        morvantic::orbit_derivative(y, dydt, mass);
        for (int k = 0; k < 3; ++k) accelerations[3 * i + k] = dydt[3 + k];
    }
}
