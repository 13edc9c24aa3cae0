// libFuzzer target: propagate_orbit with problems, solver types and solver records built from
// the input, the library's own methods and arbitrary tableaus and coefficient sets alike; and
// the engine's Taylor method, which has no record, on the same problems in every output mode.
//
// Bounds that keep one run short, and the evaluation budget they give:
// - |span in seconds / step| is at most kMaxStepsPerSpan, otherwise the input is skipped;
// - an adaptive Runge–Kutta record gets an error estimate that counts attempts and reports NaN
//   after kMaxAttempts, which ends an adaptive run;
// so a run makes at most 25 * (kMaxAttempts + kMaxStepsPerSpan + 2) right-hand-side evaluations
// for Runge–Kutta and 30 * (kMaxStepsPerSpan + 1) for symplectic sets. A Runge–Kutta run is
// repeated with the baseline build of the orbit integration, which must give the same bits as
// the build propagate_orbit chose for this processor, and a method of the library's list is
// repeated by the engine in chunks, which must give the driver's points. A Taylor run takes at
// most kMaxTaylorSteps steps (each at most 32 coefficient sets) over at most kMaxTaylorCalls
// calls, and in chunks the input chooses must give the bits of one chunk for everything; a
// listed method in the package's output modes likewise, its refused steps of its own kind.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvantic/engine.h"
#include "morvantic/methods.h"
#include "morvantic/propagate.h"
#include "morvantic/rk.h"
#include "morvantic/symplectic.h"
#include "orbit_solvers.h"
#include "run_options.h"
#include "support.h"

namespace {

using morvantic_test::any_double;

constexpr double kMaxStepsPerSpan = 4096;
constexpr unsigned kMaxAttempts = 20000;
constexpr std::size_t kMaxTaylorSteps = 4096;
constexpr int kMaxTaylorCalls = 4096;

RKErrorCorrelation wrapped_estimate = nullptr;
unsigned attempts = 0;

double counted_estimate(double h, double (*K)[6]) {
    if (++attempts > kMaxAttempts) return NAN;
    return wrapped_estimate(h, K);
}

// Exactly as many doubles as the record claims, so a read past them is caught.
double *coefficients(FuzzedDataProvider &in, std::vector<std::vector<double>> &keep, std::size_t count) {
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return nullptr;
    keep.emplace_back(count);
    for (double &v : keep.back()) v = in.ConsumeFloatingPointInRange<double>(-4, 4);
    return keep.back().data();
}

struct TaylorOutput {
    std::vector<double> t, jd, y;
    int status = MORVANTIC_RUNNING;
};

// The engine's Taylor method on a fuzzed request, advanced `room` points and `chunk` steps at a
// time within the bounds above. Every point written lies within the span, in order.
TaylorOutput taylor_run(std::size_t method, const double *y0, double mass, double span, double h0, double tol, int mode,
                        double every, std::size_t room, std::size_t chunk, std::size_t expected = 0,
                        std::size_t most_steps = kMaxTaylorSteps) {
    TaylorOutput out;
    MorvanticRun *run = open_run(method, y0, mass, span, span / 86400, h0, tol, expected, mode, every);
    if (run == nullptr) {
        out.status = MORVANTIC_FAILED;
        return out;
    }
    std::vector<double> t(room), jd(room), y(6 * room);
    std::size_t steps = 0;
    for (int calls = 0; out.status == MORVANTIC_RUNNING && calls < kMaxTaylorCalls && steps < most_steps; ++calls) {
        std::size_t written = room + 1;
        out.status = morvantic_run_advance(run, room, chunk, t.data(), jd.data(), y.data(), &written);
        steps += chunk;
        if (written > room) std::abort();
        for (std::size_t i = 0; i < written; ++i) {
            if (!(t[i] >= 0.0 && t[i] <= span) || (!out.t.empty() && !(t[i] >= out.t.back()))) std::abort();
            out.t.push_back(t[i]);
            out.jd.push_back(jd[i]);
            out.y.insert(out.y.end(), y.data() + 6 * i, y.data() + 6 * i + 6);
        }
    }
    if (out.status == MORVANTIC_DONE && mode != MORVANTIC_SAMPLES && out.t.back() != span) std::abort();
    if (morvantic_run_steps(run) > steps) std::abort();
    morvantic_run_close(run);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::vector<double>> keep;

    double y0[6];
    const double t0 = any_double(in, 1e3), t1 = any_double(in, 1e3);
    const bool leo = in.ConsumeBool();
    for (int k = 0; k < 6; ++k) y0[k] = leo ? (k == 0 ? 6778137.0 : k == 4 ? 7668.0 : 0.0) : any_double(in, 1e3);
    const double mass = in.ConsumeBool() ? 1000.0 : any_double(in, 1e3);
    const double h0 = any_double(in, 1e3), tol = in.ConsumeBool() ? 1e-9 : any_double(in, 1e3);
    const int32_t type = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(0, 1) : in.ConsumeIntegral<int32_t>();

    const double steps = std::fabs(((t1 - t0) * 86400) / h0);
    if (steps > kMaxStepsPerSpan) return 0;  // NaN passes: the drivers must handle it themselves

    Solver solver{};
    ButcherTableau tableau{};
    // Half the time a method of the library's list (of the type's family, where it has one),
    // else a record built from the input.
    const std::size_t methods = morvantic_method_count();
    const std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, 2 * methods - 1);
    const bool from_list =
        pick < methods && morvantic_method_family(pick) == type && morvantic_method_record(pick) != nullptr;
    if (pick < methods && morvantic_method_family(pick) == TAYLOR) {
        // The engine's Taylor method on this problem, from t = 0 over the span in seconds.
        const int mode = in.ConsumeIntegralInRange<int>(MORVANTIC_POINTS, MORVANTIC_DRIVER_POINTS);
        const double every = in.ConsumeBool() ? 600.0 : any_double(in, 1e3);
        const double span = (t1 - t0) * 86400;
        if (mode == MORVANTIC_SAMPLES && every > 0 && std::fabs(span / every) > kMaxStepsPerSpan) return 0;
        const std::size_t room = in.ConsumeIntegralInRange<std::size_t>(1, 64);
        const std::size_t chunk = in.ConsumeIntegralInRange<std::size_t>(1, 64);
        const TaylorOutput pieces = taylor_run(pick, y0, mass, span, h0, tol, mode, every, room, chunk);
        const TaylorOutput whole = taylor_run(pick, y0, mass, span, h0, tol, mode, every, 8192, kMaxTaylorSteps);
        // Where both runs ended within the bounds, they wrote the same bits.
        if (pieces.status != MORVANTIC_RUNNING && whole.status != MORVANTIC_RUNNING &&
            (pieces.status != whole.status || !morvantic_test::same_values(pieces.t, whole.t) ||
             !morvantic_test::same_values(pieces.jd, whole.jd) || !morvantic_test::same_values(pieces.y, whole.y)))
            std::abort();
        return 0;
    }
    if (from_list) {
        solver = *morvantic_method_record(pick);
    } else if (type == SYMPLECTIC) {
        const std::size_t stages = in.ConsumeIntegralInRange<std::size_t>(0, 30);
        solver.symplectic = {coefficients(in, keep, stages), coefficients(in, keep, stages), stages};
    } else {
        const std::size_t stages = in.ConsumeIntegralInRange<std::size_t>(0, 30);
        double *A = coefficients(in, keep, 25 * stages);
        tableau = {reinterpret_cast<double(*)[25]>(A), coefficients(in, keep, stages), coefficients(in, keep, stages)};
        const RKErrorCorrelation estimates[] = {rk4_err_corr, rk45_err_corr, rk1012_err_corr, nullptr};
        const std::size_t smallest[] = {0, 6, 24, 0};  // rows each estimate reads
        const unsigned e = in.ConsumeIntegralInRange<unsigned>(0, 3);
        if (stages < smallest[e]) return 0;  // the estimates' contract: the driver passes 25 rows
        solver.rk = {in.ConsumeBool() ? &tableau : nullptr, estimates[e], in.ConsumeBool(), stages,
                     in.ConsumeIntegralInRange<std::size_t>(0, 20)};
    }
    if (type == RK && solver.rk.is_adaptive && solver.rk.err_corr != nullptr) {
        wrapped_estimate = solver.rk.err_corr;
        solver.rk.err_corr = counted_estimate;
    }
    attempts = 0;

    Problem problem = initialize_problem(t0, t1, y0, initialize_spacecraft(mass));
    SolverSolution *solution = propagate_orbit(problem, solver, static_cast<SolverType>(type), h0, tol);
    const bool within_attempts = attempts <= kMaxAttempts;  // else the estimate's NaN ended the run
    if (solution != nullptr) {
        // Entry 0 is the start, and every valid entry is readable.
        if (solution->t[0] != 0.0) std::abort();
        const std::size_t valid = type == RK ? solution->n + 1 : (solution->n > 0 ? solution->n : 1);
        volatile double sink = 0;
        for (std::size_t i = 0; i < valid; ++i) sink = sink + solution->jd[i] + solution->y[i][5];
    }
    // The engine, advanced in chunks the input chooses, gives the driver's points; it runs from
    // epoch 0, so only a start at 0 has the driver's epochs.
    if (from_list && solution != nullptr && within_attempts && t0 == 0.0) {
        const std::size_t room = in.ConsumeIntegralInRange<std::size_t>(1, 64);
        const std::size_t chunk = in.ConsumeIntegralInRange<std::size_t>(1, 64);
        MorvanticRun *run = open_run(pick, y0, mass, 0.0, t1, h0, tol, 0, MORVANTIC_DRIVER_POINTS, 0.0);
        if (run == nullptr) std::abort();  // the driver accepted the same request
        {
            std::vector<double> t(room), jd(room), y(6 * room);
            const std::size_t valid = type == RK ? solution->n + 1 : (solution->n > 0 ? solution->n : 1);
            std::size_t seen = 0;
            int status = MORVANTIC_RUNNING;
            while (status == MORVANTIC_RUNNING) {
                std::size_t written = 0;
                status = morvantic_run_advance(run, room, chunk, t.data(), jd.data(), y.data(), &written);
                for (std::size_t i = 0; i < written; ++i, ++seen) {
                    if (seen >= valid || !morvantic_test::same_value(t[i], solution->t[seen])) std::abort();
                    for (int k = 0; k < 6; ++k)
                        if (!morvantic_test::same_value(y[6 * i + k], solution->y[seen][k])) std::abort();
                }
            }
            if (status == MORVANTIC_FAILED || seen != valid) std::abort();
        }
        morvantic_run_close(run);
        // The package's modes, from the package's first step, within a bound on the attempts
        // (engine/run_guard.h's refusals end a run early): in chunks or whole, where both ended,
        // the same bits and status, and a refusal only of its family's kind, on a finite point.
        const int mode = in.ConsumeIntegralInRange<int>(MORVANTIC_POINTS, MORVANTIC_FINAL);
        const double every = in.ConsumeBool() ? 600.0 : any_double(in, 1e3);
        const morvantic_test::Arguments a = morvantic_test::arguments(pick, t1 * 86400, h0);
        const bool fixed = type == SYMPLECTIC || !solver.rk.is_adaptive;
        const double first = a.h0;
        if ((mode != MORVANTIC_SAMPLES || (every > 0 && std::fabs(t1 * 86400 / every) <= kMaxStepsPerSpan)) &&
            std::isfinite(first) && first > 0 && std::isfinite(t1 * 86400) && t1 > 0) {
            const std::size_t most = kMaxAttempts + kMaxStepsPerSpan + 8;
            const TaylorOutput pieces =
                taylor_run(pick, y0, mass, t1 * 86400, first, tol, mode, every, room, chunk, a.expected, most);
            const TaylorOutput whole =
                taylor_run(pick, y0, mass, t1 * 86400, first, tol, mode, every, 8192, most, a.expected, most);
            if (pieces.status != MORVANTIC_RUNNING && whole.status != MORVANTIC_RUNNING &&
                (pieces.status != whole.status || !morvantic_test::same_values(pieces.t, whole.t) ||
                 !morvantic_test::same_values(pieces.jd, whole.jd) || !morvantic_test::same_values(pieces.y, whole.y)))
                std::abort();
            if ((whole.status == MORVANTIC_SINGULAR && !fixed) || (whole.status == MORVANTIC_UNRESOLVED_STEP && fixed))
                std::abort();
            if (whole.status == MORVANTIC_SINGULAR || whole.status == MORVANTIC_UNRESOLVED_STEP) {
                for (std::size_t k = whole.y.size() >= 6 ? whole.y.size() - 6 : whole.y.size(); k < whole.y.size(); ++k)
                    if (!std::isfinite(whole.y[k])) std::abort();
            }
        }
    }
    if (type == RK && morvantic::processor_has_fma()) {
        attempts = 0;
        SolverSolution *baseline = morvantic::solve_orbit_baseline(solver.rk, problem, tol, h0);
        if (!morvantic_test::same_solution(solution, baseline)) std::abort();
        free_solver_solution(baseline);
    }
    free_solver_solution(solution);
    return 0;
}
