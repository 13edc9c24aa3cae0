// A block of propagations in one call, for the package's thread pool: each run opened and
// advanced as morvantic._library advances one, its points written after those of the runs
// before it into arrays of the block and given the package's Julian dates, so that the caller
// takes a few views a propagation where it would make arrays, holding the interpreter lock.
// Built on the public run API alone; nothing here calls back into the caller.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "morvantic/engine.h"

namespace {

constexpr std::size_t kLast = 16;  // doubles a run's last points take: (t, jd, y) twice

bool stop_requested(const int *stop) { return stop != nullptr && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0; }

// Room for `needed` points, doubling; false (the arrays as they were) when it cannot be had.
bool reserve(MorvanticFleet &fleet, std::size_t &capacity, std::size_t needed) {
    if (needed <= capacity) return true;
    std::size_t next = capacity > 0 ? capacity : 1024;
    while (next < needed) {
        if (next > SIZE_MAX / 2 / (6 * sizeof(double))) return false;
        next *= 2;
    }
    double *arrays[3] = {fleet.t, fleet.jd, fleet.y};
    const std::size_t widths[3] = {1, 1, 6};
    for (int k = 0; k < 3; ++k) {
        void *grown = std::realloc(arrays[k], next * widths[k] * sizeof(double));
        if (grown == nullptr) return false;  // what moved so far stays valid, at its larger size
        arrays[k] = static_cast<double *>(grown);
        if (k == 0) fleet.t = arrays[0];
        if (k == 1) fleet.jd = arrays[1];
        if (k == 2) fleet.y = arrays[2];
    }
    capacity = next;
    return true;
}

bool finite_state(const double *y) {
    for (int k = 0; k < 6; ++k)
        if (!std::isfinite(y[k])) return false;
    return true;
}

}  // namespace

extern "C" {

MorvanticFleet *morvantic_fleet_run(const MorvanticRunOptions *options, const MorvanticBlockOptions *block,
                                    size_t count, const double *states, const int *stop,
                                    const MorvanticEvents *events) {
    if ((states == nullptr && count > 0) || options == nullptr || block == nullptr) return nullptr;
    const int mode = options->mode;
    std::size_t first_room = block->first_room, largest_room = block->largest_room;
    const std::size_t attempts = block->attempts, check_at = block->check_at, budget = block->budget;
    const double start = block->start, end = block->end;
    const int dates_from_t = block->dates_from_t;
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
    first_room = first_room > 0 ? first_room : 1;
    largest_room = largest_room > first_room ? largest_room : first_room;
    std::size_t capacity = 0, total = 0;
    bool short_of_memory = !reserve(*fleet, capacity, count < SIZE_MAX / first_room ? count * first_room : 0);
    for (std::size_t k = 0; k < count; ++k) {
        fleet->first[k] = total;
        if (stop_requested(stop)) {
            fleet->status[k] = MORVANTIC_CANCELLED;
            continue;
        }
        if (short_of_memory) {
            fleet->status[k] = MORVANTIC_FAILED;
            continue;
        }
        const double *y0 = states + 6 * k;
        MorvanticRun *run = morvantic_run_open(options, y0);
        bool events_added = run != nullptr;
        if (run != nullptr && events != nullptr) {
            for (std::size_t e = 0; e < events->count && events_added; ++e)
                events_added = morvantic_run_add_event(run, &events->functions[e]) == 0;
            if (events_added && events->count > 0) events_added = morvantic_run_set_pole(run, events->pole) == 0;
        }
        if (!events_added) {
            morvantic_run_close(run);
            fleet->status[k] = MORVANTIC_REFUSED;
            continue;
        }
        const std::size_t begin = total;
        if (mode == MORVANTIC_FINAL) {  // the start, then the end alone
            if (reserve(*fleet, capacity, total + 1)) {
                fleet->t[total] = 0.0;
                fleet->jd[total] = 0.0;
                std::memcpy(fleet->y + 6 * total, y0, 6 * sizeof(double));
                ++total;
            } else {
                short_of_memory = true;
            }
        }
        std::size_t room = first_room, held = 0;
        int status = short_of_memory ? MORVANTIC_FAILED : MORVANTIC_RUNNING;
        while (status == MORVANTIC_RUNNING) {
            if (!reserve(*fleet, capacity, total + room)) {
                short_of_memory = true;
                status = MORVANTIC_FAILED;
                break;
            }
            std::size_t written = 0;
            status = morvantic_run_advance(run, room, attempts, fleet->t + total, fleet->jd + total,
                                           fleet->y + 6 * total, &written);
            total += written;
            held += written;
            if (written == room && room < largest_room) room = room * 2 < largest_room ? room * 2 : largest_room;
            // The events it has found are held as its points are.
            const std::size_t holding = held + morvantic_run_event_count(run);
            if (holding > check_at && holding > budget) status = MORVANTIC_OVER_BUDGET;
            if (status == MORVANTIC_RUNNING && stop_requested(stop)) status = MORVANTIC_CANCELLED;
        }
        double *last = fleet->last + kLast * k;
        fleet->steps[k] = morvantic_run_steps(run);
        morvantic_run_last(run, 0, last, last + 1, last + 2);
        morvantic_run_last(run, 1, last + 8, last + 9, last + 10);
        fleet->held[k] = held + morvantic_run_event_count(run);
        morvantic_run_close(run);
        fleet->status[k] = status;
        const bool reached = status == MORVANTIC_DONE || status == MORVANTIC_TERMINATED;
        if (reached && finite_state(last + 2) && total > begin) {
            // The package's dates, as morvantic._library gives them: numpy's t / 86400 + start,
            // or start + the driver's epochs, each rounded as numpy rounds it, and the end exact.
            for (std::size_t i = begin; i < total; ++i) {
                if (dates_from_t) fleet->jd[i] = fleet->t[i] / SECONDS_PER_DAY;
                fleet->jd[i] += start;
            }
            if (status == MORVANTIC_DONE) fleet->jd[total - 1] = end;
        } else {
            total = begin;  // a failed run's points are of no use to anyone
        }
    }
    fleet->first[count] = total;
    fleet->total = total;
    if (total == 0) {
        std::free(fleet->t);
        std::free(fleet->jd);
        std::free(fleet->y);
        fleet->t = fleet->jd = fleet->y = nullptr;
    }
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
