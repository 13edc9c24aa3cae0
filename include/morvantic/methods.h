/* The library's methods, one line each, and the C surface that lists them.
 *
 * A line names the method's constructor (the method's name everywhere) and its family. Adding
 * a method: its data in a new file under rk/ or symplectic/, defining the constructor with C
 * linkage; one line here; one row in the Python package's method registry. Everything else,
 * drivers included, iterates over this list. A TAYLOR method has no record and no
 * constructor: only the engine runs it (morvantic_run_open), never propagate_orbit. */
#ifndef MORVANTIC_METHODS_H
#define MORVANTIC_METHODS_H

#include "morvantic/types.h"

#define MORVANTIC_METHODS(METHOD) \
    METHOD(rk4, RK)               \
    METHOD(rk45, RK)              \
    METHOD(rk1012, RK)            \
    METHOD(verlet, SYMPLECTIC)    \
    METHOD(yoshida4, SYMPLECTIC)  \
    METHOD(yoshida8, SYMPLECTIC)  \
    METHOD(taylor, TAYLOR)

#ifdef __cplusplus
extern "C" {
#endif

/* The family of a method the engine alone runs, beside RK and SYMPLECTIC. */
enum { TAYLOR = 2 };

#define MORVANTIC_CONSTRUCTOR_OF_RK(name) RKSolver name(void);
#define MORVANTIC_CONSTRUCTOR_OF_SYMPLECTIC(name) SymplecticSolver name(void);
#define MORVANTIC_CONSTRUCTOR_OF_TAYLOR(name)
#define MORVANTIC_DECLARE_CONSTRUCTOR(name, family) MORVANTIC_CONSTRUCTOR_OF_##family(name)
MORVANTIC_METHODS(MORVANTIC_DECLARE_CONSTRUCTOR)
#undef MORVANTIC_DECLARE_CONSTRUCTOR

size_t morvantic_method_count(void);
/* Null past the end of the list. */
const char *morvantic_method_name(size_t index);
/* RK, SYMPLECTIC or TAYLOR, or -1 past the end. */
int32_t morvantic_method_family(size_t index);
/* The method's record, built once and never written again; null past the end and for TAYLOR. */
const Solver *morvantic_method_record(size_t index);

#ifdef __cplusplus
}
#endif

#endif
