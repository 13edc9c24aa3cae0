// The method constructors and propagations on many threads at once, as the Python binding
// runs them with the interpreter lock released. The Yoshida constructors compute their arrays
// on first use: every thread, the first ones included, must see the same two arrays holding
// the final values, and the whole run must be free of data races under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "morvantic/atmosphere.h"
#include "morvantic/bodies.h"
#include "morvantic/engine.h"
#include "morvantic/gravity.h"
#include "morvantic/methods.h"
#include "morvantic/propagate.h"
#include "morvantic/rk.h"
#include "morvantic/symplectic.h"
#include "morvantic/text.h"
#include "run_options.h"
#include "support.h"

namespace {

// Expected values for the four-stage method, compared bit for bit. Each array adds up to 1: here
// twice 0.6756 less twice 0.1756, and in the next one twice 1.3512 less 1.7024, with a last entry
// of zero.
const double kYoshida4C[4] = {0.6756035959798289, -0.17560359597982877, -0.17560359597982877, 0.6756035959798289};
const double kYoshida4D[4] = {1.3512071919596578, -1.7024143839193153, 1.3512071919596578, 0.0};
// Only half of each sixteen-stage array is written out, because the other half mirrors it. These
// eight add up to 0.5, so the mirrored sixteen add up to 1.
const double kYoshida8C[8] = {0.521213104349955,  1.4313162592035251,  0.9889731189153784, 1.2988836271454836,
                              1.2164287159851346, -1.2270808589511606, -2.031407782603105, -1.6983261840452109};
const double kYoshida8D[8] = {1.04242620869991,    1.82020630970714,  0.157739928123617, 2.44002732616735,
                              -0.0071698941970812, -2.44699182370524, -1.61582374150097, -1.7808286265894515};

// The stage count is tested first, so the 32-byte comparisons run only on a record that says it
// has four stages.
bool yoshida4_holds_its_values(const SymplecticSolver &s) {
    return s.num_stages == 4 && std::memcmp(s.c, kYoshida4C, sizeof kYoshida4C) == 0 &&
           std::memcmp(s.d, kYoshida4D, sizeof kYoshida4D) == 0;
}

bool yoshida8_holds_its_values(const SymplecticSolver &s) {
    // The loop below reaches d[0] to d[14] only, so the sixteenth entry, which has no mirror
    // image, is tested here.
    if (s.num_stages != 16 || s.d[15] != 0.0) return false;
    // Each pass checks a pair from both ends. With k = 0 it covers c[0], c[15], d[0] and d[14];
    // with k = 7 it covers c[7], c[8] and d[7]. The fifteen values of d are symmetric about d[7],
    // which is its own mirror image, hence the k < 7 guard.
    for (int k = 0; k < 8; ++k)
        if (s.c[k] != kYoshida8C[k] || s.c[15 - k] != kYoshida8C[k] || s.d[k] != kYoshida8D[k] ||
            (k < 7 && s.d[14 - k] != kYoshida8D[k]))
            return false;
    return true;
}

// What one thread saw. Each worker writes to its own record and the test reads it after the join,
// so no lock is needed. The pointers are kept to show that all threads were given the same arrays,
// not just equal ones; the states are appended in the same order everywhere so that whole vectors
// can be compared.
struct Result {
    const double *y4c = nullptr, *y4d = nullptr, *y8c = nullptr, *y8d = nullptr;
    const ButcherTableau *fehlberg = nullptr, *feagin = nullptr;
    // Stays false once any check fails, since later checks are and-ed with it; a failure in an
    // early round is therefore still visible after the join.
    bool values_ok = true;
    std::vector<double> final_states;  // one propagation per method, concatenated
};

// Takes over the solution: it copies the six values of row `last` and then frees it, so the caller
// must not use s afterwards. A null solution becomes a failed flag instead of a crash, and leaves
// the list of states shorter than the test expects.
void append_final_state(Result &r, SolverSolution *s, std::size_t last) {
    if (s == nullptr) {
        r.values_ok = false;
        return;
    }
    r.final_states.insert(r.final_states.end(), s->y[last], s->y[last] + 6);
    free_solver_solution(s);
}

void propagate_with_every_method(Result &r);

void worker(std::atomic<int> &ready, int threads, Result &r) {
    // The count doubles as a starting gate: nobody goes on until `threads` workers have arrived.
    // The number passed in must be the number of threads really started, or the wait never ends.
    ready.fetch_add(1);
    while (ready.load() < threads) std::this_thread::yield();  // start together: race the first calls

    // The first round races the first use of the constructors; the later ones confirm that the
    // addresses and values stay put while other threads are still calling.
    for (int round = 0; round < 20; ++round) {
        const SymplecticSolver y4 = yoshida4(), y8 = yoshida8();
        const RKSolver fehlberg = rk45(), feagin = rk1012();
        const SymplecticSolver v = verlet();
        // Round 0 records the addresses which the later rounds are compared with. Whether
        // different threads recorded the same ones is decided in the test, after the join.
        if (round == 0) {
            r.y4c = y4.c, r.y4d = y4.d, r.y8c = y8.c, r.y8d = y8.d;
            r.fehlberg = fehlberg.weights, r.feagin = feagin.weights;
        }
        r.values_ok = r.values_ok && y4.c == r.y4c && y4.d == r.y4d && y8.c == r.y8c && y8.d == r.y8d &&
                      fehlberg.weights == r.fehlberg && feagin.weights == r.feagin && v.num_stages == 2 &&
                      yoshida4_holds_its_values(y4) && yoshida8_holds_its_values(y8);
        // Runs in rounds 0, 5, 10 and 15, which is where the factor 4 in the expected number of
        // states comes from.
        if (round % 5 == 0) propagate_with_every_method(r);
    }
}

// One propagation per method of the library's list, whose table the first calls build; the
// Runge–Kutta records go through cast_to_solver as from Python.
void propagate_with_every_method(Result &r) {
    double y0[6] = {7000e3, 0.0, 0.0, 0.0, 4687.2, 5913.8};
    const Problem problem = initialize_problem(0.0, 3600.0 / SECONDS_PER_DAY, y0, initialize_spacecraft(1000.0));
    for (std::size_t i = 0; i < morvantic_method_count(); ++i) {
        if (morvantic_method_record(i) == nullptr) continue;  // the engine alone runs it, below
        // A copy on this thread's stack, so that the pointer given to cast_to_solver leads to the
        // thread's own record and not into the table shared by all.
        Solver record = *morvantic_method_record(i);
        if (morvantic_method_family(i) == SYMPLECTIC) {
            // With a fixed step the last row is known beforehand: 3600 s in steps of 60 s is read
            // at row 59. The other branch has to ask the solution for its last index.
            append_final_state(r, propagate_orbit(problem, record, SYMPLECTIC, 60.0, 0.0), 59);
        } else {
            SolverSolution *s = propagate_orbit(problem, cast_to_solver(&record.rk), RK, 60.0, 1e-6);
            // The index is worked out before append_final_state can test for null, so s->n needs
            // its own guard here.
            append_final_state(r, s, s == nullptr ? 0 : s->n);
        }
    }
    // The engine on every method, streaming samples: its tables and dense output are shared.
    for (std::size_t i = 0; i < morvantic_method_count(); ++i) {
        const bool rk = morvantic_method_family(i) != SYMPLECTIC;
        // Symplectic runs are given half a step more than the hour, 3630 s, together with an
        // expected count of 61 points: 3600 / 60 steps plus the start. The other families end on
        // 3600 s and pass 0 for the count. The same pair of choices returns in the tests below.
        const double end = rk ? 3600.0 / SECONDS_PER_DAY : 3630.0 / SECONDS_PER_DAY;
        MorvanticRun *run = open_run(i, y0, 1000.0, 3600.0, end, 60.0, 1e-6, rk ? 0 : 61, MORVANTIC_SAMPLES, 450.0);
        // Room for four rows, the capacity passed to each advance. Samples every 450 s over 3600 s
        // make nine, so a run needs several calls, and each call reuses the buffers from the
        // start. After the loop they hold only the last batch.
        double t[4], jd[4], y[24];
        std::size_t written = 0;
        int status = MORVANTIC_RUNNING;
        while (status == MORVANTIC_RUNNING) status = morvantic_run_advance(run, 4, 50, t, jd, y, &written);
        // The test on written comes before the index, so an empty last batch fails the check
        // without reading t[-1]. The last sample has to be exactly 3600.0, with no tolerance.
        r.values_ok = r.values_ok && status == MORVANTIC_DONE && written > 0 && t[written - 1] == 3600.0;
        r.final_states.insert(r.final_states.end(), y + 6 * (written - 1), y + 6 * written);
        morvantic_run_close(run);
    }
    // One more state per pass, independent of the list of methods: the + 1 in the size the test
    // expects.
    SolverSolution *toy = solver_toy_problem_test();
    append_final_state(r, toy, toy == nullptr ? 0 : toy->n);
}

TEST(Threads, ConstructorsAndPropagationsRunConcurrently) {
    const int threads = 16;
    std::atomic<int> ready{0};
    // Sized before any thread starts and not resized afterwards, so the references handed to the
    // workers stay valid, and each worker has an element to itself.
    std::vector<Result> results(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(worker, std::ref(ready), threads, std::ref(results[i]));
    for (std::thread &t : pool) t.join();

    // Called after the join on purpose: earlier in this test, these calls would compute the arrays
    // on the main thread and leave the workers no first use to race for.
    const SymplecticSolver y4 = yoshida4(), y8 = yoshida8();
    for (const Result &r : results) {
        EXPECT_TRUE(r.values_ok);
        EXPECT_EQ(r.y4c, y4.c);
        EXPECT_EQ(r.y4d, y4.d);
        EXPECT_EQ(r.y8c, y8.c);
        EXPECT_EQ(r.y8d, y8.d);
        EXPECT_EQ(r.final_states, results[0].final_states);  // the same bits on every thread
    }
    std::size_t records = 0;
    for (std::size_t i = 0; i < morvantic_method_count(); ++i) records += morvantic_method_record(i) != nullptr;
    // Four passes per worker, each adding one state per method with a record, one per method
    // through the engine and one from the toy problem, at six doubles a state.
    EXPECT_EQ(results[0].final_states.size(), 4u * (records + morvantic_method_count() + 1) * 6u);
    Result serial;
    propagate_with_every_method(serial);
    // The serial result is a single pass, a quarter of a worker's list, so only the states of
    // round 0 are compared with it. The later rounds are covered by the comparison between
    // threads.
    EXPECT_TRUE(std::equal(serial.final_states.begin(), serial.final_states.end(), results[0].final_states.begin()));
}

// Blocks of propagations (engine/fleet.cpp) on many threads at once, as propagate_many's pool
// runs them, every method's points the same bits on each; then a stop flag set by another
// thread while they run, as Ctrl-C sets it, which every block reads.
std::vector<double> block_points(std::size_t method, const int *stop) {
    const double states[2][6] = {{7000e3, 0.0, 0.0, 0.0, 4687.2, 5913.8}, {7200e3, 1e3, 0.0, 0.0, 4687.2, 5913.8}};
    const bool rk = morvantic_method_family(method) != SYMPLECTIC;
    const double end = rk ? 3600.0 / SECONDS_PER_DAY : 3630.0 / SECONDS_PER_DAY;
    MorvanticFleet *f =
        fleet_run(2, &states[0][0], method, 1000.0, 3600.0, end, 60.0, 1e-6, rk ? 0 : 61, MORVANTIC_SAMPLES, 450.0, 4,
                  16, 50, 1 << 20, 1 << 20, 0.0, 3600.0 / SECONDS_PER_DAY, 1, stop, nullptr);
    std::vector<double> points;
    // An empty vector stands for a block that gave no result; the serial size check in the first
    // test below would catch it, and the stop test skips it.
    if (f == nullptr) return points;
    points.assign(f->y, f->y + 6 * f->total);
    // The statuses go last so that points.back() is the status of the second propagation, which
    // the stop test reads.
    for (std::size_t k = 0; k < 2; ++k) points.push_back(f->status[k]);
    morvantic_fleet_free(f);
    return points;
}

TEST(Threads, BlocksOfPropagationsRunConcurrentlyAndStopOnAFlag) {
    const int threads = 16;
    // The outer vector has its full size from the start; each thread appends only to its own
    // element, in the order of the methods, so got[i][m] belongs to method m.
    std::vector<std::vector<std::vector<double>>> got(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&got, i] {
            for (std::size_t m = 0; m < morvantic_method_count(); ++m) got[i].push_back(block_points(m, nullptr));
        });
    for (std::thread &t : pool) t.join();
    for (std::size_t m = 0; m < morvantic_method_count(); ++m) {
        const std::vector<double> serial = block_points(m, nullptr);
        EXPECT_EQ(serial.size(), 2u * 9u * 6u + 2u) << morvantic_method_name(m);  // 0, 450, ..., 3600 twice
        for (int i = 0; i < threads; ++i) EXPECT_EQ(got[i][m], serial) << morvantic_method_name(m);
    }

    int stop = 0;
    std::atomic<int> cancelled{0};
    // The joined thread objects are still in the vector. Without clearing them the second join
    // loop would call join on threads that can no longer be joined, which throws.
    pool.clear();
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&stop, &cancelled] {
            // Workers keep starting blocks until one of them reports a cancellation. The limit of
            // 1000 rounds lets the test end with a failure, instead of hanging, if the flag is not
            // honoured.
            for (int round = 0; round < 1000 && cancelled.load() == 0; ++round) {
                const std::vector<double> points = block_points(morvantic_method_count() - 1, &stop);
                // A cancelled block still returns a result, with the cancellation in its statuses.
                // The flag stays set, so a thread caught between two blocks meets it in its next
                // one.
                if (!points.empty() && points.back() == MORVANTIC_CANCELLED) cancelled.fetch_add(1);
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The flag is a plain int because that is what the engine's interface takes, so the atomic
    // access is made at the store. Relaxed order is enough: the flag announces no other data.
    __atomic_store_n(&stop, 1, __ATOMIC_RELAXED);
    for (std::thread &t : pool) t.join();
    EXPECT_GT(cancelled.load(), 0);
}

// A batch's blocks on the engine's own threads (engine/fleet_pool.cpp): every block handed out
// once, the same bits as the block run alone, whatever the order they finish in; a stop flag
// ends the blocks running, and closing the pool early frees those never handed out or released.
TEST(Threads, APoolRunsABatchsBlocksAsEachAlone) {
    std::vector<double> states;
    for (int k = 0; k < 23; ++k) {
        const double y0[6] = {6778137.0 + 9000.0 * k, 0.0, 0.0, 0.0, 7668.56 - 3.0 * k, 1000.0 + 100.0 * k};
        states.insert(states.end(), y0, y0 + 6);
    }
    const std::size_t sizes[] = {1, 3, 4, 8, 5, 2};  // 23 states
    for (std::size_t m = 0; m < morvantic_method_count(); ++m) {
        const bool rk = morvantic_method_family(m) != SYMPLECTIC;
        const double end = rk ? 3600.0 / SECONDS_PER_DAY : 3630.0 / SECONDS_PER_DAY;
        // The tasks hold pointers to these options, to the block record and into `states`, so all
        // three must outlive every pool started from them.
        const MorvanticRunOptions options =
            run_options(m, 1000.0, 3600.0, end, 60.0, 1e-6, rk ? 0 : 61, MORVANTIC_SAMPLES, 450.0);
        const MorvanticBlockOptions block{4, 16, 50, 1 << 20, 1 << 20, 0.0, 3600.0 / SECONDS_PER_DAY, 1, 0};
        std::vector<MorvanticFleetTask> tasks;
        std::vector<std::vector<double>> alone;
        // Flattens all that is compared into one vector: states, dates, statuses and the count + 1
        // entries of `first`. A block that split its points differently between propagations would
        // differ here even with equal states.
        const auto points = [](const MorvanticFleet *f) {
            std::vector<double> out(f->y, f->y + 6 * f->total);
            out.insert(out.end(), f->jd, f->jd + f->total);
            out.insert(out.end(), f->status, f->status + f->count);
            out.insert(out.end(), f->first, f->first + f->count + 1);
            return out;
        };
        // The increment adds the size of the block just done and then moves k on, so `first` takes
        // the values 0, 1, 4, 8, 16 and 21, the index of each block's first state.
        for (std::size_t first = 0, k = 0; k < 6; first += sizes[k++]) {
            tasks.push_back({&options, &block, sizes[k], states.data() + 6 * first, nullptr});
            MorvanticFleet *f =
                morvantic_fleet_run(&options, &block, sizes[k], states.data() + 6 * first, nullptr, nullptr);
            ASSERT_NE(f, nullptr);
            alone.push_back(points(f));
            morvantic_fleet_free(f);
        }
        for (std::size_t threads : {1, 3, 16}) {
            // The last argument asks for blocks in turn, each waiting for the release of the one
            // before. It is set only for the single-threaded pool, so the loop covers both ways of
            // handing out.
            MorvanticFleetPool *pool =
                morvantic_fleet_pool_start(tasks.data(), tasks.size(), threads, nullptr, threads == 1);
            ASSERT_NE(pool, nullptr);
            std::vector<int> seen(tasks.size(), 0);
            std::size_t task = 0;
            MorvanticFleet *f = nullptr;
            // Three answers are possible: 1 hands out a block, 0 means that none was ready within
            // the 0.01 s wait and the caller should ask again, and -1 means that all have been
            // handed out. Blocks come in any order, so `task` says which one this is.
            for (int got; (got = morvantic_fleet_pool_next(pool, 0.01, &task, &f)) != -1;) {
                if (got == 0) continue;
                ASSERT_LT(task, tasks.size());
                ASSERT_NE(f, nullptr);
                ++seen[task];
                // The comparison comes before the release because the block belongs to the pool
                // and goes back to it on the next line; f must not be read after that.
                EXPECT_EQ(points(f), alone[task]) << morvantic_method_name(m) << " block " << task;
                morvantic_fleet_pool_release(pool, task);
            }
            EXPECT_EQ(seen, std::vector<int>(tasks.size(), 1)) << morvantic_method_name(m);
            // Asking again after the end gives -1 again, so a caller may poll once too often.
            EXPECT_EQ(morvantic_fleet_pool_next(pool, 0.01, &task, &f), -1);
            morvantic_fleet_pool_close(pool);
        }
    }

    // Many blocks, one taken, then stopped: those running end as cancelled, the rest are freed.
    const std::size_t last = morvantic_method_count() - 1;
    const MorvanticRunOptions options = run_options(last, 1000.0, 86400.0, 1.0, 60.0, 1e-9, 0, MORVANTIC_POINTS, 0.0);
    const MorvanticBlockOptions block{4, 16, 50, 1 << 20, 1 << 20, 0.0, 1.0, 1, 0};
    // All 200 tasks point at the same 23 states, which the blocks only read. With four threads and
    // a day's span at a tighter tolerance, there is plenty of work left when the flag is set.
    std::vector<MorvanticFleetTask> tasks(200, MorvanticFleetTask{&options, &block, 23, states.data(), nullptr});
    int stop = 0;
    MorvanticFleetPool *pool = morvantic_fleet_pool_start(tasks.data(), tasks.size(), 4, &stop, 0);
    ASSERT_NE(pool, nullptr);
    std::size_t task = 0;
    MorvanticFleet *f = nullptr;
    int got = 0;
    while ((got = morvantic_fleet_pool_next(pool, 1.0, &task, &f)) == 0) {
    }
    ASSERT_EQ(got, 1);  // handed out, never released: the pool frees it, as a caller interrupted would leave it
    __atomic_store_n(&stop, 1, __ATOMIC_RELAXED);
    morvantic_fleet_pool_close(pool);

    // In turn: the next block waits until the caller has released the one handed out.
    pool = morvantic_fleet_pool_start(tasks.data(), 2, 1, nullptr, 1);
    ASSERT_NE(pool, nullptr);
    while ((got = morvantic_fleet_pool_next(pool, 1.0, &task, &f)) == 0) {
    }
    ASSERT_EQ(got, 1);
    // The answer is 0 and not -1: the second block is still to come, but is held back while the
    // first has not been released.
    EXPECT_EQ(morvantic_fleet_pool_next(pool, 0.05, &task, &f), 0);
    morvantic_fleet_pool_release(pool, task);
    while ((got = morvantic_fleet_pool_next(pool, 1.0, &task, &f)) == 0) {
    }
    EXPECT_EQ(got, 1);
    morvantic_fleet_pool_close(pool);

    // No blocks: nothing to hand out. Null tasks with a count: no pool.
    pool = morvantic_fleet_pool_start(nullptr, 0, 4, nullptr, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(morvantic_fleet_pool_next(pool, 0.01, &task, &f), -1);
    morvantic_fleet_pool_close(pool);
    EXPECT_EQ(morvantic_fleet_pool_start(nullptr, 3, 4, nullptr, 0), nullptr);
}

// Runs with events on many threads at once, and blocks with events, as propagate_many's pool
// runs them: every method's points, events and statuses the same bits on each thread as on one.
struct WithEvents {
    std::vector<int> statuses;
    std::vector<double> values;  // points, events' times and states
};

WithEvents runs_with_events() {
    // The first start moves at about 6000 m/s, well under the 7700 m/s or so of a circular orbit
    // at that radius, so it falls and hits the ground. The second moves at 7900 m/s where about
    // 7550 would be circular, and stays up for the whole span.
    const double starts[2][6] = {{6678137.0, 0.0, 0.0, 0.0, 5200.0, 3000.0}, {7000e3, 0.0, 0.0, 0.0, 5078.0, 6052.0}};
    // Two nodes of position and velocity, at 0 and 7200 s: the body moves along y at 3e4 m/s,
    // hence the second y of 3e4 * 7200 = 2.16e8 m.
    const double sun[12] = {1.496e11, 0, 0, 0, 3e4, 0, 1.496e11, 3e4 * 7200.0, 0, 0, 3e4, 0};
    // Order matters: the penumbra function stands last so that the blocks below, which are given
    // no track, can leave it out by passing a count of 3. Only the first function has its third
    // field set, and it is the one expected to end the arc.
    const MorvanticEventFunction functions[] = {{MORVANTIC_EVENT_HEIGHT, -1, 1, 0, 0.0, -1},
                                                {MORVANTIC_EVENT_NODE, 0, 0, 0, 0.0, -1},
                                                {MORVANTIC_EVENT_APSIS, 1, 0, 3, 0.0, -1},
                                                {MORVANTIC_EVENT_PENUMBRA, 0, 0, 0, 0.0, 0}};
    WithEvents out;
    for (std::size_t m = 0; m < morvantic_method_count(); ++m) {
        const double h0 = morvantic_method_family(m) == TAYLOR ? 600.0 : 30.0;
        for (const double *y0 : {starts[0], starts[1]}) {
            MorvanticRun *run = morvantic_test::open_run(m, y0, 7200.0, h0, 1e-9, MORVANTIC_SAMPLES, 300.0);
            morvantic_run_add_track(run, 2, 0.0, 7200.0, sun);
            for (const MorvanticEventFunction &e : functions) morvantic_run_add_event(run, &e);
            const morvantic_test::Output o = morvantic_test::drain(run, 8, 40);
            // Events are copied out of the run here, before it is closed on the next line.
            const morvantic_test::Events e = morvantic_test::events_of(run);
            morvantic_run_close(run);
            out.statuses.push_back(o.status);
            out.values.insert(out.values.end(), o.y.begin(), o.y.end());
            out.values.insert(out.values.end(), e.t.begin(), e.t.end());
            out.values.insert(out.values.end(), e.y.begin(), e.y.end());
        }
        const morvantic_test::Arguments a = morvantic_test::arguments(m, 7200.0, h0);
        const MorvanticEvents events = {functions, 3, {0.0, 0.0, 1.0}};
        MorvanticFleet *f =
            fleet_run(2, &starts[0][0], m, 1000.0, 7200.0, a.driver_end, a.h0, 1e-9, a.expected, MORVANTIC_POINTS, 0.0,
                      4, 64, 40, SIZE_MAX, SIZE_MAX, 0.0, 7200.0 / SECONDS_PER_DAY, 1, nullptr, &events);
        // Skipping a missing block leaves two statuses out, so the comparison with the expected
        // list still fails.
        if (f == nullptr) continue;
        out.values.insert(out.values.end(), f->y, f->y + 6 * f->total);
        out.statuses.insert(out.statuses.end(), f->status, f->status + 2);
        morvantic_fleet_free(f);
    }
    return out;
}

TEST(Threads, RunsWithEventsRunConcurrently) {
    const int threads = 16;
    std::vector<WithEvents> got(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&got, i] { got[i] = runs_with_events(); });
    for (std::thread &t : pool) t.join();
    const WithEvents serial = runs_with_events();
    // Each method's arc ends on its impact, alone and in a block; its orbit on the span.
    const std::vector<int> each = {MORVANTIC_TERMINATED, MORVANTIC_DONE, MORVANTIC_TERMINATED, MORVANTIC_DONE};
    std::vector<int> expected;
    for (std::size_t m = 0; m < morvantic_method_count(); ++m)
        expected.insert(expected.end(), each.begin(), each.end());
    EXPECT_EQ(serial.statuses, expected);
    for (int i = 0; i < threads; ++i) {
        EXPECT_EQ(got[i].statuses, serial.statuses) << i;
        EXPECT_TRUE(morvantic_test::same_values(got[i].values, serial.values)) << i;
    }
}

// One run record, one block record and one set of events shared by every thread, as the calls
// of one morvantic.Propagator share them: each thread's blocks of one run, blocks of all three
// (in lanes where the method goes in lanes) and its calls into a record of its own give the bits of
// the same blocks and calls one after another.
TEST(Threads, BlocksShareTheirRecords) {
    // Kept as one contiguous array because the block of three is passed as a pointer to the first
    // row. The three are an arc that hits the ground, an elongated orbit and a nearly circular
    // one.
    const double starts[3][6] = {{6678137.0, 0.0, 0.0, 0.0, 5200.0, 3000.0},
                                 {7000e3, 0.0, 0.0, 0.0, 5078.0, 6052.0},
                                 {6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0}};
    const MorvanticEventFunction impact[] = {{MORVANTIC_EVENT_HEIGHT, -1, 1, 0, 0.0, -1}};
    const MorvanticEvents events = {impact, 1, {0.0, 0.0, 1.0}};
    for (std::size_t m = 0; m < morvantic_method_count(); ++m) {
        const double h0 = morvantic_method_family(m) == TAYLOR ? 600.0 : 30.0;
        const morvantic_test::Arguments a = morvantic_test::arguments(m, 7200.0, h0);
        const MorvanticRunOptions options =
            run_options(m, 1000.0, 7200.0, a.driver_end, a.h0, 1e-9, a.expected, MORVANTIC_SAMPLES, 300.0, nullptr);
        const MorvanticBlockOptions block{4, 64, 40, 1 << 20, 1 << 20, 0.0, 7200.0 / SECONDS_PER_DAY, 1, 0};
        const auto blocks = [&] {
            std::vector<double> out;
            // One record per caller of the lambda, reused for every call inside it and released
            // once on each way out. The options, block and events captured by reference are what
            // the threads share.
            MorvanticCall call{};
            for (int round = 0; round < 4; ++round)
                for (std::size_t k = 0; k <= 3; ++k) {
                    // Passes 0 to 2 run one state each; pass 3 runs all three together from the
                    // first row. Only the single ones have a counterpart in morvantic_call_run.
                    const std::size_t count = k < 3 ? 1 : 3;
                    const double *y0 = starts[k < 3 ? k : 0];
                    MorvanticFleet *f = morvantic_fleet_run(&options, &block, count, y0, nullptr, &events);
                    // A failure returns an empty vector. The assertion on the serial result rules
                    // out that every caller failed alike and the comparisons passed on nothing.
                    if (f == nullptr || (count == 1 && morvantic_call_run(&call, &options, &block, y0, &events) != 0)) {
                        morvantic_fleet_free(f);
                        morvantic_call_release(&call);
                        return std::vector<double>{};
                    }
                    out.insert(out.end(), f->y, f->y + 6 * f->total);
                    out.insert(out.end(), f->jd, f->jd + f->total);
                    out.insert(out.end(), f->status, f->status + count);
                    if (count == 1) {
                        // Points from a call come in rows of eight doubles, against six per state
                        // in the block above, so the two are appended separately rather than
                        // compared with each other.
                        out.insert(out.end(), call.points, call.points + 8 * call.total);
                        out.push_back(call.status);
                    }
                    morvantic_fleet_free(f);
                }
            morvantic_call_release(&call);
            return out;
        };
        const std::vector<double> serial = blocks();
        ASSERT_FALSE(serial.empty()) << morvantic_method_name(m);
        std::vector<std::vector<double>> got(8);
        std::vector<std::thread> pool;
        for (int i = 0; i < 8; ++i) pool.emplace_back([&got, &blocks, i] { got[i] = blocks(); });
        for (std::thread &t : pool) t.join();
        for (int i = 0; i < 8; ++i)
            EXPECT_TRUE(morvantic_test::same_values(got[i], serial)) << morvantic_method_name(m);
    }
}

// The bodies' terms over arrays: shared read-only inputs, each thread its own outputs.
std::vector<double> body_terms(const std::vector<double> &x, const std::vector<double> &s) {
    const std::size_t n = x.size() / 3;
    // Ten doubles per point: three accelerations of three components, at offsets 0, 3n and 6n,
    // then one illuminated fraction each from 9n.
    std::vector<double> out(10 * n);
    morvantic_third_body_accelerations(n, x.data(), s.data(), 1.32712440041279419e20, out.data());
    morvantic_solar_pressure_accelerations(n, x.data(), s.data(), 1.3, 0.01, MORVANTIC_SHADOW_CONICAL,
                                           out.data() + 3 * n);
    morvantic_solar_pressure_accelerations(n, x.data(), s.data(), 1.3, 0.01, MORVANTIC_SHADOW_CYLINDRICAL,
                                           out.data() + 6 * n);
    morvantic_illuminated_fractions(n, x.data(), s.data(), MORVANTIC_SHADOW_CONICAL, out.data() + 9 * n);
    return out;
}

TEST(Threads, BodyTermsRunConcurrently) {
    std::vector<double> x, s;
    for (int i = 0; i < 2000; ++i) {  // a GEO ring through the Earth's shadow
        const double angle = 6.283185307179586 * i / 2000.0;
        // The Sun lies almost along +x, so the points around i = 1000, at an angle of pi, are the
        // ones behind the Earth. The rest of the ring is in sunlight, and both branches of the
        // shadow get used.
        const double point[3] = {42164e3 * std::cos(angle), 42164e3 * std::sin(angle), 1e5};
        x.insert(x.end(), point, point + 3);
        const double sun[3] = {1.4959787e11, 1e9, 3e8};
        s.insert(s.end(), sun, sun + 3);
    }
    const int threads = 16;
    std::vector<std::vector<double>> got(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&, i] { got[i] = body_terms(x, s); });
    for (std::thread &t : pool) t.join();
    const std::vector<double> serial = body_terms(x, s);
    for (int i = 0; i < threads; ++i) EXPECT_TRUE(morvantic_test::same_values(got[i], serial)) << i;
}

}  // namespace

// Files of a fleet are formatted on many threads at once: the same rows on each.
TEST(Threads, CsvRowsAreFormattedConcurrently) {
    const std::size_t n = 500;
    std::vector<double> t(n), jd(n), y(6 * n);
    std::vector<std::int32_t> fields(7 * n);
    for (std::size_t i = 0; i < n; ++i) {
        t[i] = 60.0 * static_cast<double>(i);
        jd[i] = 2460370.5 + t[i] / 86400.0;
        // Dividing by 1 + i gives texts of many lengths, from 1000000.0 to long fractions, so the
        // rows differ in size.
        for (int k = 0; k < 6; ++k)
            y[6 * i + k] = (1.0 + static_cast<double>(k)) * 1e6 / (1.0 + static_cast<double>(i));
        // The clock fields are just varied within their ranges and don't follow jd: row 100 reads
        // 04:40 with 100 nanoseconds.
        const std::int32_t row[7] = {2024,
                                     3,
                                     1,
                                     static_cast<std::int32_t>(i % 24),
                                     static_cast<std::int32_t>(i % 60),
                                     0,
                                     static_cast<std::int32_t>(i)};
        std::copy(row, row + 7, fields.begin() + static_cast<std::ptrdiff_t>(7 * i));
    }
    // The buffer starts at the worst case for n rows and is cut to the length written. A refusal
    // returns 0 and so an empty vector, which the assertion below catches.
    auto rows = [&] {
        std::vector<char> out(n * MORVANTIC_CSV_ROW_BYTES);
        out.resize(morvantic_csv_rows(n, t.data(), jd.data(), fields.data(), y.data(), out.data(), out.size()));
        return out;
    };
    const std::vector<char> serial = rows();
    ASSERT_FALSE(serial.empty());
    std::vector<std::vector<char>> got(16);
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < got.size(); ++i) pool.emplace_back([&got, &rows, i] { got[i] = rows(); });
    for (std::thread &thread : pool) thread.join();
    for (const std::vector<char> &each : got) EXPECT_EQ(each, serial);
}

// A gravity field is read-only once built: threads evaluating one field at once get the bits
// of a serial evaluation.
TEST(Threads, OneGravityFieldEvaluatedByManyThreads) {
    const int degree = 70;
    // A triangle of coefficients, one for each order up to the degree: 71 * 72 / 2 = 2556 for
    // degree 70.
    const std::size_t size = std::size_t(degree + 1) * (degree + 2) / 2;
    std::vector<double> c(size), s(size);
    for (std::size_t i = 0; i < size; ++i) {
        c[i] = 1e-6 * std::sin(double(i));
        s[i] = 1e-6 * std::cos(double(i));
    }
    // Overwrites the sin(0) = 0 of the loop with the full central term; the others stay at 1e-6 or
    // less.
    c[0] = 1.0;
    MorvanticGravityField *field =
        morvantic_gravity_field_open(degree, c.data(), s.data(), degree, degree, 1, 3.986004415e14, 6378136.3, 1);
    ASSERT_NE(field, nullptr);
    std::vector<double> positions(3 * 200);
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = 7e6 * std::sin(1.7 * double(i) + 0.3);
    std::vector<double> serial(positions.size());
    ASSERT_EQ(morvantic_gravity_accelerations(field, 200, positions.data(), serial.data()), 1);
    std::vector<std::vector<double>> results(16, std::vector<double>(positions.size()));
    std::vector<std::thread> pool;
    // `out` refers to an element of results, so the lambda's reference still names that element
    // after the loop has moved on.
    for (auto &out : results)
        pool.emplace_back([&] { morvantic_gravity_accelerations(field, 200, positions.data(), out.data()); });
    for (std::thread &t : pool) t.join();
    for (const auto &out : results) EXPECT_TRUE(morvantic_test::same_values(out, serial));
    morvantic_gravity_field_close(field);
}

namespace {

// Every method's samples under one shared model (point mass and J2 to J6 about a moving axis).
std::vector<double> runs_under(const MorvanticModel *model, bool backward = false) {
    double y0[6] = {7000e3, 0.0, 0.0, 0.0, 4687.2, 5913.8};
    std::vector<double> out;
    for (std::size_t i = 0; i < morvantic_method_count(); ++i) {
        const bool rk = morvantic_method_family(i) != SYMPLECTIC;
        const double end = rk ? 3600.0 / SECONDS_PER_DAY : 3630.0 / SECONDS_PER_DAY;
        MorvanticRunOptions options =
            run_options(i, 1000.0, 3600.0, end, 60.0, 1e-6, rk ? 0 : 61, MORVANTIC_SAMPLES, 450.0, model);
        // Has to agree with the way the model was opened: the test passes true only with the
        // reversed model.
        options.backward = backward;
        MorvanticRun *run = morvantic_run_open(&options, y0);
        const morvantic_test::Output o = morvantic_test::drain(run, 4, 50);
        morvantic_run_close(run);
        out.insert(out.end(), o.y.begin(), o.y.end());
        // The status follows each method's samples, so runs that ended differently can't compare
        // equal.
        out.push_back(o.status);
    }
    return out;
}

}  // namespace

// A model is read-only once opened: runs of every method on 16 threads sharing one (and its
// reading in reversed time, backward) give the bits of the same runs one after another.
TEST(Threads, RunsShareOneForceModel) {
    std::vector<double> nodes;
    for (int k = 0; k < 4; ++k) {
        const double angle = 1e-6 * k;
        const double node[6] = {std::sin(angle), 0.0, std::cos(angle), 1e-9, 0.0, 0.0};
        nodes.insert(nodes.end(), node, node + 6);
    }
    // The span is symmetric about zero, so an hour's run finds the axis whether time goes forward
    // or backward.
    const MorvanticTrack track{4, -3600.0, 3600.0, nodes.data()};
    const double j[5] = {1.08263e-3, -2.53e-6, -1.62e-6, -2.27e-7, 5.41e-7};
    std::vector<MorvanticForceTerm> terms = {{MORVANTIC_TERM_point_mass, -1, {0, 0, 0, 0}, nullptr, -1}};
    // Adding n to the J2 term relies on the terms for J2 to J6 having consecutive numbers. The 0
    // after it points these terms at the only track, where the point mass has -1.
    for (int n = 0; n < 5; ++n) terms.push_back({MORVANTIC_TERM_j2 + n, 0, {j[n], 0, 0, 0}, nullptr, -1});
    MorvanticModel *model = morvantic_model_open(terms.data(), terms.size(), &track, 1);
    MorvanticModel *reversed = morvantic_model_open_reversed(terms.data(), terms.size(), &track, 1);
    ASSERT_NE(model, nullptr);
    ASSERT_NE(reversed, nullptr);
    const std::vector<double> serial = runs_under(model), serial_back = runs_under(reversed, true);
    std::vector<std::vector<double>> got(16);
    std::vector<std::thread> pool;
    // Even threads run forward and odd ones backward, so both models are in use at the same time.
    for (int i = 0; i < 16; ++i)
        pool.emplace_back(
            [&got, model, reversed, i] { got[i] = i % 2 == 0 ? runs_under(model) : runs_under(reversed, true); });
    for (std::thread &t : pool) t.join();
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(morvantic_test::same_values(got[i], i % 2 == 0 ? serial : serial_back)) << i;
    // Guards against a reversal that has no effect: if both directions gave the same values, the
    // comparisons above would prove nothing about the backward runs.
    EXPECT_FALSE(morvantic_test::same_values(serial, serial_back));
    morvantic_model_close(model);
    morvantic_model_close(reversed);
}

// The atmosphere models on many threads at once, NRLMSISE-00's tables of phases made on first
// use among them: every thread gets the bits of one thread alone.
TEST(Threads, DensitiesRunConcurrently) {
    constexpr std::size_t points = 64;
    std::vector<double> x(3 * points), sun(3 * points), times(2 * points), weather(10 * points);
    for (std::size_t i = 0; i < points; ++i) {
        // Radii rise from 6400 km to 7345 km in steps of 15 km while both angles turn, so the
        // points differ in height, latitude and longitude at once.
        const double r = 6.4e6 + 15e3 * i, a = 0.37 * i, b = 0.11 * i - 1.0;
        x[3 * i] = r * std::cos(b) * std::cos(a);
        x[3 * i + 1] = r * std::cos(b) * std::sin(a);
        x[3 * i + 2] = r * std::sin(b);
        sun[3 * i] = 1.4e11;
        sun[3 * i + 1] = 5e10 - 1e9 * i;
        sun[3 * i + 2] = 2e10;
        // Integer arithmetic scatters the day over 1 to 365: i = 10 gives 370 % 365 + 1 = 6. The
        // seconds on the next line end at 1350 * 63 = 85050, still inside one day.
        times[2 * i] = 1.0 + (i * 37) % 365;
        times[2 * i + 1] = 1350.0 * i;
        for (int k = 0; k < 10; ++k) weather[10 * i + k] = k < 2 ? 70.0 + 2.5 * i : 4.0 + i;
    }
    std::vector<std::vector<double>> serial(morvantic_atmosphere_count(), std::vector<double>(points));
    // Copies the shape of `serial`, so every thread has its own output array for each model and
    // nothing is allocated while they run.
    std::vector<std::vector<std::vector<double>>> results(16, serial);
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference.
    for (std::size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            for (std::size_t m = 0; m < morvantic_atmosphere_count(); ++m)
                morvantic_density(m, points, x.data(), sun.data(), times.data(), weather.data(), 4.0, int(t % 2),
                                  results[t][m].data());
        });
    for (auto &thread : threads) thread.join();
    for (std::size_t t = 0; t < results.size(); ++t)
        for (std::size_t m = 0; m < morvantic_atmosphere_count(); ++m) {
            // The serial values are computed only now, so that this test's first use of the tables
            // falls to the threads. They are recomputed for each t because the flag follows its
            // parity.
            morvantic_density(m, points, x.data(), sun.data(), times.data(), weather.data(), 4.0, int(t % 2),
                              serial[m].data());
            EXPECT_TRUE(morvantic_test::same_values(results[t][m], serial[m])) << t << " " << m;
        }
}
