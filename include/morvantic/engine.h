/* The engine's C surface for the Python package (its second extension module): the list of
 * methods and the force model over many positions at once. */
#ifndef MORVANTIC_ENGINE_H
#define MORVANTIC_ENGINE_H

#include "morvantic/methods.h"
#include "morvantic/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A propagation advanced in chunks (engine/run.cpp). It is opened with the package's
 * conventions: the start at t = 0 and epoch 0, `driver_end` the end epoch in days handed to the
 * driver, `span` the seconds the trajectory covers, and for a symplectic method the points of
 * the complete run. A TAYLOR method covers `span` itself (its last step lands on it; it does not
 * read `driver_end`), takes `h0` as its largest step and `tol` in metres (taylor/taylor.cpp),
 * writes jd = t / SECONDS_PER_DAY, and its samples come from each step's own series; for it
 * MORVANTIC_DRIVER_POINTS are its points. Points are written as t (s), jd (days from the start) and six state
 * doubles each, into arrays the caller owns:
 *   MORVANTIC_POINTS          the trajectory's points: a fixed-step run's times those of its
 *                             steps, the last state landed on the span
 *   MORVANTIC_SAMPLES         states at k * every from the start and at the end, from each
 *                             step's dense output
 *   MORVANTIC_FINAL           the last point alone
 *   MORVANTIC_DRIVER_POINTS   the driver's own points, exactly those of propagate_orbit */
enum { MORVANTIC_POINTS = 0, MORVANTIC_SAMPLES = 1, MORVANTIC_FINAL = 2, MORVANTIC_DRIVER_POINTS = 3 };
/* What morvantic_run_advance returns: more to come; the end reached; stopped before the end
 * (no further progress, see morvantic_run_last); out of memory. */
enum { MORVANTIC_RUNNING = 0, MORVANTIC_DONE = 1, MORVANTIC_STOPPED = 2, MORVANTIC_FAILED = -1 };

typedef struct MorvanticRun MorvanticRun;

/* Null when the driver refuses the request (as propagate_orbit would) or memory is short. */
MorvanticRun *morvantic_run_open(size_t method, const double *y0, double mass, double span, double driver_end,
                                 double h0, double tol, size_t expected_points, int mode, double every);
/* Writes at most `room` points, attempting at most `max_attempts` steps. */
int morvantic_run_advance(MorvanticRun *run, size_t room, size_t max_attempts, double *t, double *jd, double *y,
                          size_t *written);
/* Steps taken by the points made final so far. */
size_t morvantic_run_steps(const MorvanticRun *run);
/* The last point made final (or the last with a finite state); 0 before any. */
int morvantic_run_last(const MorvanticRun *run, int finite, double *t, double *jd, double *y);
void morvantic_run_close(MorvanticRun *run);

/* The order of a TAYLOR run for the tolerance tol (m) from a start at `radius` metres from the
 * centre. */
int morvantic_taylor_order(double tol, double radius);

/* States (six doubles each) at m times (s) within a trajectory of n points (t ascending, y six
 * doubles each), from the dense output the engine samples with. */
void morvantic_sample(size_t n, const double *t, const double *y, size_t m, const double *times, double *out);

/* The acceleration (m/s^2) of orbit_dynamics at each of n positions (m), three doubles each,
 * with its bits: the model forms the force on `mass` and divides by it. */
void morvantic_accelerations(size_t n, const double *positions, double mass, double *accelerations);

#ifdef __cplusplus
}
#endif

#endif
