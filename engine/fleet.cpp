// A block of propagations in one call, for the package's thread pool: each run opened and
// advanced as morvantic._library advances one, its points written after those of the runs
// before it into arrays of the block and given the package's Julian dates, so that the caller
// takes a few views a propagation where it would make arrays, holding the interpreter lock.
// Taylor, symplectic and Runge–Kutta runs of a model lanes serve go several at a time: each round
// computes the next steps (a Taylor step's series, a symplectic or Runge–Kutta step whole, rk4's
// next eight) of up to a register's width
// of runs at once, then each run takes its own step (its own step size, time and end, events
// and budget); a run that ends gives its lane to the next satellite of the block, so lanes stay
// full without the runs keeping in step. A run's points wait in its own arrays until the runs
// before it are written. Nothing here calls back into the caller.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "block_of_one.h"
#include "morvantic/engine.h"
#include "rk_lanes.h"
#include "run_lanes.h"
#include "symplectic_lanes.h"
#include "taylor_lanes.h"

namespace {

constexpr std::size_t kLast = 16;  // doubles a run's last points take: (t, jd, y) twice

bool stop_requested(const int *stop) { return stop != nullptr && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0; }

// Growable arrays of points (t, jd, y).
struct Points {
    double *t = nullptr, *jd = nullptr, *y = nullptr;
    std::size_t capacity = 0, total = 0;
    std::size_t smallest = 1024;  // the first capacity
    void release() {
        std::free(t);
        std::free(jd);
        std::free(y);
        t = jd = y = nullptr;
        capacity = total = 0;
    }
};

// Room for `needed` points, doubling; false (the arrays as they were) when it cannot be had.
bool reserve(Points &points, std::size_t needed) {
    if (needed <= points.capacity) return true;
    std::size_t next = points.capacity > 0 ? points.capacity : points.smallest;
    while (next < needed) {
        if (next > SIZE_MAX / 2 / (6 * sizeof(double))) return false;
        next *= 2;
    }
    double **arrays[3] = {&points.t, &points.jd, &points.y};
    const std::size_t widths[3] = {1, 1, 6};
    for (int k = 0; k < 3; ++k) {
        void *grown = std::realloc(*arrays[k], next * widths[k] * sizeof(double));
        if (grown == nullptr) return false;  // what moved so far stays valid, at its larger size
        *arrays[k] = static_cast<double *>(grown);
    }
    points.capacity = next;
    return true;
}

bool finite_state(const double *y) {
    for (int k = 0; k < 6; ++k)
        if (!std::isfinite(y[k])) return false;
    return true;
}

// What a block's runs share: the record, the block's rules, and what has gone wrong for all.
struct Block {
    const MorvanticRunOptions *options;
    const MorvanticBlockOptions *rules;
    const double *states;
    const int *stop;
    const MorvanticEvents *events;
    MorvanticFleet *fleet;
    std::size_t first_room, largest_room;
    bool short_of_memory = false;
};

// One propagation of the block, writing its points into `points` from `begin`.
struct Slot {
    std::size_t k = 0;
    MorvanticRun *run = nullptr;
    std::size_t begin = 0, room = 0, held = 0;
    int status = MORVANTIC_RUNNING;
    // In lanes, a run advances a step a call; its calls make up the chunks it would advance by
    // alone (attempts left, points written), whose ends see the budget and the stop flag.
    morvantic::TaylorRun *taylor = nullptr;
    morvantic::SymplecticRun *symplectic = nullptr;
    morvantic::RungeKuttaRun *rk = nullptr;
    std::size_t chunk_attempts = 0, chunk_written = 0;
};

// Opens satellite k's run; its status is RUNNING unless it cannot start.
void start(Block &b, Slot &s, std::size_t k, Points &points) {
    s = Slot();
    s.k = k;
    s.begin = points.total;
    if (stop_requested(b.stop)) {
        s.status = MORVANTIC_CANCELLED;
        return;
    }
    if (b.short_of_memory) {
        s.status = MORVANTIC_FAILED;
        return;
    }
    const double *y0 = b.states + 6 * k;
    s.run = morvantic_run_open(b.options, y0);
    bool events_added = s.run != nullptr;
    if (s.run != nullptr && b.events != nullptr) {
        for (std::size_t e = 0; e < b.events->count && events_added; ++e)
            events_added = morvantic_run_add_event(s.run, &b.events->functions[e]) == 0;
        if (events_added && b.events->count > 0) events_added = morvantic_run_set_pole(s.run, b.events->pole) == 0;
    }
    if (!events_added) {
        morvantic_run_close(s.run);
        s.run = nullptr;
        s.status = MORVANTIC_REFUSED;
        return;
    }
    if (b.options->mode == MORVANTIC_FINAL) {  // the start, then the end alone
        if (reserve(points, points.total + 1)) {
            points.t[points.total] = 0.0;
            points.jd[points.total] = 0.0;
            std::memcpy(points.y + 6 * points.total, y0, 6 * sizeof(double));
            ++points.total;
        } else {
            b.short_of_memory = true;
        }
    }
    s.room = b.first_room;
    s.taylor = morvantic::lane_run(s.run);
    s.symplectic = morvantic::symplectic_lane_run(s.run);
    s.rk = morvantic::rk_lane_run(s.run);
    s.status = b.short_of_memory ? MORVANTIC_FAILED : MORVANTIC_RUNNING;
}

// What ends a chunk of a slot's run: the room doubling, the budget and the stop flag.
void end_chunk(Block &b, Slot &s, std::size_t written) {
    if (written == s.room && s.room < b.largest_room)
        s.room = s.room * 2 < b.largest_room ? s.room * 2 : b.largest_room;
    // The events it has found are held as its points are.
    const std::size_t holding = s.held + morvantic_run_event_count(s.run);
    if (holding > b.rules->check_at && holding > b.rules->budget) s.status = MORVANTIC_OVER_BUDGET;
    if (s.status == MORVANTIC_RUNNING && stop_requested(b.stop)) s.status = MORVANTIC_CANCELLED;
}

// Advances a running slot by one chunk.
void advance(Block &b, Slot &s, Points &points) {
    if (!reserve(points, points.total + s.room)) {
        b.short_of_memory = true;
        s.status = MORVANTIC_FAILED;
        return;
    }
    std::size_t written = 0;
    s.status = morvantic_run_advance(s.run, s.room, b.rules->attempts, points.t + points.total,
                                     points.jd + points.total, points.y + 6 * points.total, &written);
    points.total += written;
    s.held += written;
    end_chunk(b, s, written);
}

bool in_lanes(const Slot &s) { return s.taylor != nullptr || s.symplectic != nullptr || s.rk != nullptr; }

// Steps the run has handed out (a Taylor run in lanes may have taken more ahead; a Runge–Kutta
// run counts its attempts).
std::size_t steps_taken(const Slot &s) {
    if (s.taylor != nullptr) return s.taylor->steps - static_cast<std::size_t>(s.taylor->ahead);
    return s.symplectic != nullptr ? s.symplectic->next : s.rk->attempted;
}

// Whether a slot in lanes advances this round: a Taylor run whose steps the lanes take ahead
// advances once they fill its room for them or it has no step left to take.
bool due(Slot &s) {
    morvantic::TaylorRun *taylor = s.taylor;
    if (taylor == nullptr || taylor->ahead == 0) return true;
    return taylor->ahead == morvantic::TaylorRun::kAhead || taylor->finished;
}

// Advances a running slot in lanes by the steps taken ahead for it (a Runge–Kutta run: the steps
// it has been given), or by one step at most, within its chunk.
void advance_a_step(Block &b, Slot &s, Points &points) {
    if (s.chunk_attempts == 0) {
        if (!reserve(points, points.total + s.room)) {
            b.short_of_memory = true;
            s.status = MORVANTIC_FAILED;
            return;
        }
        s.chunk_attempts = b.rules->attempts > 0 ? b.rules->attempts : 1;
        s.chunk_written = 0;
    }
    const std::size_t steps = steps_taken(s);
    std::size_t attempts = 1;
    if (s.taylor != nullptr && s.taylor->ahead > 0) attempts = static_cast<std::size_t>(s.taylor->ahead);
    if (s.rk != nullptr && s.rk->given_count > s.rk->given_next) attempts = s.rk->given_count - s.rk->given_next;
    if (attempts > s.chunk_attempts) attempts = s.chunk_attempts;
    std::size_t written = 0;
    s.status = morvantic_run_advance(s.run, s.room - s.chunk_written, attempts, points.t + points.total,
                                     points.jd + points.total, points.y + 6 * points.total, &written);
    points.total += written;
    s.held += written;
    s.chunk_written += written;
    const std::size_t taken = steps_taken(s) - steps;
    s.chunk_attempts = taken < s.chunk_attempts ? s.chunk_attempts - taken : 0;
    if (s.status != MORVANTIC_RUNNING || s.chunk_written == s.room || s.chunk_attempts == 0) {
        s.chunk_attempts = 0;
        end_chunk(b, s, s.chunk_written);
    }
}

// Closes an ended slot's run, recording what it reached, and dates its points (or drops them).
void finish(Block &b, Slot &s, Points &points) {
    MorvanticFleet &fleet = *b.fleet;
    const std::size_t k = s.k;
    fleet.status[k] = s.status;
    if (s.run == nullptr) return;
    double *last = fleet.last + kLast * k;
    fleet.steps[k] = morvantic_run_steps(s.run);
    morvantic_run_last(s.run, 0, last, last + 1, last + 2);
    morvantic_run_last(s.run, 1, last + 8, last + 9, last + 10);
    fleet.held[k] = s.held + morvantic_run_event_count(s.run);
    morvantic_run_close(s.run);
    s.run = nullptr;
    const bool reached = s.status == MORVANTIC_DONE || s.status == MORVANTIC_TERMINATED;
    if (reached && finite_state(last + 2) && points.total > s.begin) {
        // The package's dates, as morvantic._library gives them: numpy's t / 86400 + start,
        // or start + the driver's epochs, each rounded as numpy rounds it, and the end exact.
        for (std::size_t i = s.begin; i < points.total; ++i) {
            if (b.rules->dates_from_t) points.jd[i] = points.t[i] / SECONDS_PER_DAY;
            points.jd[i] += b.rules->start;
        }
        if (s.status == MORVANTIC_DONE) points.jd[points.total - 1] = b.rules->end;
    } else {
        points.total = s.begin;  // a failed run's points are of no use to anyone
    }
}

void run_alone(Block &b, std::size_t count, Points &points) {
    for (std::size_t k = 0; k < count; ++k) {
        Slot s;
        start(b, s, k, points);
        b.fleet->first[k] = s.begin;
        while (s.status == MORVANTIC_RUNNING) advance(b, s, points);
        finish(b, s, points);
    }
}

// The lanes' width for a block: 0 asks for the widest the processor has; other widths are taken
// as 4 or 8, whichever holds them (a width the processor lacks in registers runs on narrower
// ones), and 1 runs each satellite alone.
int lane_width(int asked) {
    if (asked == 0) return morvantic::widest_lanes();
    if (asked == 1) return 1;
    return asked <= 4 ? 4 : 8;
}

// A lane: the run in it, and the points it holds until the runs before it are written.
struct Lane {
    Slot slot;
    Points own;
    bool busy = false;
};

void run_in_lanes(Block &b, std::size_t count, int width, Points &points) {
    Lane lanes[morvantic::kMaxLanes];
    for (Lane &lane : lanes) lane.own.smallest = 16;
    // The points of each ended run until the runs before it are written (a run that takes long
    // keeps those after it here, while the lanes go on).
    auto *parked = static_cast<Points *>(std::calloc(count, sizeof(Points)));
    auto *ended = static_cast<bool *>(std::calloc(count, sizeof(bool)));
    if (parked == nullptr || ended == nullptr) {
        std::free(parked);
        std::free(ended);
        run_alone(b, count, points);
        return;
    }
    std::size_t next = 0, written = 0;
    auto end_lane = [&](Lane &lane) {
        if (lane.slot.status == MORVANTIC_OVER_BUDGET) {
            // Alone a run fetches up to 256 steps before it writes them, and finds their events:
            // how far a run its budget stops has got, and what it holds, follows its chunks. Run
            // alone again, it says what it says alone.
            morvantic_run_close(lane.slot.run);
            lane.own.total = lane.slot.begin;
            const std::size_t k = lane.slot.k;
            start(b, lane.slot, k, lane.own);
            while (lane.slot.status == MORVANTIC_RUNNING) advance(b, lane.slot, lane.own);
        }
        finish(b, lane.slot, lane.own);
        parked[lane.slot.k] = lane.own;
        ended[lane.slot.k] = true;
        lane.own = Points();
        lane.own.smallest = 16;  // a lane's run often holds only a few points (its start and end)
        lane.busy = false;
        for (; written < count && ended[written]; ++written) {
            Points &own = parked[written];
            b.fleet->first[written] = points.total;
            if (own.total > 0 && !reserve(points, points.total + own.total)) {
                b.short_of_memory = true;
                b.fleet->status[written] = MORVANTIC_FAILED;
            } else if (own.total > 0) {
                std::memcpy(points.t + points.total, own.t, own.total * sizeof(double));
                std::memcpy(points.jd + points.total, own.jd, own.total * sizeof(double));
                std::memcpy(points.y + 6 * points.total, own.y, 6 * own.total * sizeof(double));
                points.total += own.total;
            }
            own.release();
        }
    };
    for (;;) {
        bool any = false;
        morvantic::TaylorRun *group[morvantic::kMaxLanes];
        morvantic::SymplecticRun *symplectic_group[morvantic::kMaxLanes];
        morvantic::RungeKuttaRun *rk_group[morvantic::kMaxLanes];
        int grouped = 0, symplectic_grouped = 0, rk_grouped = 0;
        for (int i = 0; i < width; ++i) {
            Lane &lane = lanes[i];
            while (!lane.busy && next < count) {  // the next satellite takes a free lane
                lane.busy = true;
                start(b, lane.slot, next++, lane.own);
                if (lane.slot.status != MORVANTIC_RUNNING) end_lane(lane);
            }
            if (!lane.busy) continue;
            any = true;
            morvantic::TaylorRun *taylor = lane.slot.taylor;
            // A running slot's Taylor run in lanes serves them until it finishes.
            if (taylor != nullptr && !taylor->finished && !taylor->step_given &&
                taylor->ahead < morvantic::TaylorRun::kAhead)
                group[grouped++] = taylor;
            morvantic::SymplecticRun *symplectic = lane.slot.symplectic;
            if (symplectic != nullptr && morvantic::symplectic_lane_run(lane.slot.run) != nullptr &&
                !symplectic->step_given)
                symplectic_group[symplectic_grouped++] = symplectic;
            morvantic::RungeKuttaRun *rk = lane.slot.rk;
            if (rk != nullptr && morvantic::rk_lane_run(lane.slot.run) != nullptr && rk->given_next >= rk->given_count)
                rk_group[rk_grouped++] = rk;
        }
        if (!any) break;
        if (grouped > 1) morvantic::take_lane_steps(width, group, grouped);
        if (symplectic_grouped > 1) morvantic::give_symplectic_lane_steps(width, symplectic_group, symplectic_grouped);
        if (rk_grouped > 1) morvantic::give_rk_lane_steps(width, rk_group, rk_grouped);
        for (int i = 0; i < width; ++i) {
            Lane &lane = lanes[i];
            if (!lane.busy) continue;
            if (in_lanes(lane.slot)) {
                if (grouped > 1 && !due(lane.slot)) continue;
                advance_a_step(b, lane.slot, lane.own);
            } else {
                advance(b, lane.slot, lane.own);
            }
            if (lane.slot.status != MORVANTIC_RUNNING) end_lane(lane);
        }
    }
    std::free(parked);
    std::free(ended);
}

// Runs a block's satellites into `points` from its start, each run's record in `fleet`.
void run_block(const MorvanticRunOptions *options, const MorvanticBlockOptions *block, std::size_t count,
               const double *states, const int *stop, const MorvanticEvents *events, MorvanticFleet *fleet,
               Points &points) {
    Block b{options, block, states, stop, events, fleet, block->first_room > 0 ? block->first_room : 1, 0};
    b.largest_room = block->largest_room > b.first_room ? block->largest_room : b.first_room;
    b.short_of_memory = !reserve(points, count < SIZE_MAX / b.first_room ? count * b.first_room : 0);
    const int width = lane_width(block->lanes);
    if (width > 1 && count > 1 && morvantic::lanes_serve(*options))
        run_in_lanes(b, count, width, points);
    else
        run_alone(b, count, points);
    fleet->first[count] = points.total;
    fleet->total = points.total;
}

// The points of a thread's blocks of one, whose room stays for its next: a call that takes a
// step or two would otherwise spend as long allocating it. Room beyond kKeptPoints goes back.
constexpr std::size_t kKeptPoints = 4096;
struct KeptPoints {
    Points points;
    ~KeptPoints() { points.release(); }
};
thread_local KeptPoints kept;

}  // namespace

bool morvantic::run_block_of_one(const MorvanticRunOptions *options, const MorvanticBlockOptions *block,
                                 const double *state, const MorvanticEvents *events, OneRun &one) {
    if (state == nullptr || options == nullptr || block == nullptr) return false;
    one = OneRun();
    MorvanticFleet fleet{};
    fleet.count = 1;
    fleet.first = one.first;
    fleet.steps = &one.steps;
    fleet.held = &one.held;
    fleet.status = &one.status;
    fleet.last = one.last;
    kept.points.total = 0;
    run_block(options, block, 1, state, nullptr, events, &fleet, kept.points);
    one.total = fleet.total;
    one.t = kept.points.t;
    one.jd = kept.points.jd;
    one.y = kept.points.y;
    return true;
}

void morvantic::end_block_of_one() {
    if (kept.points.capacity > kKeptPoints) kept.points.release();
}

extern "C" {

MorvanticFleet *morvantic_fleet_run(const MorvanticRunOptions *options, const MorvanticBlockOptions *block,
                                    size_t count, const double *states, const int *stop,
                                    const MorvanticEvents *events) {
    if ((states == nullptr && count > 0) || options == nullptr || block == nullptr) return nullptr;
    auto *fleet = static_cast<MorvanticFleet *>(std::calloc(1, sizeof(MorvanticFleet)));
    if (fleet == nullptr) return nullptr;
    fleet->count = count;
    fleet->first = static_cast<size_t *>(std::calloc(count + 1, sizeof(size_t)));
    fleet->steps = static_cast<size_t *>(std::calloc(count + 1, sizeof(size_t)));
    fleet->held = static_cast<size_t *>(std::calloc(count + 1, sizeof(size_t)));
    fleet->status = static_cast<int *>(std::calloc(count + 1, sizeof(int)));
    fleet->last = static_cast<double *>(std::calloc(kLast * count + 1, sizeof(double)));
    if (fleet->first == nullptr || fleet->steps == nullptr || fleet->held == nullptr || fleet->status == nullptr ||
        fleet->last == nullptr) {
        morvantic_fleet_free(fleet);
        return nullptr;
    }
    Points points;
    run_block(options, block, count, states, stop, events, fleet, points);
    if (points.total == 0) points.release();
    fleet->t = points.t;
    fleet->jd = points.jd;
    fleet->y = points.y;
    return fleet;
}

void morvantic_fleet_free(MorvanticFleet *fleet) {
    if (fleet == nullptr) return;
    std::free(fleet->t);
    std::free(fleet->jd);
    std::free(fleet->y);
    std::free(fleet->first);
    std::free(fleet->steps);
    std::free(fleet->held);
    std::free(fleet->status);
    std::free(fleet->last);
    std::free(fleet);
}

void morvantic_free(void *memory) { std::free(memory); }
}
