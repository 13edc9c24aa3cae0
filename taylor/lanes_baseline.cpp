// The lane kernels built for the baseline x86-64.
#define MORVANTIC_INSTRUCTION_SET lanes_baseline

#include "lane_kernel.h"

MORVANTIC_LANE_KERNELS(baseline4, 4)
