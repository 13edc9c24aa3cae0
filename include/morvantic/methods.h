/* The library's methods, one line each, and the C surface that lists them.
 *
 * A line names the method's constructor (the method's name everywhere) and its family. Adding
 * a method: its data in a new file under rk/ or symplectic/, defining the constructor with C
 * linkage; one line here; one row in the Python package's method registry. Everything else,
 * drivers included, iterates over this list. */
#ifndef MORVANTIC_METHODS_H
#define MORVANTIC_METHODS_H

#include "morvantic/types.h"

#define MORVANTIC_METHODS(METHOD) \
    METHOD(rk4, RK)               \
    METHOD(rk45, RK)              \
    METHOD(rk1012, RK)            \
    METHOD(verlet, SYMPLECTIC)    \
    METHOD(yoshida4, SYMPLECTIC)  \
    METHOD(yoshida8, SYMPLECTIC)

#ifdef __cplusplus
extern "C" {
#endif

#define MORVANTIC_RECORD_OF_RK RKSolver
#define MORVANTIC_RECORD_OF_SYMPLECTIC SymplecticSolver
#define MORVANTIC_DECLARE_CONSTRUCTOR(name, family) MORVANTIC_RECORD_OF_##family name(void);
MORVANTIC_METHODS(MORVANTIC_DECLARE_CONSTRUCTOR)
#undef MORVANTIC_DECLARE_CONSTRUCTOR

size_t morvantic_method_count(void);
/* Null past the end of the list. */
const char *morvantic_method_name(size_t index);
/* RK or SYMPLECTIC, or -1 past the end. */
int32_t morvantic_method_family(size_t index);
/* The method's record, built once and never written again; null past the end. */
const Solver *morvantic_method_record(size_t index);

#ifdef __cplusplus
}
#endif

#endif
