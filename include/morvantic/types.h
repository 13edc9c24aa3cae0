/* The records that cross the library's interface, the physical constants and the
 * six record and vector functions. The header is valid C as well as C++, but SolverType has
 * its fixed signed 32-bit type only in C++, which is why the binding compiles as C++. */
#ifndef MORVANTIC_TYPES_H
#define MORVANTIC_TYPES_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define SECONDS_PER_DAY 86400.0
#define EARTH_MU 3.986004418e14 /* m^3/s^2 */
#define EARTH_J2 1.08263e-3
#define EARTH_RADIUS 6378137.0 /* m, equatorial */

typedef struct Spacecraft {
    double mass; /* kg; the force model divides by it */
    double aerodynamic_area;
    double drag_coefficient;
} Spacecraft;

typedef struct Problem {
    double t0; /* start epoch, days */
    double t1; /* end epoch, days */
    Spacecraft spacecraft;
    double y0[6]; /* x, y, z (m), vx, vy, vz (m/s) */
} Problem;

#ifdef __cplusplus
enum SolverType : int32_t { RK = 0, SYMPLECTIC = 1 };
#else
enum SolverType { RK = 0, SYMPLECTIC = 1 };
#endif

typedef struct ButcherTableau {
    double (*A)[25]; /* row i holds a[i][j], j < i; rows are 25 wide for every method */
    double *b;
    double *c;
} ButcherTableau;

/* Step size (s) and the stage derivatives of one step in, error estimate out. */
typedef double (*RKErrorCorrelation)(double, double (*)[6]);

typedef struct RKSolver {
    ButcherTableau *weights;
    RKErrorCorrelation err_corr;
    bool is_adaptive;
    size_t num_stages; /* 1 to 25 */
    size_t order;
} RKSolver;

typedef struct SymplecticSolver {
    double *c; /* drift coefficients */
    double *d; /* kick coefficients */
    size_t num_stages;
} SymplecticSolver;

typedef union Solver {
    RKSolver rk;
    SymplecticSolver symplectic;
} Solver;

typedef struct SolverSolution {
    double *t;      /* elapsed seconds since t0 */
    double *jd;     /* epoch, days */
    double (*y)[6]; /* state of each entry */
    size_t n;       /* entry count as the filling driver defines it */
} SolverSolution;

/* Right-hand side: elapsed time (s), epoch (days), state, derivative out, spacecraft. */
typedef void (*DerivativeFunction)(double, double, double *, double *, Spacecraft);

Spacecraft initialize_spacecraft(double mass);
Problem initialize_problem(double t0, double t1, double *y0, Spacecraft spacecraft);
Solver cast_to_solver(void *solver);
void free_solver_solution(SolverSolution *solution);
double dot(double *a, double *b);
void cross(double *a, double *b, double *out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
