// The empirical order of every method: the global error of a LEO orbit over about one
// revolution at three fixed step sizes, against a far more accurate Feagin run, must shrink
// like h^order. A mistyped coefficient that passes the structural checks shows up here as a
// lower order. The adaptive pairs also get their step control checked on the same orbit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <list>
#include <vector>

#include "force_model.h"
#include "morvantic/propagate.h"
#include "morvantic/rk.h"
#include "morvantic/symplectic.h"
#include "support.h"

namespace {

constexpr double kSpan = 5760.0;  // seconds: about one revolution, a multiple of every step below

// A near-circular LEO orbit at 7000 km inclined 51.6 degrees, so that J2 acts in all three axes.
const double kOrbit[6] = {7000e3, 0.0, 0.0, 0.0, 7546.0 * 0.6211477802783103, 7546.0 * 0.7836934855622651};
// The same from a 5 % faster start: eccentricity about 0.1, so an adaptive step must vary.
const double kEccentricOrbit[6] = {7000e3, 0.0, 0.0, 0.0, 7923.3 * 0.6211477802783103, 7923.3 * 0.7836934855622651};

double zero_error(double, double (*)[6]) { return 0.0; }

// An RKSolver that runs a pair's tableau with fixed steps.
RKSolver fixed_step(RKSolver pair) {
    pair.is_adaptive = false;
    pair.err_corr = zero_error;
    return pair;
}

// The same with the pair's embedded weights in place of b.
RKSolver embedded(RKSolver pair, std::vector<double> weights) {
    struct Method {
        std::vector<double> b;
        ButcherTableau tableau;
    };
    static std::list<Method> methods;  // keeps every tableau made here alive, at a fixed address
    methods.push_back({std::move(weights), *pair.weights});
    methods.back().tableau.b = methods.back().b.data();
    pair.weights = &methods.back().tableau;
    return fixed_step(pair);
}

RKSolver fehlberg_order4() { return embedded(rk45(), {25.0 / 216, 0.0, 1408.0 / 2565, 2197.0 / 4104, -1.0 / 5, 0.0}); }

// Feagin's order-10 weights differ from b at stages 1 and 23 by -49/640 and +49/640.
RKSolver feagin_order10() {
    const double *b = rk1012().weights->b;
    std::vector<double> b10(b, b + 25);
    b10[1] = b10[1] - 49.0 / 640;
    b10[23] = b10[23] + 49.0 / 640;
    return embedded(rk1012(), b10);
}

Problem orbit_problem(double seconds, const double *orbit = kOrbit) {
    return initialize_problem(0.0, seconds / SECONDS_PER_DAY, const_cast<double *>(orbit),
                              initialize_spacecraft(1000.0));
}

struct Position {
    double x[3];
};

// The position at kSpan seconds. The Runge-Kutta driver ends on t1; the symplectic driver
// stores no point at t1 itself, so its span reaches one second beyond.
Position final_position(SolverType type, Solver solver, double h, const double *orbit = kOrbit) {
    const bool symplectic = type == SYMPLECTIC;
    SolverSolution *s = propagate_orbit(orbit_problem(symplectic ? kSpan + 1.0 : kSpan, orbit), solver, type, h, 1.0);
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return {};
    const std::size_t last = symplectic ? s->n - 1 : s->n;
    EXPECT_NEAR(s->t[last], kSpan, 1e-9);
    Position p = {{s->y[last][0], s->y[last][1], s->y[last][2]}};
    free_solver_solution(s);
    return p;
}

Solver rk(RKSolver s) { return morvantic_test::as_solver(s); }
Solver symplectic(SymplecticSolver s) { return morvantic_test::as_solver(s); }

const Position &reference() {
    static const Position p = final_position(RK, rk(fixed_step(rk1012())), 60.0);
    return p;
}

double distance(const Position &a, const Position &b) {
    const double dx = a.x[0] - b.x[0], dy = a.x[1] - b.x[1], dz = a.x[2] - b.x[2];
    return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

struct OrderCase {
    const char *name;
    SolverType type;
    Solver solver;
    double steps[3];  // seconds, decreasing
    double order;
    double slack;  // allowed distance of each measured slope from the order
};

std::vector<OrderCase> order_cases() {
    return {
        {"rk4", RK, rk(rk4()), {60, 30, 15}, 4, 0.3},
        {"Fehlberg 5", RK, rk(fixed_step(rk45())), {60, 30, 15}, 5, 0.3},
        {"Fehlberg 4 (embedded)", RK, rk(fehlberg_order4()), {15, 10, 7.5}, 4, 0.3},
        {"Feagin 12", RK, rk(fixed_step(rk1012())), {360, 288, 240}, 12, 0.6},
        {"Feagin 10 (embedded)", RK, rk(feagin_order10()), {360, 288, 240}, 10, 0.6},
        {"verlet", SYMPLECTIC, symplectic(verlet()), {60, 30, 15}, 2, 0.1},
        {"yoshida4", SYMPLECTIC, symplectic(yoshida4()), {60, 30, 15}, 4, 0.2},
        {"yoshida8", SYMPLECTIC, symplectic(yoshida8()), {90, 60, 45}, 8, 0.3},
    };
}

TEST(Convergence, EachMethodShowsItsOrderOnAnOrbit) {
    // How far the reference itself is from converged: Feagin at 60 s against 45 s.
    const double uncertainty = distance(final_position(RK, rk(fixed_step(rk1012())), 45.0), reference());
    std::printf("reference: Feagin at 60 s and at 45 s differ by %.2g m\n", uncertainty);
    for (const OrderCase &c : order_cases()) {
        double error[3];
        for (int k = 0; k < 3; ++k) error[k] = distance(final_position(c.type, c.solver, c.steps[k]), reference());
        std::printf("%-22s errors %.3g, %.3g, %.3g m at %g, %g, %g s: orders", c.name, error[0], error[1], error[2],
                    c.steps[0], c.steps[1], c.steps[2]);
        for (int k = 0; k < 2; ++k) {
            const double slope = std::log(error[k] / error[k + 1]) / std::log(c.steps[k] / c.steps[k + 1]);
            std::printf(" %.2f", slope);
            EXPECT_NEAR(slope, c.order, c.slack) << c.name << " between " << c.steps[k] << " and " << c.steps[k + 1];
        }
        std::printf("\n");
        EXPECT_GT(error[2], 100 * uncertainty) << c.name << ": the reference must be far more accurate";
    }
}

// The adaptive pairs through propagate_orbit: a tolerance 100 times tighter gives a smaller
// error with more, varying steps, and the last point lands on t1.
TEST(Convergence, AdaptivePairsFollowTheTolerance) {
    const Position reference = final_position(RK, rk(fixed_step(rk1012())), 60.0, kEccentricOrbit);
    struct Case {
        const char *name;
        RKSolver solver;
        double loose, tight;
    };
    const Case cases[] = {{"rk45", rk45(), 1e-4, 1e-6}, {"rk1012", rk1012(), 1e-4, 1e-6}};
    for (const Case &c : cases) {
        double error[2];
        std::size_t steps[2];
        for (int k = 0; k < 2; ++k) {
            const Problem problem = orbit_problem(kSpan, kEccentricOrbit);
            SolverSolution *s = propagate_orbit(problem, rk(c.solver), RK, 60.0, k == 0 ? c.loose : c.tight);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->jd[s->n], problem.t1) << c.name;
            double smallest = INFINITY, largest = 0.0;
            for (std::size_t i = 2; i < s->n; ++i) {  // between the first step and the shortened last one
                smallest = std::fmin(smallest, s->t[i] - s->t[i - 1]);
                largest = std::fmax(largest, s->t[i] - s->t[i - 1]);
            }
            EXPECT_GT(largest, 1.2 * smallest) << c.name << ": the step adapts along the orbit";
            error[k] = distance({{s->y[s->n][0], s->y[s->n][1], s->y[s->n][2]}}, reference);
            steps[k] = s->n;
            free_solver_solution(s);
        }
        std::printf("%-7s tol %g: %zu steps, error %.3g m; tol %g: %zu steps, error %.3g m\n", c.name, c.loose,
                    steps[0], error[0], c.tight, steps[1], error[1]);
        EXPECT_LT(error[1], error[0] / 10) << c.name;
        EXPECT_GT(steps[1], steps[0]) << c.name;
    }
}

}  // namespace
