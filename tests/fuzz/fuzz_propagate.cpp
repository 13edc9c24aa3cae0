// libFuzzer target: propagate_orbit with problems, solver types and solver records built from
// the input, the library's own methods and arbitrary tableaus and coefficient sets alike.
//
// Bounds that keep one run short, and the evaluation budget they give:
// - |span in seconds / step| is at most kMaxStepsPerSpan, otherwise the input is skipped;
// - an adaptive Runge–Kutta record gets an error estimate that counts attempts and reports NaN
//   after kMaxAttempts, which ends an adaptive run;
// so a run makes at most 25 * (kMaxAttempts + kMaxStepsPerSpan + 2) right-hand-side evaluations
// for Runge–Kutta and 30 * (kMaxStepsPerSpan + 1) for symplectic sets. A Runge–Kutta run is
// repeated with the baseline build of the orbit integration, which must give the same bits as
// the build propagate_orbit chose for this processor, and a method of the library's list is
// repeated by the engine in chunks, which must give the driver's points.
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
#include "support.h"

namespace {

constexpr double kMaxStepsPerSpan = 4096;
constexpr unsigned kMaxAttempts = 20000;

RKErrorCorrelation wrapped_estimate = nullptr;
unsigned attempts = 0;

double counted_estimate(double h, double (*K)[6]) {
    if (++attempts > kMaxAttempts) return NAN;
    return wrapped_estimate(h, K);
}

double any_double(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return NAN;
        case 1: return INFINITY;
        case 2: return -INFINITY;
        case 3: return 0.0;
        case 4: return 5e-324;
        case 5: return in.ConsumeFloatingPointInRange<double>(-1e3, 1e3);
        default: return in.ConsumeFloatingPoint<double>();
    }
}

// Exactly as many doubles as the record claims, so a read past them is caught.
double *coefficients(FuzzedDataProvider &in, std::vector<std::vector<double>> &keep, std::size_t count) {
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return nullptr;
    keep.emplace_back(count);
    for (double &v : keep.back()) v = in.ConsumeFloatingPointInRange<double>(-4, 4);
    return keep.back().data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::vector<double>> keep;

    double y0[6];
    const double t0 = any_double(in), t1 = any_double(in);
    const bool leo = in.ConsumeBool();
    for (int k = 0; k < 6; ++k) y0[k] = leo ? (k == 0 ? 6778137.0 : k == 4 ? 7668.0 : 0.0) : any_double(in);
    const double mass = in.ConsumeBool() ? 1000.0 : any_double(in);
    const double h0 = any_double(in), tol = in.ConsumeBool() ? 1e-9 : any_double(in);
    const int32_t type = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(0, 1) : in.ConsumeIntegral<int32_t>();

    const double steps = std::fabs(((t1 - t0) * 86400) / h0);
    if (steps > kMaxStepsPerSpan) return 0;  // NaN passes: the drivers must handle it themselves

    Solver solver{};
    ButcherTableau tableau{};
    // Half the time a method of the library's list (of the type's family, where it has one),
    // else a record built from the input.
    const std::size_t methods = morvantic_method_count();
    const std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, 2 * methods - 1);
    const bool from_list = pick < methods && morvantic_method_family(pick) == type;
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
        MorvanticRun *run = morvantic_run_open(pick, y0, mass, 0.0, t1, h0, tol, 0, MORVANTIC_DRIVER_POINTS, 0.0);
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
