// The lane kernels built for AVX2, chosen at run time where the processor has it.
#define MORVANTIC_INSTRUCTION_SET lanes_avx2

#include "lane_kernel.h"

MORVANTIC_LANE_KERNELS(avx2_4, 4)
