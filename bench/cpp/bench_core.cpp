// The limit of the arithmetic: the cost of one force-model evaluation and of one step of each
// method, and propagate_orbit's time over (steps attempted) x (cost of one step) for a one-day
// LEO propagation. Medians of repeated timings; run a Release build on an idle machine.
// bench_core measures the baseline build of the Runge–Kutta orbit integration, bench_core_fma
// the one for processors with fused multiply-add; propagate_orbit runs the one that suits the
// processor, and the other binary times its own build directly. The Taylor method (one build,
// through the engine) is timed per step and per coefficient set against one evaluation.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "force_model.h"
#include "morvantic/engine.h"
#include "morvantic/methods.h"
#include "morvantic/propagate.h"
#include "morvantic/rk.h"
#include "morvantic/symplectic.h"
#include "orbit_solvers.h"
#include "run_options.h"
#include "runge_kutta.h"
#include "taylor_run.h"

namespace {

using Clock = std::chrono::steady_clock;

// Median over `repeats` timings of `inner` calls of `body`, in nanoseconds per call.
double median_ns(const std::function<void()> &body, int inner, int repeats = 15) {
    std::vector<double> samples;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        for (int i = 0; i < inner; ++i) body();
        const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
        samples.push_back(elapsed.count() / inner);
    }
    std::nth_element(samples.begin(), samples.begin() + repeats / 2, samples.end());
    return samples[repeats / 2];
}

const double kLeo[6] = {6778137.0, 0.0, 0.0, 0.0, 4738.583, 5979.296};  // a = 6778 km, i = 51.6 deg
volatile double sink;

#ifdef BENCH_WITH_FMA
constexpr bool kWithFma = true;
#else
constexpr bool kWithFma = false;
#endif

// propagate_orbit when it runs this binary's build of the orbit integration, else that build
// called directly.
SolverSolution *propagate_rk(const Problem &p, const RKSolver &solver, double h0, double tol) {
    if (kWithFma == morvantic::processor_has_fma()) {
        return propagate_orbit(p, cast_to_solver(const_cast<RKSolver *>(&solver)), RK, h0, tol);
    }
#if MORVANTIC_FMA_BUILD
    if (kWithFma) return morvantic::solve_orbit_with_fma(solver, p, tol, h0);
#endif
    return morvantic::solve_orbit_baseline(solver, p, tol, h0);
}

unsigned attempts_seen = 0;
RKErrorCorrelation counted = nullptr;
double counting_estimate(double h, double (*K)[6]) {
    ++attempts_seen;
    return counted(h, K);
}

// Attempts made by a propagation, counted through the record's own error estimate.
unsigned count_attempts(RKSolver solver, const Problem &p, double h0, double tol) {
    counted = solver.err_corr;
    solver.err_corr = counting_estimate;
    attempts_seen = 0;
    free_solver_solution(propagate_rk(p, solver, h0, tol));
    return attempts_seen;
}

}  // namespace

int main() {
    if (kWithFma && !morvantic::processor_has_fma()) {
        std::printf("this processor has no FMA: run bench_core\n");
        return 0;
    }
    std::printf("instruction set: %s; Runge-Kutta column 'propagate' is %s\n\n", kWithFma ? "FMA" : "baseline",
                kWithFma == morvantic::processor_has_fma() ? "propagate_orbit" : "this build called directly");
    // States along one revolution, so that the radius and with it the cost of r^4 vary as
    // they do in a propagation.
    std::vector<std::array<double, 6>> orbit(4096);
    {
        double y[6], dydt[6];
        std::copy(kLeo, kLeo + 6, y);
        for (auto &state : orbit) {
            std::copy(y, y + 6, state.begin());
            morvantic::orbit_derivative(y, dydt, 1000.0);
            for (int k = 0; k < 6; ++k) y[k] = y[k] + dydt[k] * 1.4;
        }
    }
    // Each evaluation waits for the one before, as the stages of a step do: its x picks up
    // 1e-300 of the previous acceleration, which leaves x unchanged.
    std::size_t next = 0;
    double dydt[6] = {};
    const double eval_ns = median_ns(
        [&] {
            double y[6];
            std::copy(orbit[next].begin(), orbit[next].end(), y);
            next = (next + 1) % orbit.size();
            y[0] = y[0] + dydt[3] * 1e-300;
            morvantic::orbit_derivative(y, dydt, 1000.0);
        },
        200000);
    std::printf("orbit_dynamics evaluation: %.1f ns\n\n", eval_ns);

    double y0[6];
    std::copy(kLeo, kLeo + 6, y0);
    const Problem day = initialize_problem(2451545.0, 2451546.0, y0, initialize_spacecraft(1000));
    const double mass = 1000.0;
    auto rhs = [mass](double, double, double *z, double *d) { morvantic::orbit_derivative(z, d, mass); };

    std::printf("%-9s %6s %10s %12s %10s %12s %12s %7s\n", "method", "stages", "step ns", "evals ns", "attempts",
                "limit ms", "propagate ms", "ratio");
    struct RkCase {
        const char *name;
        RKSolver solver;
        double h0, tol;
    };
    struct SymCase {
        const char *name;
        SymplecticSolver solver;
    };
    std::vector<RkCase> rk_cases;
    std::vector<SymCase> sym_cases;
    std::vector<std::size_t> taylor_cases;
    for (std::size_t i = 0; i < morvantic_method_count(); ++i) {
        if (morvantic_method_family(i) == TAYLOR) {
            taylor_cases.push_back(i);
            continue;
        }
        const Solver &record = *morvantic_method_record(i);
        if (morvantic_method_family(i) == SYMPLECTIC) {
            sym_cases.push_back({morvantic_method_name(i), record.symplectic});
        } else {
            // A low-order pair runs at 1e-6: at 1e-9 a day would take some 10^5 steps.
            const double tol = record.rk.is_adaptive && record.rk.order < 8 ? 1e-6 : 1e-9;
            rk_cases.push_back({morvantic_method_name(i), record.rk, 60, tol});
        }
    }
    for (const RkCase &c : rk_cases) {
        const morvantic::NonzeroCoefficients plan = morvantic::nonzero_coefficients(c.solver);
        // Steps of 60 s along the orbit itself, restarted once a day.
        double state[6];
        std::copy(kLeo, kLeo + 6, state);
        int taken = 0;
        const double step_ns = median_ns(
            [&] {
                if (++taken == 1440) {
                    taken = 0;
                    std::copy(kLeo, kLeo + 6, state);
                }
                sink = morvantic::runge_kutta_step(rhs, c.solver, &plan, 0.0, 2451545.0, state, 60.0);
            },
            20000);
        const unsigned attempts = count_attempts(c.solver, day, c.h0, c.tol);
        const double run_ns =
            median_ns([&] { free_solver_solution(propagate_rk(day, c.solver, c.h0, c.tol)); }, 10, 15);
        const double limit_ns = attempts * step_ns;
        std::printf("%-9s %6zu %10.1f %12.1f %10u %12.3f %12.3f %7.3f\n", c.name, c.solver.num_stages, step_ns,
                    c.solver.num_stages * eval_ns, attempts, limit_ns / 1e6, run_ns / 1e6, run_ns / limit_ns);
    }

    for (const SymCase &c : sym_cases) {
        Solver solver{};
        solver.symplectic = c.solver;
        // One step is the cost of a two-entry propagation minus that of a one-entry one.
        const Problem one_step = initialize_problem(0, 1.5 * 60 / 86400, y0, initialize_spacecraft(1000));
        const Problem no_step = initialize_problem(0, 0.5 * 60 / 86400, y0, initialize_spacecraft(1000));
        const double with_ns =
            median_ns([&] { free_solver_solution(propagate_orbit(one_step, solver, SYMPLECTIC, 60, 0)); }, 20000);
        const double without_ns =
            median_ns([&] { free_solver_solution(propagate_orbit(no_step, solver, SYMPLECTIC, 60, 0)); }, 20000);
        const double step_ns = with_ns - without_ns;
        const unsigned steps = 1440;
        const double run_ns =
            median_ns([&] { free_solver_solution(propagate_orbit(day, solver, SYMPLECTIC, 60, 0)); }, 10, 15);
        const double limit_ns = steps * step_ns;
        std::printf("%-9s %6zu %10.1f %12.1f %10u %12.3f %12.3f %7.3f\n", c.name, c.solver.num_stages, step_ns,
                    c.solver.num_stages * eval_ns, steps, limit_ns / 1e6, run_ns / 1e6, run_ns / limit_ns);
    }
    std::printf("\nratio = propagate_orbit time / (attempts x one step); evals = stages x one evaluation\n");

    // Taylor: the series of one step at the order a tolerance gives, and a one-day run through
    // the engine at that tolerance against steps x (series + the rest of a step).
    if (!taylor_cases.empty())
        std::printf("\n%-9s %6s %6s %10s %10s %10s %8s %12s %12s %7s\n", "method", "tol", "order", "series ns",
                    "per set", "sets/eval", "steps", "limit ms", "engine ms", "ratio");
    for (std::size_t method : taylor_cases) {
        for (double tol : {1e-9, 1e-12, 0x1p-53}) {
            const int order =
                morvantic_taylor_order(tol, std::sqrt((kLeo[0] * kLeo[0] + kLeo[1] * kLeo[1]) + kLeo[2] * kLeo[2]));
            morvantic::TaylorSeries series;
            next = 0;
            const double series_ns = median_ns(
                [&] {
                    double y[6];
                    std::copy(orbit[next].begin(), orbit[next].end(), y);
                    next = (next + 1) % orbit.size();
                    y[0] = y[0] + series.x[0][order] * 1e-300;
                    morvantic::taylor_series(y, order, series);
                },
                20000);
            // A whole step: the series, the step size and the polynomial, by the run itself.
            const double step_ns = median_ns(
                [&] {
                    morvantic::TaylorRun run;
                    morvantic::begin_taylor_run(run, kLeo, 1e9, 60.0, tol);
                    double t, jd, y[1][6];
                    morvantic::advance_taylor_run(run, 1, 1, &t, &jd, y, nullptr);
                    sink = y[0][0];
                },
                20000);
            std::size_t steps = 0;
            auto day_run = [&] {
                MorvanticRun *run = open_run(method, kLeo, 1000.0, 86400.0, 1.0, 3600.0, tol, 0, MORVANTIC_FINAL, 0.0);
                double t, jd, y[6];
                std::size_t written = 0;
                while (morvantic_run_advance(run, 1, 1000000, &t, &jd, y, &written) == MORVANTIC_RUNNING) {
                }
                steps = morvantic_run_steps(run);
                morvantic_run_close(run);
            };
            const double run_ns = median_ns(day_run, 10, 15);
            const double limit_ns = steps * step_ns;
            std::printf("%-9s %6.2g %6d %10.1f %10.1f %10.2f %8zu %12.3f %12.3f %7.3f\n", morvantic_method_name(method),
                        tol, order, series_ns, series_ns / order, series_ns / order / eval_ns, steps, limit_ns / 1e6,
                        run_ns / 1e6, run_ns / limit_ns);
        }
    }
    if (!taylor_cases.empty())
        std::printf(
            "per set = series / order (a coefficient set: one more coefficient of every series); "
            "sets/eval = per set / one evaluation; limit = steps x one whole step\n");
    return 0;
}
