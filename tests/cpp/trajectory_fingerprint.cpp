// Prints every bit of a propagation by every method of the library's list, one method a line, and of the densities
// of every atmosphere model, so that builds at different optimisation levels can be compared byte for byte. A
// method without a record (Taylor) runs through the engine, once for its points and once for samples from its
// dense output, and in blocks of Taylor runs in lanes of 4 and 8; the other methods also in such blocks.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "morvantic/atmosphere.h"
#include "morvantic/engine.h"
#include "morvantic/methods.h"
#include "morvantic/propagate.h"
#include "run_options.h"

namespace {

void print_bits(const char *name, SolverSolution *s, std::size_t entries) {
    std::printf("%s %zu", name, s->n);
    auto hex = [](const void *p, std::size_t bytes) {
        const auto *b = static_cast<const unsigned char *>(p);
        for (std::size_t i = 0; i < bytes; ++i) std::printf("%02x", b[i]);
    };
    std::printf(" ");
    hex(s->t, entries * sizeof(double));
    hex(s->jd, entries * sizeof(double));
    hex(s->y, entries * sizeof s->y[0]);
    std::printf("\n");
    free_solver_solution(s);
}

void hex(const void *p, std::size_t bytes) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (std::size_t i = 0; i < bytes; ++i) std::printf("%02x", b[i]);
}

void print_engine_bits(std::size_t method, const double *y0, int mode) {
    const double span = 0.25 * SECONDS_PER_DAY;
    MorvanticRun *run = open_run(method, y0, 1000, span, 0.25, 3600, 1e-6, 0, mode, 450);
    std::vector<double> t(16), jd(16), y(6 * 16), all;
    std::size_t written = 0;
    int status = MORVANTIC_RUNNING;
    while (status == MORVANTIC_RUNNING) {
        status = morvantic_run_advance(run, 16, 10, t.data(), jd.data(), y.data(), &written);
        for (std::size_t i = 0; i < written; ++i) {
            all.push_back(t[i]);
            all.push_back(jd[i]);
            all.insert(all.end(), y.begin() + 6 * i, y.begin() + 6 * i + 6);
        }
    }
    std::printf("%s mode %d status %d steps %zu ", morvantic_method_name(method), mode, status,
                morvantic_run_steps(run));
    hex(all.data(), all.size() * sizeof(double));
    std::printf("\n");
    morvantic_run_close(run);
}

// A block of Taylor runs (steps of at most h0), Runge–Kutta runs (steps of h0, or from h0) or symplectic runs (steps of
// h0, `expected` points) of different orbits in lanes of `lanes`, every point's bits.
void print_lane_bits(std::size_t method, int lanes, int mode, double h0 = 3600, std::size_t expected = 0,
                     double tol = 1e-12) {
    const double states[5][6] = {{6778137.0, 1000.0, -2000.0, 1.5, 4786.0, 6036.0},
                                 {7.0e6, 0.0, 0.0, 0.0, 4.2e3, 8.5e3},
                                 {42164000.0, 0.0, 0.0, 0.0, 3074.66, 0.0},
                                 {6.6e6, 0.0, 1.0e5, 0.0, 9.9e3, 1.2e3},
                                 {2.66e7, 0.0, 0.0, 0.0, 1.94e3, 3.36e3}};
    // A symplectic run's driver ends half a step past the span, as the package opens it.
    const double span = 0.25 * SECONDS_PER_DAY, driver_end = expected > 0 ? (span + 0.5 * h0) / SECONDS_PER_DAY : 0.25;
    MorvanticFleet *f = fleet_run(5, &states[0][0], method, 1000, span, driver_end, h0, tol, expected, mode, 450, 4, 64,
                                  60000, 1 << 20, 1 << 20, 2451545.0, 2451545.25, 1, nullptr, nullptr, nullptr, lanes);
    std::printf("%s lanes %d mode %d points %zu ", morvantic_method_name(method), lanes, mode, f->total);
    hex(f->t, f->total * sizeof(double));
    hex(f->y, 6 * f->total * sizeof(double));
    hex(f->status, 5 * sizeof(int));
    std::printf("\n");
    morvantic_fleet_free(f);
}

// The densities of every atmosphere model at points from the ground to 1200 km, at both kinds
// of geomagnetic input.
void print_density_bits() {
    constexpr std::size_t points = 97;
    std::vector<double> x(3 * points), sun(3 * points), times(2 * points), weather(10 * points), rho(points);
    for (std::size_t i = 0; i < points; ++i) {
        const double r = 6.36e6 + 12.5e3 * i, c = 0.6 - 0.0125 * i;
        x[3 * i] = r * c;
        x[3 * i + 1] = r * 0.3;
        x[3 * i + 2] = r * std::sqrt(1.0 - c * c - 0.09);
        sun[3 * i] = -1.3e11;
        sun[3 * i + 1] = 7e10;
        sun[3 * i + 2] = 1e10 + 2e8 * i;
        times[2 * i] = 1.0 + (7 * i) % 366;
        times[2 * i + 1] = 890.0 * i;
        for (int k = 0; k < 10; ++k) weather[10 * i + k] = k < 2 ? 70.0 + 1.8 * i : 1.0 * i;
    }
    for (std::size_t m = 0; m < morvantic_atmosphere_count(); ++m)
        for (int history : {0, 1}) {
            morvantic_density(m, points, x.data(), sun.data(), times.data(), weather.data(), 3.0 + m, history,
                              rho.data());
            std::printf("%s history %d ", morvantic_atmosphere_name(m), history);
            hex(rho.data(), points * sizeof(double));
            std::printf("\n");
        }
}

}  // namespace

int main() {
    double y0[6] = {6778137.0, 1000.0, -2000.0, 1.5, 4786.0, 6036.0};
    const Problem leo = initialize_problem(2451545.0, 2451545.25, y0, initialize_spacecraft(1000));
    for (std::size_t i = 0; i < morvantic_method_count(); ++i) {
        if (morvantic_method_record(i) == nullptr) {
            print_engine_bits(i, y0, MORVANTIC_POINTS);
            print_engine_bits(i, y0, MORVANTIC_SAMPLES);
            for (int lanes : {4, 8})
                for (int mode : {MORVANTIC_POINTS, MORVANTIC_FINAL}) print_lane_bits(i, lanes, mode);
            continue;
        }
        const Solver &solver = *morvantic_method_record(i);
        if (morvantic_method_family(i) == RK) {
            const double h0 = solver.rk.is_adaptive ? 60 : 30;
            SolverSolution *s = propagate_orbit(leo, cast_to_solver(const_cast<Solver *>(&solver)), RK, h0, 1e-6);
            print_bits(morvantic_method_name(i), s, s->n + 1);
            // rk4's steps of 37 s, the last shortened onto the end; the pairs' adaptive steps.
            for (int lanes : {4, 8})
                print_lane_bits(i, lanes, MORVANTIC_POINTS, solver.rk.is_adaptive ? 60 : 37, 0, 1e-6);
        } else {
            SolverSolution *s = propagate_orbit(leo, solver, SYMPLECTIC, 30, 0);
            print_bits(morvantic_method_name(i), s, s->n);
            for (int lanes : {4, 8}) print_lane_bits(i, lanes, MORVANTIC_POINTS, 30, 721);
        }
    }
    SolverSolution *toy = solver_toy_problem_test();
    print_bits("toy", toy, toy->n + 1);
    print_density_bits();
    return 0;
}
