// Blocks of a batch run on threads of the engine's own, each as morvantic_fleet_run runs it,
// while the caller takes the finished ones. Threads of the caller's would each need the
// interpreter lock back after every block, and wait for it while one of them makes
// trajectories: with short runs that wait, not the runs, set the pace. Here the one caller
// makes trajectories of the blocks done while the others run, and no engine thread ever waits
// for it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "morvantic/engine.h"

struct MorvanticFleetPool {
    std::vector<MorvanticFleetTask> tasks;
    const int *stop = nullptr;
    std::atomic<std::size_t> next{0};
    // The threads begin once all are made: making one while the others run waits on their
    // page faults and allocations, which made starting 15 take milliseconds.
    bool begun = false;
    std::condition_variable begin;
    std::mutex lock;
    std::condition_variable finished_one;
    // Made whole at the start, so that a thread that finishes a block allocates nothing:
    // blocks in the order they finished, the first `taken` of `done` handed out.
    std::vector<std::size_t> order;
    std::vector<MorvanticFleet *> fleets;
    std::size_t done = 0, taken = 0;
    // In turn, a block begins only once the caller has released those before it: a pool of one
    // thread is then one core, the caller's work and the engine's one after the other.
    bool in_turn = false, closing = false;
    std::vector<char> released;
    std::size_t released_count = 0;
    std::condition_variable released_one;
    // The threads are detached and counted: joining them would wait, under a sanitizer, on its
    // record of threads, which a process forked from one that ran a pool inherits inconsistent.
    std::size_t running = 0;
    std::condition_variable ended;
};

namespace {

void work(MorvanticFleetPool *pool) {
    {
        std::unique_lock<std::mutex> hold(pool->lock);
        pool->begin.wait(hold, [pool] { return pool->begun; });
    }
    for (;;) {
        if (pool->in_turn) {
            std::unique_lock<std::mutex> hold(pool->lock);
            pool->released_one.wait(hold, [pool] { return pool->released_count == pool->done || pool->closing; });
        }
        const std::size_t k = pool->next.fetch_add(1, std::memory_order_relaxed);
        if (k >= pool->tasks.size()) break;
        const MorvanticFleetTask &task = pool->tasks[k];
        // A block the engine cannot hold comes back null: the caller runs it another way.
        MorvanticFleet *fleet =
            morvantic_fleet_run(task.options, task.block, task.count, task.states, pool->stop, task.events);
        {
            std::lock_guard<std::mutex> hold(pool->lock);
            pool->fleets[k] = fleet;
            pool->order[pool->done++] = k;
        }
        pool->finished_one.notify_one();
    }
    // The last the thread does with the pool: once the count is down, the pool may be gone.
    std::lock_guard<std::mutex> hold(pool->lock);
    --pool->running;
    pool->ended.notify_all();
}

void start_all(MorvanticFleetPool *pool) {
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->begun = true;
    }
    pool->begin.notify_all();
}

}  // namespace

extern "C" {

MorvanticFleetPool *morvantic_fleet_pool_start(const MorvanticFleetTask *tasks, size_t count, size_t threads,
                                               const int *stop, int in_turn) {
    if (tasks == nullptr && count > 0) return nullptr;
    MorvanticFleetPool *pool = new (std::nothrow) MorvanticFleetPool();
    if (pool == nullptr) return nullptr;
    try {
        pool->tasks.assign(tasks, tasks + count);
        pool->order.assign(count, 0);
        pool->fleets.assign(count, nullptr);
        pool->released.assign(count, 0);
        pool->stop = stop;
        threads = std::max<std::size_t>(1, std::min(threads, count));
        pool->in_turn = in_turn != 0;
        for (std::size_t k = 0; k < threads && count > 0; ++k) {
            std::thread thread(work, pool);
            thread.detach();
            std::lock_guard<std::mutex> hold(pool->lock);
            ++pool->running;
        }
    } catch (const std::system_error &) {
        // Fewer threads than asked: those started do the work; none, and the caller does.
        if (pool->running == 0) {
            delete pool;
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        pool->next.store(count);  // the threads started take nothing more
        start_all(pool);
        morvantic_fleet_pool_close(pool);
        return nullptr;
    }
    start_all(pool);
    return pool;
}

int morvantic_fleet_pool_next(MorvanticFleetPool *pool, double seconds, size_t *task, MorvanticFleet **fleet) {
    if (pool == nullptr || task == nullptr || fleet == nullptr) return -1;
    std::unique_lock<std::mutex> hold(pool->lock);
    if (pool->taken == pool->tasks.size()) return -1;
    const auto wait = std::chrono::duration<double>(seconds > 0.0 && seconds < 3600.0 ? seconds : 0.0);
    if (!pool->finished_one.wait_for(hold, wait, [pool] { return pool->taken < pool->done; })) return 0;
    const std::size_t k = pool->order[pool->taken++];
    *task = k;
    *fleet = pool->fleets[k];  // still the pool's, until released or the pool closes
    return 1;
}

void morvantic_fleet_pool_release(MorvanticFleetPool *pool, size_t task) {
    if (pool == nullptr || task >= pool->fleets.size()) return;
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        morvantic_fleet_free(pool->fleets[task]);
        pool->fleets[task] = nullptr;
        if (pool->released[task] == 0) {
            pool->released[task] = 1;
            ++pool->released_count;
        }
    }
    pool->released_one.notify_all();
}

void morvantic_fleet_pool_close(MorvanticFleetPool *pool) {
    if (pool == nullptr) return;
    pool->next.store(pool->tasks.size());  // blocks not begun are never begun
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->closing = true;
    }
    pool->released_one.notify_all();
    {
        std::unique_lock<std::mutex> hold(pool->lock);
        pool->ended.wait(hold, [pool] { return pool->running == 0; });
    }
    for (MorvanticFleet *fleet : pool->fleets) morvantic_fleet_free(fleet);
    delete pool;
}
}
