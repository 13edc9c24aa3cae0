// One propagation a call, for a caller that makes many one after another (the package's
// Propagator): the run goes as a block of one (fleet.cpp), so its points and dates are the
// block's bits, and they are packed into the call's own buffer, kept from call to call, so that
// the caller copies one buffer out and holds no engine memory between calls. Once a thread has
// made a call alike, a call allocates only its stepper: the run's record, scratch and events,
// and the block's points, are the thread's kept ones.
#include <cstdlib>
#include <cstring>

#include "block_of_one.h"
#include "morvantic/engine.h"

extern "C" {

int morvantic_call_run(MorvanticCall *call, const MorvanticRunOptions *options, const MorvanticBlockOptions *block,
                       const double *state, const MorvanticEvents *events) {
    if (call == nullptr) return -1;
    call->total = call->steps = call->held = 0;
    call->status = MORVANTIC_FAILED;
    std::memset(call->last, 0, sizeof call->last);
    morvantic::OneRun one;
    if (!morvantic::run_block_of_one(options, block, state, events, one)) return -1;
    const std::size_t total = one.total;
    if (total > call->capacity) {
        // Grown, never shrunk: a caller's runs are much alike.
        const std::size_t capacity = total > 2 * call->capacity ? total : 2 * call->capacity;
        void *grown = capacity <= SIZE_MAX / (8 * sizeof(double))
                          ? std::realloc(call->points, 8 * sizeof(double) * capacity)
                          : nullptr;
        if (grown == nullptr) {
            morvantic::end_block_of_one();
            return -1;
        }
        call->points = static_cast<double *>(grown);
        call->capacity = capacity;
    }
    if (total > 0) {
        std::memcpy(call->points, one.t, total * sizeof(double));
        std::memcpy(call->points + total, one.jd, total * sizeof(double));
        std::memcpy(call->points + 2 * total, one.y, 6 * total * sizeof(double));
    }
    call->total = total;
    call->steps = one.steps;
    call->held = one.held;
    call->status = one.status;
    std::memcpy(call->last, one.last, sizeof call->last);
    morvantic::end_block_of_one();
    return 0;
}

void morvantic_call_release(MorvanticCall *call) {
    if (call == nullptr) return;
    std::free(call->points);
    call->points = nullptr;
    call->capacity = 0;
}
}
