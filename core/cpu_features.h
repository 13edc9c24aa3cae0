// What the processor running the library can do, probed once.
#ifndef MORVANTIC_CORE_CPU_FEATURES_H
#define MORVANTIC_CORE_CPU_FEATURES_H

namespace morvantic {

// True where the library was also built for fused multiply-add (MORVANTIC_FMA_BUILD) and this
// processor has it; the first call probes, thread-safely, and later calls read the answer.
bool processor_has_fma();

}  // namespace morvantic

#endif
