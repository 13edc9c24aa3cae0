// The resumable propagation behind the package: a driver's run advanced in chunks, its points
// turned into the package's trajectory as they come (the times of the steps taken, the last
// state landed on the span), and written as points, as samples at a cadence, or as the end
// state alone. Nothing here calls back into the caller; all memory is the run's own and is
// released by morvantic_run_close.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "dense_output.h"
#include "events.h"
#include "force_model.h"
#include "model.h"
#include "morvantic/engine.h"
#include "run_guard.h"
#include "run_lanes.h"
#include "stepper.h"
#include "taylor_run.h"

namespace {

constexpr std::size_t kScratchPoints = 256;       // driver points fetched at a time
constexpr std::size_t kHeldBack = 2;              // landing on the end may change or drop the last two
constexpr std::size_t kTaylorScratchPoints = 16;  // with their polynomials, 1.6 kB each
constexpr std::size_t kKeptRoom = 4096;           // entries of the lists a closed run leaves its thread

struct Point {
    double t, jd;
    double y[6];
};

// A queue over room it keeps: a sampled Taylor run queues a 1.6 kB polynomial a step, which a
// deque would allocate and free once each.
template <class T>
class Ring {
   public:
    bool empty() const { return count_ == 0; }
    T &front() { return slots_[head_]; }
    void pop_front() {
        head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
        --count_;
    }
    void push_back(const T &value) {
        if (count_ == slots_.size()) {
            std::vector<T> grown(slots_.empty() ? 4 : 2 * slots_.size());
            for (std::size_t k = 0; k < count_; ++k) grown[k] = slots_[(head_ + k) % slots_.size()];
            slots_.swap(grown);
            head_ = 0;
        }
        std::size_t at = head_ + count_;  // head_ and count_ are each within the room
        if (at >= slots_.size()) at -= slots_.size();
        slots_[at] = value;
        ++count_;
    }
    // Its room, emptied, for another's (each other's contents stale).
    void swap_room(std::vector<T> &room) {
        slots_.swap(room);
        head_ = count_ = 0;
    }
    std::size_t room() const { return slots_.size(); }

   private:
    std::vector<T> slots_;
    std::size_t head_ = 0, count_ = 0;
};

}  // namespace

struct MorvanticRun {
    int mode;
    // backward: the stepper runs forward in s = -t from (r, -v), and every point, sample and
    // event goes out as (t, v) again.
    bool backward = false;
    bool taylor, fixed_step, transform;  // taylor: the stepper's steps carry their own polynomials
    double span, driver_end, h0, every, mass;
    std::size_t expected_points;  // a symplectic run's points when complete; 0 when unknown
    // The force model, the caller's: null for the library's own, which the drivers inline.
    const morvantic::model::Model *model = nullptr;
    std::unique_ptr<morvantic::Stepper> stepper;
    bool driver_ended = false;
    bool complete = false;
    bool finished = false;  // everything computed; what is left is to write it out

    // Driver output, one chunk at a time.
    std::vector<double> scratch_t, scratch_jd;
    std::vector<std::array<double, 6>> scratch_y;
    std::vector<morvantic::TaylorPolynomial> scratch_polynomials;  // a Taylor run's, when sampled

    // The step times of a fixed-step run, replayed as the points arrive.
    std::size_t index = 0;  // points received so far
    Point latest{};
    bool shortened = false;
    double step_h = 0.0, step_t = 0.0, previous_jd = 0.0;

    // Points received and not yet final, then final points not yet consumed.
    std::vector<Point> held;
    std::vector<Point> ready;
    std::size_t ready_head = 0;
    std::size_t final_points = 0;  // points that passed the hold-back

    // Samples: the next sample index, the cadence's count, and the segment in use.
    std::size_t next_sample = 0, regular = 0, sample_count = 0;
    Point segment_start{};
    // A sampled Taylor run: the polynomial of the step ending at each point not yet consumed.
    Ring<morvantic::TaylorPolynomial> polynomials;
    // A Taylor run with events and no samples: each step's length, its polynomial made again
    // from the step's start where an event needs it (the same bits, without 1.6 kB a step).
    bool keep_step_lengths = false;
    Ring<double> step_lengths;
    std::vector<double> scratch_lengths;
    morvantic::TaylorPolynomial remade;
    bool remade_ready = false;
    bool start_derivatives_ready = false, segment_ready = false;
    double start_derivatives[5][3], end_derivatives[5][3];
    morvantic::HermiteSegment segment;

    Point last{}, last_finite{};  // of the final points consumed
    std::size_t consumed_points = 0;
    bool advanced = false;  // events are added before this

    // Events: those found so far, in time order; a terminal one ends the run on its state.
    std::unique_ptr<morvantic::EventSet> events;
    std::vector<morvantic::FoundEvent> found;
    bool keep_polynomials = false;  // a sampled Taylor run's
    bool checked = false;           // the step ending at the next ready point has been
    bool terminated = false, terminal_written = false;
    bool log_steps = false;
    std::vector<Point> step_log;

    // What a run that ends before its end returns (run_guard.h), and the driver's last step it saw.
    int stop_status = MORVANTIC_STOPPED;
    double guard_t = 0.0, guard_h = -INFINITY;  // no step before the first
    morvantic::EnergyGuard energy_guard;
};

namespace {

void land_on_end(MorvanticRun &run) {
    // As in the package: when the Runge–Kutta steps had reached the span and only the summed
    // epoch lagged, the extra, very short step is dropped; the last state then moves onto the
    // span with a second-order Taylor step of the force model.
    std::vector<Point> &held = run.held;
    const std::size_t total = run.final_points + held.size();
    if (held.size() == 2 && total - 1 >= 2 && held[0].t >= run.span) held.pop_back();
    Point &last = held.back();
    const double gap = run.span - last.t;
    if (gap != 0.0 && std::fabs(gap) <= 1e-6 * run.span) {
        double y[6] = {last.y[0], last.y[1], last.y[2], 0.0, 0.0, 0.0}, dydt[6];
        if (run.model != nullptr) std::memcpy(y, last.y, sizeof y);  // a model may read the velocity
        morvantic::model::derivative(run.model, last.t, y, run.mass, dydt);
        const double ax = dydt[3], ay = dydt[4], az = dydt[5];
        const double half_gap_squared = 0.5 * gap * gap;
        const double x = last.y[0], yy = last.y[1], z = last.y[2], vx = last.y[3], vy = last.y[4], vz = last.y[5];
        last.y[0] = (x + gap * vx) + half_gap_squared * ax;
        last.y[1] = (yy + gap * vy) + half_gap_squared * ay;
        last.y[2] = (z + gap * vz) + half_gap_squared * az;
        last.y[3] = vx + gap * ax;
        last.y[4] = vy + gap * ay;
        last.y[5] = vz + gap * az;
        last.t = run.span;
    }
}

// The time of a fixed-step run's point from the steps taken: i * h0, then for Runge–Kutta the
// shortened last steps added on by the driver's own rule, from its own epochs.
double step_time(MorvanticRun &run, std::size_t i, double raw_t, double jd) {
    if (!run.transform) return raw_t;
    if (i == 0) return 0.0;
    if (!run.stepper->shortens_last_step()) return static_cast<double>(i) * run.h0;
    double t;
    if (!run.shortened) {
        t = static_cast<double>(i) * run.h0;
        // The first point from which the next step is shortened: later points sum the steps.
        if (run.h0 / SECONDS_PER_DAY + jd > run.driver_end) {
            run.shortened = true;
            run.step_h = run.h0;
            run.step_t = t;
        }
    } else {
        if (run.step_h / SECONDS_PER_DAY + run.previous_jd > run.driver_end)
            run.step_h = (run.driver_end - run.previous_jd) * SECONDS_PER_DAY;
        run.step_t = run.step_t + run.step_h;
        t = run.step_t;
    }
    return t;
}

// Sets a point's fields one by one: a point copied whole just after they were stored would wait
// for the stores.
void set_point(Point &p, double t, double jd, const double *y) {
    p.t = t;
    p.jd = jd;
    std::memcpy(p.y, y, sizeof p.y);
}

void receive(MorvanticRun &run, double raw_t, double jd, const double *y) {
    const double t = step_time(run, run.index, raw_t, jd);
    run.previous_jd = jd;
    set_point(run.latest, t, jd, y);
    ++run.index;
    const std::size_t keep = run.mode == MORVANTIC_DRIVER_POINTS ? 0 : kHeldBack;
    std::vector<Point> &held = run.held;
    if (keep > 0 && held.size() == keep) {
        // The common case, a point in and the oldest out, shifted by hand: the vector's own
        // erase calls memmove for a few dozen bytes a step.
        run.ready.push_back(held[0]);
        for (std::size_t i = 1; i < keep; ++i) held[i - 1] = held[i];
        set_point(held[keep - 1], t, jd, y);
        ++run.final_points;
        return;
    }
    held.emplace_back();
    set_point(held.back(), t, jd, y);
    while (held.size() > keep) {
        run.ready.push_back(held.front());
        held.erase(held.begin());
        ++run.final_points;
    }
}

void release_held(MorvanticRun &run) {
    for (const Point &p : run.held) {
        run.ready.push_back(p);
        ++run.final_points;
    }
    run.held.clear();
}

// Whether the run stops before the driver's point (raw_t, jd, y), setting its stop_status. The
// driver's own points are left as they are.
bool refused(MorvanticRun &run, double raw_t, double jd, const double *y) {
    if (run.mode == MORVANTIC_DRIVER_POINTS || run.taylor) return false;
    if (run.fixed_step) {
        if (!run.energy_guard.refuses(y)) return false;
        run.stop_status = MORVANTIC_SINGULAR;
        return true;
    }
    const double h = raw_t - run.guard_t, previous_h = run.guard_h;
    run.guard_t = raw_t, run.guard_h = h;
    if (!(jd < run.driver_end) || !morvantic::unresolved_step(h, previous_h, raw_t)) return false;
    run.stop_status = MORVANTIC_UNRESOLVED_STEP;
    return true;
}

// Fetches driver points until some are ready or the driver ends; false when the attempts ran out.
bool fetch(MorvanticRun &run, std::size_t &attempts_left) {
    const bool keep_polynomials = run.keep_polynomials;
    const std::size_t room = keep_polynomials ? kTaylorScratchPoints : kScratchPoints;
    const morvantic::StepScratch scratch{run.scratch_t.data(), run.scratch_jd.data(),
                                         reinterpret_cast<double(*)[6]>(run.scratch_y.data()),
                                         keep_polynomials ? run.scratch_polynomials.data() : nullptr,
                                         run.keep_step_lengths ? run.scratch_lengths.data() : nullptr};
    const std::size_t got = run.stepper->advance(room, attempts_left, scratch);
    if (run.stepper->ended()) run.driver_ended = true;
    for (std::size_t k = 0; k < got; ++k) {
        if (refused(run, run.scratch_t[k], run.scratch_jd[k], run.scratch_y[k].data())) {
            run.driver_ended = true;  // the points after it go unread
            break;
        }
        if (keep_polynomials) run.polynomials.push_back(run.scratch_polynomials[k]);
        if (run.keep_step_lengths) run.step_lengths.push_back(run.scratch_lengths[k]);
        receive(run, run.scratch_t[k], run.scratch_jd[k], run.scratch_y[k].data());
    }
    if (run.driver_ended) {
        run.complete = run.stepper->complete(run.latest.t, run.latest.jd);
        if (run.stop_status != MORVANTIC_STOPPED) run.complete = false;
        if (run.complete && run.mode != MORVANTIC_DRIVER_POINTS && !run.stepper->lands()) land_on_end(run);
        release_held(run);
        run.finished = true;
    }
    return attempts_left > 0;
}

// A point of the stepper's time and state as the caller's: s and w = -v back to t and v.
void put(const MorvanticRun &run, const Point &p, std::size_t i, double *t, double *jd, double *y) {
    double *out = y + 6 * i;
    std::memcpy(out, p.y, sizeof p.y);
    if (run.backward) {
        t[i] = 0.0 - p.t;  // the start is +0
        jd[i] = 0.0 - p.jd;
        for (int k = 3; k < 6; ++k) out[k] = -out[k];
    } else {
        t[i] = p.t;
        jd[i] = p.jd;
    }
}

// The cadence's sample times, as the package's ephemerides count them: k * every for
// k < regular, then the end itself unless the last regular sample is on it; a sample closer
// than a millisecond to the end gives way to it.
void count_samples(MorvanticRun &run) {
    if (!(run.every > 0.0)) {
        run.regular = 0, run.sample_count = 0;
        return;
    }
    double regular = std::floor(run.span / run.every);
    if (regular * run.every > run.span) regular -= 1;
    if (regular >= 1 && run.span - regular * run.every < 1e-3) regular -= 1;
    if (!(regular >= 0.0 && regular < 0x1p53)) {  // a span that is not a count of cadences
        run.regular = 0, run.sample_count = 0;
        return;
    }
    run.regular = static_cast<std::size_t>(regular) + 1;
    // An infinite cadence has the start alone for its regular sample (0 * inf is no time).
    const double last_regular = regular == 0 ? 0.0 : regular * run.every;
    run.sample_count = run.regular + (run.span > last_regular ? 1 : 0);
}

// The Hermite polynomial of the step from the previous final point to p, built once; the end's
// derivatives serve again as the next step's start.
const morvantic::HermiteSegment &step_segment(MorvanticRun &run, const Point &a, const Point &p) {
    if (!run.segment_ready) {
        if (!run.start_derivatives_ready) morvantic::trajectory_derivatives(run.model, a.t, a.y, run.start_derivatives);
        morvantic::trajectory_derivatives(run.model, p.t, p.y, run.end_derivatives);
        run.segment = morvantic::HermiteSegment(run.start_derivatives, run.end_derivatives, p.t - a.t);
        run.segment_ready = true;
    }
    return run.segment;
}

// The states of the step ending at p: its own series for a Taylor run, else its Hermite polynomial.
class StepBetween final : public morvantic::StepStates {
   public:
    StepBetween(MorvanticRun &run, const Point &a, const Point &p) : run_(run), a_(a), p_(p) {}
    void at(double tau, double y[6]) const override {
        if (run_.taylor) {
            if (!run_.keep_polynomials && !run_.remade_ready) {
                morvantic::taylor_step_polynomial(a_.y, run_.stepper->taylor()->order, run_.step_lengths.front(),
                                                  run_.remade, run_.stepper->series(), a_.t);
                run_.remade_ready = true;
            }
            const morvantic::TaylorPolynomial &step = run_.keep_polynomials ? run_.polynomials.front() : run_.remade;
            step.state_at(tau / step.h, y);
        } else {
            step_segment(run_, a_, p_).state_at(tau, y);
        }
    }

   private:
    MorvanticRun &run_;
    const Point &a_, &p_;
};

// Looks for the events of the step ending at the next ready point p; a terminal one makes its
// state the run's last point, in p's place.
void check_events(MorvanticRun &run, Point &p) {
    run.checked = true;
    const Point &a = run.segment_start;
    morvantic::FoundEvent stop;
    const StepBetween states(run, a, p);
    if (!run.events->check(a.t, a.y, p.t, p.y, states, run.found, stop)) return;
    run.held.clear();
    run.driver_ended = run.finished = run.terminated = true;
    run.complete = false;
    if (stop.t == a.t) {
        // On the step's start, the point before: the run ends there, once.
        std::memcpy(run.found.back().y, a.y, sizeof a.y);
        run.ready.resize(run.ready_head);
        run.final_points = run.consumed_points;
        return;
    }
    Point e;
    e.t = stop.t;
    e.jd = a.jd + (stop.t - a.t) / SECONDS_PER_DAY;
    std::memcpy(e.y, stop.y, sizeof e.y);
    run.ready.resize(run.ready_head + 1);
    run.ready[run.ready_head] = e;
    run.final_points = run.consumed_points + 1;  // the steps up to the event's
    // Samples stop short of the event: the step's polynomial stays that of the step ending at p.
    p = e;
}

// Writes the regular samples that fall before the final point p, from the segment between
// the previous final point and p; false when the room ran out first.
bool samples_before(MorvanticRun &run, const Point &p, std::size_t room, std::size_t &written, double *t, double *jd,
                    double *y) {
    const Point &a = run.segment_start;
    while (run.next_sample < run.regular) {
        const double tau = run.next_sample == 0 ? 0.0 : static_cast<double>(run.next_sample) * run.every;
        if (tau >= p.t) return true;
        if (written == room) return false;
        Point s;
        s.t = tau;
        s.jd = tau / SECONDS_PER_DAY;
        if (tau <= a.t) {
            std::memcpy(s.y, a.y, sizeof s.y);  // on the segment's start: its own state
        } else if (run.taylor) {
            const morvantic::TaylorPolynomial &step = run.polynomials.front();  // the step ending at p
            step.state_at((tau - a.t) / step.h, s.y);
        } else {
            step_segment(run, a, p).state_at(tau - a.t, s.y);
        }
        put(run, s, written++, t, jd, y);
        ++run.next_sample;
    }
    return true;
}

void consumed(MorvanticRun &run, const Point &p) {
    if (run.log_steps) run.step_log.push_back(p);
    ++run.consumed_points;
    run.checked = false;
    run.segment_start = p;
    run.start_derivatives_ready = run.segment_ready;
    if (run.segment_ready) std::memcpy(run.start_derivatives, run.end_derivatives, sizeof run.start_derivatives);
    run.segment_ready = false;
    if (!run.polynomials.empty()) run.polynomials.pop_front();
    if (!run.step_lengths.empty()) run.step_lengths.pop_front();
    run.remade_ready = false;
    // x - x is 0 for a finite x and NaN otherwise: one test for the six, without a branch each.
    const double *y = p.y;
    if (((y[0] - y[0]) + (y[1] - y[1])) + ((y[2] - y[2]) + (y[3] - y[3])) + ((y[4] - y[4]) + (y[5] - y[5])) == 0.0)
        run.last_finite = p;
    run.last = p;
    if (++run.ready_head == run.ready.size()) {
        run.ready.clear();
        run.ready_head = 0;
    }
}

// The scratch a closed run leaves its thread for the next run to open there: a propagation
// call that takes a step or two would otherwise spend as long allocating and clearing it
// (some 40 kB for a sampled Taylor run) as on the step. Its contents are stale; every use
// writes before it reads.
struct Scratch {
    std::vector<double> t, jd, lengths;
    std::vector<std::array<double, 6>> y;
    std::vector<morvantic::TaylorPolynomial> polynomials, queued;
    std::vector<Point> held, ready;
    std::vector<double> queued_lengths;
    std::vector<morvantic::FoundEvent> found;
    std::unique_ptr<morvantic::EventSet> events;  // emptied
    void *run = nullptr;                          // a closed run's own record, its memory alone
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() { ::operator delete(run); }
};
thread_local Scratch spare;

void take_scratch(MorvanticRun &run) {
    run.scratch_t.swap(spare.t);
    run.scratch_jd.swap(spare.jd);
    run.scratch_y.swap(spare.y);
    run.scratch_lengths.swap(spare.lengths);
    run.scratch_polynomials.swap(spare.polynomials);
    run.polynomials.swap_room(spare.queued);
    run.held.swap(spare.held);
    run.ready.swap(spare.ready);
    run.held.clear();
    run.ready.clear();
    run.step_lengths.swap_room(spare.queued_lengths);
    run.found.swap(spare.found);
    run.found.clear();
}

void leave_scratch(MorvanticRun &run) {
    if (spare.t.capacity() >= run.scratch_t.capacity()) return;  // another run's kept already
    run.scratch_t.swap(spare.t);
    run.scratch_jd.swap(spare.jd);
    run.scratch_y.swap(spare.y);
    run.held.swap(spare.held);
    run.ready.swap(spare.ready);
    if (spare.lengths.capacity() < run.scratch_lengths.capacity()) run.scratch_lengths.swap(spare.lengths);
    if (spare.polynomials.capacity() < run.scratch_polynomials.capacity())
        run.scratch_polynomials.swap(spare.polynomials);
    if (spare.queued.size() < run.polynomials.room()) run.polynomials.swap_room(spare.queued);
    // Lists an uncommon run made long go with it.
    if (spare.queued_lengths.size() < run.step_lengths.room() && run.step_lengths.room() <= kKeptRoom)
        run.step_lengths.swap_room(spare.queued_lengths);
    if (spare.found.capacity() < run.found.capacity() && run.found.capacity() <= kKeptRoom) run.found.swap(spare.found);
    if (!spare.events && run.events) spare.events = std::move(run.events);
}

MorvanticRun *new_run() {
    void *memory = spare.run;
    spare.run = nullptr;
    if (memory == nullptr) memory = ::operator new(sizeof(MorvanticRun), std::nothrow);
    return memory == nullptr ? nullptr : new (memory) MorvanticRun();  // which allocates nothing
}

void delete_run(MorvanticRun *run) {
    if (run == nullptr) return;
    run->~MorvanticRun();
    if (spare.run == nullptr)
        spare.run = run;
    else
        ::operator delete(run);
}

void keep_polynomials(MorvanticRun &run) {
    if (run.keep_polynomials) return;
    run.scratch_polynomials.resize(kTaylorScratchPoints);
    run.polynomials.push_back(morvantic::TaylorPolynomial());  // the start ends no step
    run.keep_polynomials = true;
}

void keep_step_lengths(MorvanticRun &run) {
    if (run.keep_step_lengths || run.keep_polynomials) return;
    run.scratch_lengths.resize(kScratchPoints);
    run.step_lengths.push_back(0.0);  // the start ends no step
    run.keep_step_lengths = true;
}

}  // namespace

extern "C" {

MorvanticRun *morvantic_run_open(const MorvanticRunOptions *options, const double *y0) {
    if (options == nullptr) return nullptr;
    const std::size_t method = options->method;
    const int mode = options->mode;
    const int32_t family = morvantic_method_family(method);
    const Solver *record = morvantic_method_record(method);
    if ((record == nullptr && family != TAYLOR) || y0 == nullptr || mode < MORVANTIC_POINTS ||
        mode > MORVANTIC_DRIVER_POINTS)
        return nullptr;
    const morvantic::model::Model *given = options->model;
    const bool seed = given == nullptr || given->seed;
    // The driver's own points are propagate_orbit's, which knows the library's model alone.
    if (!seed && mode == MORVANTIC_DRIVER_POINTS) return nullptr;
    // A backward run reads its model in reversed time, a forward one in time; the library's
    // own model reads neither time nor velocity, so it serves both.
    const bool backward = options->backward != 0;
    if (backward && (mode == MORVANTIC_DRIVER_POINTS || (!seed && !given->reversed))) return nullptr;
    if (!backward && !seed && given->reversed) return nullptr;
    double start[6];
    std::memcpy(start, y0, sizeof start);
    if (backward)
        for (int k = 3; k < 6; ++k) start[k] = -start[k];
    MorvanticRun *run = new_run();
    if (run == nullptr) return nullptr;
    try {
        run->stepper = morvantic::begin_stepper(*options, start);
        if (!run->stepper) {
            delete_run(run);
            return nullptr;
        }
        run->mode = mode;
        run->backward = backward;
        run->taylor = run->stepper->taylor() != nullptr;
        run->fixed_step = run->stepper->fixed_step();
        run->transform = run->fixed_step && mode != MORVANTIC_DRIVER_POINTS;
        run->span = options->span;
        run->driver_end = options->driver_end;
        run->h0 = options->h0;
        run->every = options->every;
        run->mass = options->mass;
        run->expected_points = options->expected_points;
        if (!seed) run->model = given;
        take_scratch(*run);
        run->scratch_t.resize(kScratchPoints);
        run->scratch_jd.resize(kScratchPoints);
        run->scratch_y.resize(kScratchPoints);
        if (run->taylor && mode == MORVANTIC_SAMPLES) keep_polynomials(*run);
        run->held.reserve(kHeldBack + 1);
        run->ready.reserve(kScratchPoints + kHeldBack + 1);
        if (mode == MORVANTIC_SAMPLES) count_samples(*run);
        run->energy_guard.begin(start);
        receive(*run, 0.0, 0.0, start);
        if (run->stepper->ended()) {
            // Nothing to integrate: the start is the whole run.
            run->driver_ended = true;
            run->complete = run->stepper->complete(0.0, 0.0);
            release_held(*run);
            run->finished = true;
        }
    } catch (const std::bad_alloc &) {
        delete_run(run);
        return nullptr;
    }
    return run;
}

int morvantic_run_advance(MorvanticRun *run, size_t room, size_t max_attempts, double *t, double *jd, double *y,
                          size_t *written_out) {
    std::size_t written = 0;
    *written_out = 0;
    if (run == nullptr) return MORVANTIC_FAILED;
    std::size_t attempts_left = max_attempts > 0 ? max_attempts : 1;
    run->advanced = true;
    try {
        for (;;) {
            if (run->ready_head < run->ready.size()) {
                Point p = run->ready[run->ready_head];
                if (run->events && !run->checked && run->consumed_points > 0) {
                    check_events(*run, p);
                    if (run->ready_head == run->ready.size()) continue;  // it ended on the point before
                }
                const bool last = run->finished && run->ready_head + 1 == run->ready.size();
                bool write = run->mode == MORVANTIC_POINTS || run->mode == MORVANTIC_DRIVER_POINTS ||
                             (run->mode == MORVANTIC_FINAL && last);
                if (run->mode == MORVANTIC_SAMPLES && !samples_before(*run, p, room, written, t, jd, y)) {
                    *written_out = written;
                    return MORVANTIC_RUNNING;
                }
                if (write) {
                    if (written == room) break;
                    put(*run, p, written++, t, jd, y);
                    run->terminal_written = run->terminated;
                }
                consumed(*run, p);
                continue;
            }
            if (run->finished) {
                if (run->mode == MORVANTIC_SAMPLES && run->complete && run->next_sample < run->sample_count) {
                    // The end: the last point, landed on the span.
                    if (written == room) break;
                    put(*run, run->last, written++, t, jd, y);
                    run->next_sample = run->sample_count;
                }
                // The event's state ends the samples, and is the final point where the run ended
                // on the point before it without writing it (unless that is the start, which
                // the callers of MORVANTIC_FINAL hold).
                if (run->terminated && !run->terminal_written &&
                    (run->mode == MORVANTIC_SAMPLES || (run->mode == MORVANTIC_FINAL && run->consumed_points > 1))) {
                    if (written == room) break;
                    put(*run, run->last, written++, t, jd, y);
                    run->terminal_written = true;
                }
                *written_out = written;
                if (run->terminated) return MORVANTIC_TERMINATED;
                return run->complete ? MORVANTIC_DONE : run->stop_status;
            }
            if (attempts_left == 0) break;
            fetch(*run, attempts_left);
        }
        *written_out = written;
        return MORVANTIC_RUNNING;
    } catch (const std::bad_alloc &) {
        *written_out = written;
        return MORVANTIC_FAILED;
    }
}

int morvantic_run_last(const MorvanticRun *run, int finite, double *t, double *jd, double *y) {
    if (run == nullptr || run->index == 0) return 0;
    put(*run, finite ? run->last_finite : run->last, 0, t, jd, y);
    return 1;
}

size_t morvantic_run_steps(const MorvanticRun *run) {
    return run == nullptr || run->final_points == 0 ? 0 : run->final_points - 1;
}

void morvantic_run_close(MorvanticRun *run) {
    if (run != nullptr) leave_scratch(*run);
    delete_run(run);
}

namespace {
morvantic::EventSet *event_set(MorvanticRun *run) {
    if (run == nullptr || run->advanced || run->mode == MORVANTIC_DRIVER_POINTS) return nullptr;
    if (!run->events && spare.events) {
        run->events = std::move(spare.events);
        run->events->reset(run->mass, run->model);
    } else if (!run->events) {
        run->events.reset(new (std::nothrow) morvantic::EventSet(run->mass, run->model));
    }
    return run->events.get();
}
}  // namespace

int morvantic_run_add_track(MorvanticRun *run, size_t count, double t0, double step, const double *nodes) {
    try {
        morvantic::EventSet *events = event_set(run);
        return events == nullptr ? -1 : events->add_track(count, t0, step, nodes, run->backward);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int morvantic_run_add_event(MorvanticRun *run, const MorvanticEventFunction *function) {
    try {
        morvantic::EventSet *events = event_set(run);
        if (events == nullptr || function == nullptr) return -1;
        MorvanticEventFunction in_s = *function;
        // A function of the position alone runs the other way in s; r . v and the rate of an
        // elevation change sign with the velocity, so they rise in s where they rise in t.
        if (run->backward && !morvantic::odd_in_time(in_s.kind)) in_s.direction = -in_s.direction;
        if (!events->add(in_s)) return -1;
        if (run->taylor) keep_step_lengths(*run);
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int morvantic_run_set_pole(MorvanticRun *run, const double *pole) {
    morvantic::EventSet *events = pole == nullptr ? nullptr : event_set(run);
    return events != nullptr && events->set_pole(pole) ? 0 : -1;
}

int morvantic_run_set_pole_track(MorvanticRun *run, int track) {
    morvantic::EventSet *events = event_set(run);
    return events != nullptr && events->set_pole_track(track) ? 0 : -1;
}

size_t morvantic_run_event_count(const MorvanticRun *run) { return run == nullptr ? 0 : run->found.size(); }

void morvantic_run_events(const MorvanticRun *run, size_t first, size_t count, int *which, int *direction, double *t,
                          double *jd, double *y) {
    if (run == nullptr || first > run->found.size()) return;
    if (count > run->found.size() - first) count = run->found.size() - first;
    for (std::size_t k = 0; k < count; ++k) {
        const morvantic::FoundEvent &e = run->found[first + k];
        which[k] = static_cast<int>(e.which);
        const bool flip = run->backward && !morvantic::odd_in_time(run->events->kind(e.which));
        direction[k] = flip ? -e.direction : e.direction;
        Point p;
        p.t = e.t;
        p.jd = e.t / SECONDS_PER_DAY;
        std::memcpy(p.y, e.y, sizeof e.y);
        put(*run, p, k, t, jd, y);
    }
}

int morvantic_run_log_steps(MorvanticRun *run, int on) {
    if (run == nullptr || run->advanced) return -1;
    run->log_steps = on != 0;
    return 0;
}

size_t morvantic_run_take_steps(MorvanticRun *run, size_t room, double *t, double *jd, double *y) {
    if (run == nullptr) return 0;
    const std::size_t count = room < run->step_log.size() ? room : run->step_log.size();
    for (std::size_t k = 0; k < count; ++k) put(*run, run->step_log[k], k, t, jd, y);
    run->step_log.erase(run->step_log.begin(), run->step_log.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
}

int morvantic_taylor_order(double tol, double radius) { return morvantic::taylor_order(tol, radius); }
}

morvantic::TaylorRun *morvantic::lane_run(MorvanticRun *run) {
    if (run == nullptr || run->driver_ended) return nullptr;
    morvantic::TaylorRun *taylor = run->stepper->lane_run();
    if (taylor == nullptr || taylor->finished) return nullptr;
    taylor->wants_series = run->keep_polynomials;
    return taylor;
}

morvantic::SymplecticRun *morvantic::symplectic_lane_run(MorvanticRun *run) {
    if (run == nullptr || run->driver_ended) return nullptr;
    morvantic::SymplecticRun *symplectic = run->stepper->symplectic_lane_run();
    return symplectic == nullptr || symplectic->next >= symplectic->count ? nullptr : symplectic;
}

morvantic::RungeKuttaRun *morvantic::rk_lane_run(MorvanticRun *run) {
    if (run == nullptr || run->driver_ended) return nullptr;
    morvantic::RungeKuttaRun *rk = run->stepper->rk_lane_run();
    return rk == nullptr || rk->finished ? nullptr : rk;
}
