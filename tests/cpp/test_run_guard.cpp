// Steps a run refuses (engine/run_guard.h): a fixed step through the Earth's centre and an
// adaptive step below the time's resolution end the run on the point before them, with their
// own status, in every output mode; ordinary orbits at coarse steps never meet either, and the
// driver's own points stay those of propagate_orbit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "morvantic/engine.h"
#include "run_guard.h"
#include "support.h"

namespace {

using morvantic_test::drain;
using morvantic_test::open_run;

// At rest 7000 km from the centre: a straight fall through it after about 1030 s.
const double kFall[6] = {7e6, 0.0, 0.0, 0.0, 0.0, 0.0};
const double kLeo[6] = {6778137.0, 0.0, 0.0, 0.0, 4763.3, 6009.8};

bool adaptive(std::size_t method) {
    return morvantic_method_family(method) == TAYLOR ||
           (morvantic_method_family(method) == RK && morvantic_method_record(method)->rk.is_adaptive);
}

TEST(RunGuard, AFallThroughTheCentreEndsEveryRungeKuttaAndSymplecticRunBeforeIt) {
    for (std::size_t m = 0; m < morvantic_method_count(); ++m) {
        if (morvantic_method_family(m) == TAYLOR) continue;  // its own rule ends it: no progress
        const std::string name = morvantic_method_name(m);
        const double h0 = morvantic_method_family(m) == SYMPLECTIC ? 5.0 : 10.0;
        for (int mode : {MORVANTIC_POINTS, MORVANTIC_SAMPLES, MORVANTIC_FINAL}) {
            MorvanticRun *run = open_run(m, kFall, 8640.0, h0, 1e-9, mode, 60.0);
            ASSERT_NE(run, nullptr) << name;
            const morvantic_test::Output out = drain(run, 5, 11);
            EXPECT_EQ(out.status, adaptive(m) ? MORVANTIC_UNRESOLVED_STEP : MORVANTIC_SINGULAR) << name << mode;
            double last[8];
            ASSERT_EQ(morvantic_run_last(run, 0, last, last + 1, last + 2), 1);
            EXPECT_GT(last[0], 900.0) << name;
            EXPECT_LT(last[0], 1031.0) << name;
            for (int k = 2; k < 8; ++k) EXPECT_TRUE(std::isfinite(last[k])) << name;
            // A fixed step's last point keeps the start's energy within its scale.
            if (!adaptive(m)) {
                EXPECT_LE(std::fabs(morvantic::kepler_energy(last + 2) - morvantic::kepler_energy(kFall)),
                          morvantic::energy_scale(kFall))
                    << name;
            }
            morvantic_run_close(run);
        }
    }
}

TEST(RunGuard, CoarseFixedStepsOnAnOrbitAreNotSingular) {
    for (std::size_t m = 0; m < morvantic_method_count(); ++m) {
        if (adaptive(m)) continue;
        MorvanticRun *run = open_run(m, kLeo, 86400.0, 300.0, 1e-9, MORVANTIC_FINAL);
        ASSERT_NE(run, nullptr);
        EXPECT_EQ(drain(run, 4, 1000).status, MORVANTIC_DONE) << morvantic_method_name(m);
        morvantic_run_close(run);
    }
}

TEST(RunGuard, TheRulesAtTheirEdges) {
    double after[6] = {kLeo[0], kLeo[1], kLeo[2], kLeo[3], kLeo[4], kLeo[5]};
    morvantic::EnergyGuard guard;
    guard.begin(kLeo);
    EXPECT_FALSE(guard.refuses(after));
    for (int k = 3; k < 6; ++k) after[k] *= 3.0;  // nine times the kinetic energy: more than the scale
    EXPECT_TRUE(guard.refuses(after));
    // Steps each within the scale of the one before, which together leave the start's far behind.
    morvantic::EnergyGuard drifting;
    drifting.begin(kLeo);
    double y[6] = {kLeo[0], kLeo[1], kLeo[2], kLeo[3], kLeo[4], kLeo[5]};
    bool refused = false;
    for (int step = 0; step < 20 && !refused; ++step) {
        for (int k = 3; k < 6; ++k) y[k] *= 1.15;
        refused = drifting.refuses(y);
    }
    EXPECT_TRUE(refused);
    after[4] = NAN;  // a non-finite state is reported as such, not as a refused step
    EXPECT_FALSE(guard.refuses(after));
    const double ulp = std::nextafter(1000.0, INFINITY) - 1000.0;
    EXPECT_TRUE(morvantic::unresolved_step(63.0 * ulp, 63.0 * ulp, 1000.0));
    EXPECT_FALSE(morvantic::unresolved_step(65.0 * ulp, 65.0 * ulp, 1000.0));
    EXPECT_FALSE(morvantic::unresolved_step(63.0 * ulp, 62.0 * ulp, 1000.0));  // growing: a small first step
    EXPECT_FALSE(morvantic::unresolved_step(1e-12, 1e-12, 0.5));               // of 1 s near the start: 1.4e-14
    EXPECT_TRUE(morvantic::unresolved_step(1e-14, 1e-14, 0.5));
}

TEST(RunGuard, ATinyFirstStepGrowsWithoutARefusal) {
    for (std::size_t m = 0; m < morvantic_method_count(); ++m) {
        if (!adaptive(m) || morvantic_method_family(m) == TAYLOR) continue;
        MorvanticRun *run = open_run(m, kLeo, 600.0, 1e-13, 1e-9, MORVANTIC_FINAL);
        ASSERT_NE(run, nullptr);
        EXPECT_EQ(drain(run, 4, 1000).status, MORVANTIC_DONE) << morvantic_method_name(m);
        morvantic_run_close(run);
    }
}

}  // namespace
