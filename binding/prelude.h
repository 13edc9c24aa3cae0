/* Pasted at the top of the generated module, which is compiled as C++: the C++ view of
 * the library's headers gives enum SolverType its fixed signed 32-bit type. */
#include "core/propagate.h"
#include "rk/rk.h"
#include "symplectic/symplectic.h"
