// The Runge–Kutta lane kernels built for the baseline x86-64.
#define MORVANTIC_INSTRUCTION_SET lanes_baseline

#include "lane_step.h"

MORVANTIC_RK_KERNEL(baseline4, 4)
MORVANTIC_RK_KERNEL(baseline8, 8)
