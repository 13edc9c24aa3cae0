// The Runge–Kutta lane kernels built for AVX-512F, chosen at run time where the processor has it.
#define MORVANTIC_INSTRUCTION_SET lanes_avx512

#include "lane_step.h"

MORVANTIC_RK_KERNEL(avx512_8, 8)
