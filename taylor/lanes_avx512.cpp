// The lane kernels built for AVX-512F, chosen at run time where the processor has it.
#define MORVANTIC_INSTRUCTION_SET lanes_avx512

#include "lane_kernel.h"

MORVANTIC_LANE_KERNELS(avx512_8, 8)
