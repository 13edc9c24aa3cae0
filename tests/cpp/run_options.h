// The run record from the options one at a time, for tests and fuzz targets that vary them.
#ifndef MORVANTIC_TESTS_RUN_OPTIONS_H
#define MORVANTIC_TESTS_RUN_OPTIONS_H

#include "morvantic/engine.h"

// The record is value-initialised, so a field not assigned below is zero. Neighbouring arguments
// are of types that convert to each other, so swapping two of them still compiles.
inline MorvanticRunOptions run_options(size_t method, double mass, double span, double driver_end, double h0,
                                       double tol, size_t expected_points, int mode, double every,
                                       const MorvanticModel *model = nullptr) {
    MorvanticRunOptions options{};
    options.method = method;
    options.mass = mass;
    options.span = span;
    options.driver_end = driver_end;
    options.h0 = h0;
    options.tol = tol;
    options.expected_points = expected_points;
    options.mode = mode;
    options.every = every;
    // Only the pointer is stored; the model itself stays the caller's.
    options.model = model;
    return options;
}

inline MorvanticRun *open_run(size_t method, const double *y0, double mass, double span, double driver_end, double h0,
                              double tol, size_t expected_points, int mode, double every,
                              const MorvanticModel *model = nullptr) {
    const MorvanticRunOptions options =
        run_options(method, mass, span, driver_end, h0, tol, expected_points, mode, every, model);
    // The record is a local, so its address is good only until this call returns.
    return morvantic_run_open(&options, y0);
}

// One options record and one block record serve all `count` bodies; `stop` and `events` belong to
// neither and go straight to the engine.
inline MorvanticFleet *fleet_run(size_t count, const double *states, size_t method, double mass, double span,
                                 double driver_end, double h0, double tol, size_t expected_points, int mode,
                                 double every, size_t first_room, size_t largest_room, size_t attempts, size_t check_at,
                                 size_t budget, double start, double end, int dates_from_t, const int *stop,
                                 const MorvanticEvents *events, const MorvanticModel *model = nullptr, int lanes = 0) {
    const MorvanticRunOptions options =
        run_options(method, mass, span, driver_end, h0, tol, expected_points, mode, every, model);
    // Filled by position, so this list must follow the field order of MorvanticBlockOptions. A new
    // or moved field there shifts the values after it, and many such shifts would compile without
    // an error.
    const MorvanticBlockOptions block{first_room, largest_room, attempts,     check_at, budget,
                                      start,      end,          dates_from_t, lanes};
    return morvantic_fleet_run(&options, &block, count, states, stop, events);
}

#endif
