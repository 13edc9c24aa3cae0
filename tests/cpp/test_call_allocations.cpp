// A call into the engine once its thread has made one alike allocates nothing (the run's record,
// stepper, scratch and events, its model's series, and the block's points are the thread's kept
// ones), so that a propagation of a step or two costs its steps rather than the allocator's work.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "morvantic/engine.h"
#include "run_options.h"
#include "support.h"

namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

#ifndef MORVANTIC_UNDER_SANITIZER
// Every allocation of this process goes through these (operator new through malloc), counted on
// the thread that asks while it counts. The sanitizers keep their own.
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);
void *malloc(std::size_t size) {
    allocations += counting;
    return __libc_malloc(size);
}
void *calloc(std::size_t count, std::size_t size) {
    allocations += counting;
    return __libc_calloc(count, size);
}
void *realloc(void *memory, std::size_t size) {
    allocations += counting;
    return __libc_realloc(memory, size);
}
void free(void *memory) { __libc_free(memory); }
}
#endif

namespace {

TEST(CallAllocations, ACallLikeTheLastAllocatesNothing) {
#ifdef MORVANTIC_UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizers replace the allocator";
#endif
    const double leo[6] = {6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0};
    const MorvanticEventFunction impact[] = {{MORVANTIC_EVENT_HEIGHT, -1, 1, 0, 0.0, -1}};
    const MorvanticEvents with_impact = {impact, 1, {0.0, 0.0, 1.0}};
    struct Case {
        double span;
        int mode;
        const MorvanticEvents *events;
    } cases[] = {
        {1e-9 * SECONDS_PER_DAY, MORVANTIC_POINTS, &with_impact},  // a call's fixed cost
        {1e-9 * SECONDS_PER_DAY, MORVANTIC_FINAL, nullptr},
        {5400.0, MORVANTIC_POINTS, &with_impact},  // an orbit: steps and points, events checked
        {5400.0, MORVANTIC_SAMPLES, &with_impact},
    };
    // The default model at an epoch: the point mass and J2 about a pole that a track gives (here
    // still), whose Taylor series are written by hand.
    std::vector<double> nodes;
    for (int k = 0; k < 80; ++k) nodes.insert(nodes.end(), {0.0, 0.0, 1.0, 0.0, 0.0, 0.0});
    const MorvanticTrack pole{80, -100.0, 100.0, nodes.data()};
    const MorvanticForceTerm terms[2] = {{MORVANTIC_TERM_point_mass, -1, {0, 0, 0, 0}, nullptr, -1},
                                         {MORVANTIC_TERM_j2, 0, {EARTH_J2, 0, 0, 0}, nullptr, -1}};
    MorvanticModel *at_epoch = morvantic_model_open(terms, 2, &pole, 1);
    ASSERT_NE(at_epoch, nullptr);
    const MorvanticModel *models[2] = {nullptr, at_epoch};
    for (const MorvanticModel *model : models)
        for (std::size_t m = 0; m < morvantic_method_count(); ++m) {
            const bool taylor = morvantic_method_family(m) == TAYLOR;
            for (const Case &c : cases) {
                const double h0 = taylor ? 600.0 : 30.0;
                const morvantic_test::Arguments a = morvantic_test::arguments(m, c.span, h0);
                const MorvanticRunOptions options =
                    run_options(m, 1000.0, c.span, a.driver_end, a.h0, 1e-9, a.expected, c.mode, 60.0, model);
                const MorvanticBlockOptions block{256, 1 << 16, 256, 1 << 20, 1 << 20, 0.0, c.span / SECONDS_PER_DAY,
                                                  1,   0};
                MorvanticCall call{};
                for (int warm = 0; warm < 2; ++warm)
                    ASSERT_EQ(morvantic_call_run(&call, &options, &block, leo, c.events), 0);
                allocations = 0;
                counting = true;
                const int returned = morvantic_call_run(&call, &options, &block, leo, c.events);
                counting = false;
                ASSERT_EQ(returned, 0);
                EXPECT_EQ(call.status, MORVANTIC_DONE) << morvantic_method_name(m);
                EXPECT_EQ(allocations, 0u) << morvantic_method_name(m) << " span " << c.span << " mode " << c.mode
                                           << (model != nullptr ? " at an epoch" : "");
                morvantic_call_release(&call);
            }
        }
    morvantic_model_close(at_epoch);
}

}  // namespace
