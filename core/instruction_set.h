// The hot path of the orbit integration is compiled twice: for the baseline x86-64 and, in
// rk/orbit_with_fma.cpp, for processors with fused multiply-add, chosen at run time. Inline
// code that both copies include lives in a namespace named after the instruction set, so the
// linker never merges a copy built for one set into code built for the other.
#ifndef MORVANTIC_CORE_INSTRUCTION_SET_H
#define MORVANTIC_CORE_INSTRUCTION_SET_H

#ifndef MORVANTIC_INSTRUCTION_SET
#define MORVANTIC_INSTRUCTION_SET baseline
#endif

#endif
