/* The engine's C surface for the Python package (its second extension module): the list of
 * methods and the force model over many positions at once. */
#ifndef MORVANTIC_ENGINE_H
#define MORVANTIC_ENGINE_H

#include "morvantic/forces.h"
#include "morvantic/methods.h"
#include "morvantic/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A propagation advanced in chunks (engine/run.cpp). It is opened with the package's
 * conventions: the start at t = 0 and epoch 0, `driver_end` the end epoch in days handed to the
 * driver, `span` the seconds the trajectory covers, and for a symplectic method the points of
 * the complete run. A TAYLOR method covers `span` itself (its last step lands on it; it does not
 * read `driver_end`), takes `h0` as its largest step and `tol` as a step's relative error
 * (taylor/taylor_run.h),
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
/* What a run or a block's run ends with, one list for both: more to come; the end reached;
 * stopped before the end (no further progress, see morvantic_run_last); out of memory; over
 * its budget, cancelled, refused (a block's runs); ended by a terminal event. */
enum {
    MORVANTIC_FAILED = -1,
    MORVANTIC_RUNNING = 0,
    MORVANTIC_DONE = 1,
    MORVANTIC_STOPPED = 2,
    MORVANTIC_OVER_BUDGET = 3,
    MORVANTIC_CANCELLED = 4,
    MORVANTIC_REFUSED = 5,
    MORVANTIC_TERMINATED = 6
};

typedef struct MorvanticRun MorvanticRun;

/* Everything a run is opened with, for one run or a block of them. `model` null is the
 * library's own force model (point mass + J2 about z); the run reads it, so it must outlive
 * the run (models are never written after morvantic_model_open, so runs may share one). A
 * symplectic method refuses a model that reads the velocity. The spacecraft's area (m^2),
 * drag and reflectivity coefficients are carried for the terms that read them. */
typedef struct MorvanticRunOptions {
    size_t method;
    double mass, area, drag_coefficient, reflectivity;
    double span, driver_end, h0, tol;
    size_t expected_points;
    int mode;
    double every;
    const MorvanticModel *model;
    int backward;
} MorvanticRunOptions;

/* `backward` nonzero runs from the start back in time over `span` seconds: the stepper goes
 * forward in s = -t from (r, -v) under a model opened with morvantic_model_open_reversed (or
 * the library's own, null), and every point, sample, event and track is the caller's t (from 0
 * down to -span), jd and v; an event's direction is named as in t. MORVANTIC_DRIVER_POINTS is
 * forward only. */
/* Null when the driver refuses the request (as propagate_orbit would), the method cannot take
 * the model, or memory is short. */
MorvanticRun *morvantic_run_open(const MorvanticRunOptions *options, const double *y0);
/* Writes at most `room` points, attempting at most `max_attempts` steps. */
int morvantic_run_advance(MorvanticRun *run, size_t room, size_t max_attempts, double *t, double *jd, double *y,
                          size_t *written);
/* Steps taken by the points made final so far. */
size_t morvantic_run_steps(const MorvanticRun *run);
/* The last point made final (or the last with a finite state); 0 before any. */
int morvantic_run_last(const MorvanticRun *run, int finite, double *t, double *jd, double *y);
void morvantic_run_close(MorvanticRun *run);
/* Stopped before the end, in place of MORVANTIC_STOPPED, on the point before a step the run
 * refuses (engine/run_guard.h): a fixed step through the Earth's centre (its energy changed by
 * more than the kinetic and potential energy it started with); an adaptive step shrunk below 64
 * units in the last place of the time. */
enum { MORVANTIC_SINGULAR = 7, MORVANTIC_UNRESOLVED_STEP = 8 };

/* Events: functions of the time and state whose zero crossings a run locates on each step's
 * dense output (engine/events.cpp), added after morvantic_run_open and before the first advance.
 * What crosses zero, by kind:
 *   HEIGHT       the geodetic height on the WGS84 ellipsoid about the pole set by
 *                morvantic_run_set_pole (the z axis unless set), minus `value` (m)
 *   RADIUS       |r| - (EARTH_RADIUS + value): the height above the sphere of the equatorial radius
 *   NODE         z: the equator of the states
 *   APSIS        r . v: rising at periapsis, falling at apoapsis
 *   PENUMBRA     cos(E + S) (PENUMBRA) or cos(E - S) (UMBRA) minus cos(D): D the angle between
 *   UMBRA        the Earth's and the Sun's centres seen from the spacecraft, E and S their
 *                apparent radii, the Earth a sphere of the equatorial radius; positive outside
 *                the shadow; `track` is the Sun's
 *   ELEVATION    sin(elevation) over a station minus `value`; `track` is the station's
 *                position, track + 1 its zenith (unit vector)
 *   CULMINATION  the rate of sin(elevation), counted where sin(elevation) >= `value`
 * `direction` +1 counts rising crossings, -1 falling ones, 0 both. A run records an event's
 * first `max_count` crossings (all when 0); a terminal event ends the run at its
 * max(max_count, 1)-th, where the run's last point is the event's state and
 * morvantic_run_advance returns MORVANTIC_TERMINATED. */
enum {
    MORVANTIC_EVENT_HEIGHT = 0,
    MORVANTIC_EVENT_RADIUS = 1,
    MORVANTIC_EVENT_NODE = 2,
    MORVANTIC_EVENT_APSIS = 3,
    MORVANTIC_EVENT_PENUMBRA = 4,
    MORVANTIC_EVENT_UMBRA = 5,
    MORVANTIC_EVENT_ELEVATION = 6,
    MORVANTIC_EVENT_CULMINATION = 7,
    MORVANTIC_EVENT_KINDS = 8
};
typedef struct MorvanticEventFunction {
    int kind, direction, terminal;
    size_t max_count;
    double value;
    int track;
} MorvanticEventFunction;
/* A track of `count` nodes t0 + k * step (s from the start), six doubles each (a vector and its
 * rate); its index, or -1. */
int morvantic_run_add_track(MorvanticRun *run, size_t count, double t0, double step, const double *nodes);
/* 0 when added; -1 for an event function no run can follow, a run that has begun, or memory short. */
int morvantic_run_add_event(MorvanticRun *run, const MorvanticEventFunction *function);
int morvantic_run_set_pole(MorvanticRun *run, const double *pole);
/* The pole from track `track` instead: the Earth's axis as it moves (polar motion). */
int morvantic_run_set_pole_track(MorvanticRun *run, int track);
size_t morvantic_run_event_count(const MorvanticRun *run);
/* Events first to first + count - 1 in time order: index, direction, t, jd, state. */
void morvantic_run_events(const MorvanticRun *run, size_t first, size_t count, int *which, int *direction, double *t,
                          double *jd, double *y);
/* With `on`, the run keeps the points it makes final (its steps' ends, whatever its mode) until
 * morvantic_run_take_steps takes them: for events the caller evaluates itself. */
int morvantic_run_log_steps(MorvanticRun *run, int on);
size_t morvantic_run_take_steps(MorvanticRun *run, size_t room, double *t, double *jd, double *y);
/* The geodetic height (m) of n positions (three doubles each) on the ellipsoid about `pole`
 * (the z axis when null), as the HEIGHT events see it. */
void morvantic_geodetic_heights(size_t n, const double *positions, const double *pole, double *heights);

/* The order of a TAYLOR run for the tolerance tol (a step's relative error) from a start at
 * `radius` metres from the centre. */
int morvantic_taylor_order(double tol, double radius);

/* States (six doubles each) at m times (s) within a trajectory of n points (t ascending, y six
 * doubles each), from the dense output the engine samples with under `model` (null: the
 * library's own). */
void morvantic_sample(const MorvanticModel *model, size_t n, const double *t, const double *y, size_t m,
                      const double *times, double *out);

/* The acceleration (m/s^2) under `model` at each of n states (six doubles each) at times (s
 * from the model's start; null: all 0). The library's own model (null) has orbit_dynamics's
 * bits: it forms the force on `mass` and divides by it. */
void morvantic_accelerations(const MorvanticModel *model, size_t n, const double *times, const double *states,
                             double mass, double *accelerations);

/* A block of `count` propagations run one after another in one call (engine/fleet.cpp), for a
 * thread of the package's pool. Each state (six doubles) is opened as morvantic_run_open opens
 * one, with the same options for all, and advanced `attempts` steps at a time into rooms of
 * `first_room` points doubling to `largest_room`. The points of the runs that reach the end
 * with a finite state are written one run after another, their jd made the package's Julian
 * dates: start + t / SECONDS_PER_DAY where `dates_from_t`, else start + the run's own jd, and
 * `end` for the last; MORVANTIC_FINAL writes the start state before the end. A run holding more
 * than `check_at` points and more than `budget` stops as MORVANTIC_OVER_BUDGET; once `*stop`
 * (if not null) is nonzero, the runs not finished are MORVANTIC_CANCELLED. `events`, if not
 * null, are added to every run (a run that refuses them is MORVANTIC_REFUSED); a run that a
 * terminal event ends is MORVANTIC_TERMINATED, its points kept, its last jd its own. Null when
 * memory for the block's records is short. */
/* Events every run of a block looks for: those that need no track. */
typedef struct MorvanticEvents {
    const MorvanticEventFunction *functions;
    size_t count;
    double pole[3];
} MorvanticEvents;
typedef struct MorvanticFleet {
    size_t count, total;  /* runs; points written in all */
    double *t, *jd, *y;   /* the points (y six doubles each), null when there are none; the caller
                           * may take each and release it with morvantic_free, leaving null */
    size_t *first;        /* count + 1 offsets: run k's points are first[k] to first[k + 1] */
    size_t *steps, *held; /* a run's steps, and the points and events it held when it ended */
    int *status;          /* MORVANTIC_DONE, STOPPED, FAILED, OVER_BUDGET, CANCELLED, or REFUSED (not opened) */
    double *last;         /* 16 doubles a run: its last point (t, jd, y) and its last with a finite state */
} MorvanticFleet;
/* How a block is advanced and dated (above). */
typedef struct MorvanticBlockOptions {
    size_t first_room, largest_room, attempts, check_at, budget;
    double start, end;
    int dates_from_t;
    int lanes; /* runs in lanes of this many: 0 the widest the processor has, 1 none, else 4 or 8 */
} MorvanticBlockOptions;
MorvanticFleet *morvantic_fleet_run(const MorvanticRunOptions *options, const MorvanticBlockOptions *block,
                                    size_t count, const double *states, const int *stop, const MorvanticEvents *events);
void morvantic_fleet_free(MorvanticFleet *fleet);
void morvantic_free(void *memory);

/* Blocks of a batch on `threads` threads of the engine's own (engine/fleet_pool.cpp), each task
 * run as morvantic_fleet_run runs it, with the pool's `stop`; what a task points to stays valid
 * until the pool is closed. morvantic_fleet_pool_next hands out the blocks as they finish: 1, the
 * task's index and its fleet (null when the engine could not hold the block); 0 when none
 * finished within `seconds`; -1 once every block has been handed out. A fleet handed out stays
 * the pool's until morvantic_fleet_pool_release frees it (the caller may take its arrays first,
 * leaving null), so that a caller interrupted before it took the fleet loses nothing. With
 * `in_turn`, a thread begins a block only once every block finished before it has been
 * released (a null one too): one thread and its caller then take one core between them, and a
 * caller that holds a block without releasing it waits for no other.
 * morvantic_fleet_pool_close begins no other block, waits for those running (set `*stop` first
 * to end them early) and frees every fleet not released. Start gives null when no thread can be
 * had or memory is short. */
typedef struct MorvanticFleetTask {
    const MorvanticRunOptions *options;
    const MorvanticBlockOptions *block;
    size_t count;
    const double *states;
    const MorvanticEvents *events;
} MorvanticFleetTask;
typedef struct MorvanticFleetPool MorvanticFleetPool;
MorvanticFleetPool *morvantic_fleet_pool_start(const MorvanticFleetTask *tasks, size_t count, size_t threads,
                                               const int *stop, int in_turn);
int morvantic_fleet_pool_next(MorvanticFleetPool *pool, double seconds, size_t *task, MorvanticFleet **fleet);
void morvantic_fleet_pool_release(MorvanticFleetPool *pool, size_t task);
void morvantic_fleet_pool_close(MorvanticFleetPool *pool);

/* One propagation a call (engine/call.cpp), for a caller that makes many one after another: run
 * as a block of one (morvantic_fleet_run with count 1 and no stop flag), with the same points,
 * dates, status, steps, held count and last points, its `total` points packed at `points` as
 * t[total], then jd[total], then y[6 * total]. `points` is the record's own, grown as a run
 * needs and kept for the next call until morvantic_call_release; a record starts zeroed and
 * serves one call at a time. 0 when run; -1 when memory is short (morvantic_fleet_run's null
 * or room for the points), the record then empty. */
typedef struct MorvanticCall {
    size_t total, steps, held;
    int status;
    double last[16];
    double *points;
    size_t capacity; /* points `points` has room for (eight doubles each) */
} MorvanticCall;
int morvantic_call_run(MorvanticCall *call, const MorvanticRunOptions *options, const MorvanticBlockOptions *block,
                       const double *state, const MorvanticEvents *events);
void morvantic_call_release(MorvanticCall *call);

#ifdef __cplusplus
}
#endif

#endif
