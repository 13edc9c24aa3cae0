// One propagation run as a block of one (fleet.cpp) into memory its thread keeps, for a caller
// that makes many one after another (call.cpp): no allocation once the thread has run one alike.
#ifndef MORVANTIC_ENGINE_BLOCK_OF_ONE_H
#define MORVANTIC_ENGINE_BLOCK_OF_ONE_H

#include <cstddef>

#include "morvantic/engine.h"

namespace morvantic {

// A block of one's record (MorvanticFleet's, for count 1); its points t, jd and y (the latter
// six doubles each) stay the thread's until its next block of one or end_block_of_one.
struct OneRun {
    std::size_t total = 0, steps = 0, held = 0;
    int status = MORVANTIC_FAILED;
    std::size_t first[2] = {0, 0};
    double last[17] = {};  // the run's 16, and the one more a fleet's record has
    const double *t = nullptr, *jd = nullptr, *y = nullptr;
};

// False for arguments morvantic_fleet_run refuses.
bool run_block_of_one(const MorvanticRunOptions *options, const MorvanticBlockOptions *block, const double *state,
                      const MorvanticEvents *events, OneRun &one);
// Gives back the room of an uncommonly long run, once its points have been read.
void end_block_of_one();

}  // namespace morvantic

#endif
