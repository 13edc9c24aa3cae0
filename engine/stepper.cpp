/*
 * Puts the Runge–Kutta, symplectic and Taylor drivers behind the one Stepper interface.
 * begin_stepper picks the wrapper from the method's family, starts its run and hands it over, or
 * returns null when the run can't be started. From then on, advance takes steps into the scratch
 * arrays and charges them to the caller's attempt budget, while ended and complete report on the
 * run's state. lanes_serve judges from the options alone, before a run exists, whether lanes can
 * take it.
 */
#include "stepper.h"

#include "orbit_solvers.h"
#include "rk_lanes.h"
#include "run_lanes.h"
#include "series.h"
#include "symplectic_lanes.h"
#include "symplectic_run.h"
#include "taylor_lanes.h"

namespace morvantic {
namespace {

// A run-time model as the Runge–Kutta driver's right-hand side.
struct ModelRhs {
    // Must not be null here: advance builds this right-hand side only when a model is set, and a
    // null model goes to advance_orbit_run instead.
    const model::Model *model;
    double mass;
    void operator()(double t, double, double *z, double *dydt) const { model::derivative(model, t, z, mass, dydt); }
};

class RungeKuttaStepper final : public Stepper, public KeptAllocation<RungeKuttaStepper> {
   public:
    RungeKuttaStepper(const model::Model *m, double mass, double driver_end)
        : model_(m), mass_(mass), driver_end_(driver_end) {}
    bool begin(const RKSolver &solver, const Problem &problem, double tol, double h0) {
        if (!begin_run(run_, solver, problem, tol, h0)) return false;
        run_.mass = mass_;
        run_.lane_model = model_;
        return true;
    }
    std::size_t advance(std::size_t room, std::size_t &attempts, const StepScratch &s) override {
        // Each call attempts at most the attempts left; an attempt accepts at most one point.
        const std::size_t tries = attempts < room ? attempts : room;
        // The whole grant is charged before the driver runs, however many attempts it then makes.
        // With 10 attempts left and room for 4 points, 4 are granted and 6 remain; with room for
        // 100, all 10 are granted and none remain.
        attempts -= tries;
        if (model_ != nullptr) return advance_run(run_, ModelRhs{model_, mass_}, room, tries, s.t, s.jd, s.y);
        return advance_orbit_run(run_, mass_, room, tries, s.t, s.jd, s.y);
    }
    // Being finished is not enough: while something is still pending, the run counts as going on.
    bool ended() const override { return run_.finished && !run_.pending; }
    // Compares in days, the unit of the end given to initialize_problem, so the time in seconds is
    // ignored.
    bool complete(double, double jd) const override { return jd >= driver_end_; }
    bool fixed_step() const override { return !run_.solver.is_adaptive; }
    bool shortens_last_step() const override { return true; }
    // Points into this stepper, so it is valid only as long as the stepper is. The answer depends
    // on solver and model, not on whether the run has ended.
    RungeKuttaRun *rk_lane_run() override { return rk_lanes_take(run_.solver, model_) ? &run_ : nullptr; }

   private:
    RungeKuttaRun run_;
    // Borrowed, not owned: the model must outlive the stepper.
    const model::Model *model_;
    double mass_, driver_end_;
};

class SymplecticStepper final : public Stepper, public KeptAllocation<SymplecticStepper> {
   public:
    SymplecticStepper(const model::Model *m, std::size_t expected) : model_(m), expected_(expected) {}
    bool begin(const SymplecticSolver &solver, const Problem &problem, double h0) {
        run_.lane_model = model_;
        return begin_symplectic_run(run_, solver, problem, h0);
    }
    std::size_t advance(std::size_t room, std::size_t &attempts, const StepScratch &s) override {
        // The driver is not told the room, so this minimum is what bounds the points it is asked
        // for.
        const std::size_t steps = attempts < room ? attempts : room;
        attempts -= steps;
        return advance_symplectic_run(run_, steps, s.t, s.jd, s.y, model_);
    }
    bool ended() const override { return run_.next >= run_.count; }
    // Tests the planned number of steps, not the progress made, which is ended's job. An expected
    // count of 0 means none was given, and the run is then never reported complete.
    bool complete(double, double) const override { return expected_ != 0 && run_.count == expected_; }
    bool fixed_step() const override { return true; }
    SymplecticRun *symplectic_lane_run() override {
        return symplectic_lanes_take(run_.solver, model_) ? &run_ : nullptr;
    }

   private:
    SymplecticRun run_;
    const model::Model *model_;
    std::size_t expected_;
};

class TaylorStepper final : public Stepper, public KeptAllocation<TaylorStepper> {
   public:
    explicit TaylorStepper(const model::Model *m) {
        // With no model the series stays null, and that null is passed on to begin_taylor_run and
        // lanes_take.
        if (m != nullptr) series_.reset(new model::SeriesModel(*m));
    }
    bool begin(const double y0[6], double span, double h0, double tol) {
        // Kept because complete compares the time reached with it.
        span_ = span;
        return begin_taylor_run(run_, y0, span, h0, tol, series_.get());
    }
    std::size_t advance(std::size_t room, std::size_t &attempts, const StepScratch &s) override {
        // A Taylor step is never rejected: each attempt writes a point.
        const std::size_t steps = attempts < room ? attempts : room;
        attempts -= steps;
        return advance_taylor_run(run_, room, steps, s.t, s.jd, s.y, s.polynomials, s.lengths);
    }
    bool ended() const override { return taylor_run_ended(run_); }
    bool complete(double t, double) const override { return t >= span_; }  // its last step lands on the span
    bool fixed_step() const override { return false; }
    bool lands() const override { return true; }
    const TaylorRun *taylor() const override { return &run_; }
    const model::SeriesModel *series() const override { return series_.get(); }
    TaylorRun *lane_run() override { return lanes_take(series_.get()) ? &run_ : nullptr; }

   private:
    TaylorRun run_;
    std::unique_ptr<model::SeriesModel> series_;
    double span_ = 0.0;
};

}  // namespace

bool lanes_serve(const MorvanticRunOptions &options) {
    const int32_t family = morvantic_method_family(options.method);
    const model::Model *m = options.model;
    if (family == SYMPLECTIC) {
        const Solver *record = morvantic_method_record(options.method);
        return record != nullptr && symplectic_lanes_take(record->symplectic, m);
    }
    if (family == RK) {
        const Solver *record = morvantic_method_record(options.method);
        return record != nullptr && rk_lanes_take(record->rk, m);
    }
    if (family != TAYLOR) return false;
    // A null model and a seed model both count as the library's own, just as begin_stepper treats
    // them; another model qualifies only if written_by_hand accepts it.
    return m == nullptr || m->seed || model::SeriesModel::written_by_hand(*m);
}

std::unique_ptr<Stepper> begin_stepper(const MorvanticRunOptions &options, const double y0[6]) {
    const int32_t family = morvantic_method_family(options.method);
    const Solver *record = morvantic_method_record(options.method);
    // Only a Taylor run may lack a record; the other cases below dereference it.
    if (record == nullptr && family != TAYLOR) return nullptr;
    // A seed model becomes null here, which selects the built-in path in each stepper and skips
    // the two model checks below.
    const model::Model *m = options.model != nullptr && !options.model->seed ? options.model : nullptr;
    // A Taylor run needs every term's series.
    if (m != nullptr && family == TAYLOR && !m->series) return nullptr;
    // A symplectic step splits drift and kick, which a velocity-dependent force breaks.
    if (m != nullptr && family == SYMPLECTIC && (m->depends & MORVANTIC_DEPENDS_VELOCITY)) return nullptr;
    // Time starts at 0 and the end is in days. The Taylor case doesn't use this problem: it takes
    // the state and span directly.
    Problem problem =
        initialize_problem(0.0, options.driver_end, const_cast<double *>(y0), initialize_spacecraft(options.mass));
    switch (family) {
        case RK: {
            std::unique_ptr<RungeKuttaStepper> s(new RungeKuttaStepper(m, options.mass, options.driver_end));
            if (!s->begin(record->rk, problem, options.tol, options.h0)) return nullptr;
            return s;
        }
        case SYMPLECTIC: {
            std::unique_ptr<SymplecticStepper> s(new SymplecticStepper(m, options.expected_points));
            if (!s->begin(record->symplectic, problem, options.h0)) return nullptr;
            return s;
        }
        case TAYLOR: {
            std::unique_ptr<TaylorStepper> s(new TaylorStepper(m));
            if (!s->begin(y0, options.span, options.h0, options.tol)) return nullptr;
            return s;
        }
        default: return nullptr;
    }
}

}  // namespace morvantic
