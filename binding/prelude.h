/* Pasted at the top of the generated module, which is compiled as C++: the C++ view of
 * the library's headers gives enum SolverType its fixed signed 32-bit type. */
#include "morvantic/propagate.h"
#include "morvantic/rk.h"
#include "morvantic/symplectic.h"
