#include "cpu_features.h"

namespace morvantic {

bool processor_has_fma() {
#if MORVANTIC_FMA_BUILD
    static const bool has_fma = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("fma") != 0;
    }();
    return has_fma;
#else
    return false;
#endif
}

}  // namespace morvantic
