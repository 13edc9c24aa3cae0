// The Runge–Kutta lane kernels built for AVX2, chosen at run time where the processor has it.
#define MORVANTIC_INSTRUCTION_SET lanes_avx2

#include "lane_step.h"

MORVANTIC_RK_KERNEL(avx2_4, 4)
MORVANTIC_RK_KERNEL(avx2_8, 8)
