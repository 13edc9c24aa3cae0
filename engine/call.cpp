// One propagation a call, for a caller that makes many one after another (the package's
// Propagator): the run goes as a block of one (fleet.cpp), so its points and dates are the
// block's bits, and they are packed into the call's own buffer, kept from call to call, so that
// the caller copies one buffer out and holds no engine memory between calls.
#include <cstdlib>
#include <cstring>

#include "morvantic/engine.h"

extern "C" {

int morvantic_call_run(MorvanticCall *call, const MorvanticRunOptions *options, const MorvanticBlockOptions *block,
                       const double *state, const MorvanticEvents *events) {
    if (call == nullptr) return -1;
    call->total = call->steps = call->held = 0;
    call->status = MORVANTIC_FAILED;
    std::memset(call->last, 0, sizeof call->last);
    MorvanticFleet *fleet = morvantic_fleet_run(options, block, 1, state, nullptr, events);
    if (fleet == nullptr) return -1;
    const std::size_t total = fleet->total;
    if (total > call->capacity) {
        // Grown, never shrunk: a caller's runs are much alike.
        const std::size_t capacity = total > 2 * call->capacity ? total : 2 * call->capacity;
        void *grown = capacity <= SIZE_MAX / (8 * sizeof(double))
                          ? std::realloc(call->points, 8 * sizeof(double) * capacity)
                          : nullptr;
        if (grown == nullptr) {
            morvantic_fleet_free(fleet);
            return -1;
        }
        call->points = static_cast<double *>(grown);
        call->capacity = capacity;
    }
    if (total > 0) {
        std::memcpy(call->points, fleet->t, total * sizeof(double));
        std::memcpy(call->points + total, fleet->jd, total * sizeof(double));
        std::memcpy(call->points + 2 * total, fleet->y, 6 * total * sizeof(double));
    }
    call->total = total;
    call->steps = fleet->steps[0];
    call->held = fleet->held[0];
    call->status = fleet->status[0];
    std::memcpy(call->last, fleet->last, sizeof call->last);
    morvantic_fleet_free(fleet);
    return 0;
}

void morvantic_call_release(MorvanticCall *call) {
    if (call == nullptr) return;
    std::free(call->points);
    call->points = nullptr;
    call->capacity = 0;
}
}
