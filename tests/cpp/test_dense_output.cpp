// Dense output between a step's end points: the trajectory's derivatives against finite
// differences of the force model, the Hermite polynomial's exactness and order, and samples of
// adaptive Feagin runs on eccentric orbits against long-double references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "dense_output.h"
#include "force_model.h"
#include "morvantic/dynamics.h"
#include "morvantic/rk.h"
#include "support.h"

namespace {

using morvantic::HermiteDegree;
using morvantic::HermiteSegment;
using morvantic::trajectory_derivatives;
using Real = long double;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180;
const HermiteDegree kDegrees[] = {HermiteDegree::quintic, HermiteDegree::septic, HermiteDegree::nonic};

double norm3(const double *a, const double *b) {
    const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return std::sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]);
}
double norm3(const double *a) {
    const double zero[3] = {0, 0, 0};
    return norm3(a, zero);
}

struct Elements {
    double a, e, inclination, node, perigee_argument, mean_anomaly;
};

void state_from_elements(const Elements &el, double y[6]) {
    double E = el.e < 0.8 ? el.mean_anomaly : kPi;
    for (int i = 0; i < 60; ++i) E -= (E - el.e * std::sin(E) - el.mean_anomaly) / (1 - el.e * std::cos(E));
    const double b = el.a * std::sqrt(1 - el.e * el.e);
    const double rate = std::sqrt(EARTH_MU / (el.a * el.a * el.a)) / (1 - el.e * std::cos(E));
    const double p[2] = {el.a * (std::cos(E) - el.e), b * std::sin(E)};
    const double v[2] = {-el.a * std::sin(E) * rate, b * std::cos(E) * rate};
    const double cn = std::cos(el.node), sn = std::sin(el.node), cw = std::cos(el.perigee_argument),
                 sw = std::sin(el.perigee_argument), ci = std::cos(el.inclination), si = std::sin(el.inclination);
    const double P[3] = {cn * cw - sn * sw * ci, sn * cw + cn * sw * ci, sw * si};
    const double Q[3] = {-cn * sw - sn * cw * ci, -sn * sw + cn * cw * ci, cw * si};
    for (int k = 0; k < 3; ++k) {
        y[k] = p[0] * P[k] + p[1] * Q[k];
        y[3 + k] = v[0] * P[k] + v[1] * Q[k];
    }
}

void acceleration(const double *x, double *a) {
    const double y[6] = {x[0], x[1], x[2], 0, 0, 0};
    double dydt[6];
    morvantic::orbit_derivative(y, dydt, 1000.0);
    for (int k = 0; k < 3; ++k) a[k] = dydt[3 + k];
}

// The force model in its textbook form, in long double, for the references.
void field(const Real *y, Real *dydt) {
    const Real r2 = y[0] * y[0] + y[1] * y[1] + y[2] * y[2], r = std::sqrt(r2);
    const Real k = -Real(EARTH_MU) / (r2 * r);
    const Real g = Real(1.5) * Real(morvantic::kJ2Product) / (r2 * r2 * r);
    const Real s = 5 * y[2] * y[2] / r2;
    for (int i = 0; i < 3; ++i) dydt[i] = y[3 + i];
    dydt[3] = k * y[0] + y[0] * (s - 1) * g;
    dydt[4] = k * y[1] + y[1] * (s - 1) * g;
    dydt[5] = k * y[2] + y[2] * (s - 3) * g;
}

// Feagin 12(10) with the library's coefficients, stages and sums in long double; accepts a
// step whose embedded estimate is below tol.
struct FeaginReference {
    Real tol;
    bool step(Real *y, Real h, Real *next) const {
        const RKSolver feagin = rk1012();
        Real K[25][6], trial[6];
        for (std::size_t i = 0; i < feagin.num_stages; ++i) {
            Real z[6];
            for (int k = 0; k < 6; ++k) {
                Real sum = 0;
                for (std::size_t j = 0; j < i; ++j) sum += Real(feagin.weights->A[i][j]) * K[j][k];
                z[k] = y[k] + h * sum;
            }
            field(z, K[i]);
        }
        for (int k = 0; k < 6; ++k) {
            Real sum = 0;
            for (std::size_t i = 0; i < feagin.num_stages; ++i) sum += Real(feagin.weights->b[i]) * K[i][k];
            trial[k] = y[k] + h * sum;
        }
        Real error = 0;
        for (int k = 0; k < 3; ++k) error += std::pow((K[1][k] - K[23][k]) * h * 49 / 640, 2);
        error = std::sqrt(error);
        const Real factor = Real(0.9) * std::pow(tol / std::fmax(error, Real(1e-300)), Real(1) / 11);
        *next = h * std::fmin(Real(2), std::fmax(Real(0.2), factor));
        if (!(error < tol)) return false;
        std::copy(trial, trial + 6, y);
        return true;
    }
};

// Classical Runge–Kutta with a fixed step and compensated sums: nothing in common with the
// Feagin reference but the force model.
struct ClassicalReference {
    Real h;
    Real carry[6] = {};
    bool step(Real *y, Real step, Real *next) {
        Real k1[6], k2[6], k3[6], k4[6], z[6];
        field(y, k1);
        for (int k = 0; k < 6; ++k) z[k] = y[k] + step / 2 * k1[k];
        field(z, k2);
        for (int k = 0; k < 6; ++k) z[k] = y[k] + step / 2 * k2[k];
        field(z, k3);
        for (int k = 0; k < 6; ++k) z[k] = y[k] + step * k3[k];
        field(z, k4);
        for (int k = 0; k < 6; ++k) {
            const Real increment = step / 6 * ((k1[k] + k4[k]) + 2 * (k2[k] + k3[k])) - carry[k];
            const Real sum = y[k] + increment;
            carry[k] = (sum - y[k]) - increment;
            y[k] = sum;
        }
        *next = h;
        return true;
    }
};

struct State {
    double y[6];
};

// The states at the given increasing times (s) from y0 at 0. The elapsed time is kept as an
// exact sum of the steps: rounding it would shift a sample by up to 1e-10 s, 1e-6 m at perigee.
template <class Stepper>
std::vector<State> reference_states(Stepper stepper, const double y0[6], const std::vector<double> &times) {
    Real y[6], elapsed = 0, elapsed_low = 0, h = 10;
    std::copy(y0, y0 + 6, y);
    std::vector<State> states;
    for (double time : times) {
        for (Real left; (left = (Real(time) - elapsed) - elapsed_low) > 0;) {
            const Real step = std::fmin(h, left);
            Real next;
            const bool accepted = stepper.step(y, step, &next);
            if (accepted) {
                const Real sum = elapsed + step, part = sum - elapsed;
                elapsed_low += (elapsed - (sum - part)) + (step - part);
                elapsed = sum;
            }
            if (!accepted || step == h) h = next;  // a step cut short to land on a time says little
        }
        State s;
        std::copy(y, y + 6, s.y);
        states.push_back(s);
    }
    return states;
}

std::vector<State> feagin_reference(const double y0[6], const std::vector<double> &times) {
    return reference_states(FeaginReference{1e-13L}, y0, times);
}

double largest_difference(const std::vector<State> &a, const std::vector<State> &b, int offset) {
    double largest = 0;
    for (std::size_t i = 0; i < a.size(); ++i) largest = std::fmax(largest, norm3(a[i].y + offset, b[i].y + offset));
    return largest;
}

HermiteSegment segment(const double *y0, const double *y1, double h, HermiteDegree degree) {
    double start[5][3], end[5][3];
    trajectory_derivatives(y0, start);
    trajectory_derivatives(y1, end);
    return HermiteSegment(start, end, h, degree);
}

// Polar, equatorial, inclined LEO; eccentric perigee and apogee; a state with a -0 component.
const State kStates[] = {
    {{7000e3, 0, 0, 0, 7546.0 * 0.6211477802783103, 7546.0 * 0.7836934855622651}},
    {{0, 0, 6878e3, 7612.6, 0, 0}},
    {{4000e3, 5000e3, 0, -5300, 4300, 0}},
    {{-2100e3, 3900e3, 5100e3, -3000, -6100, 2900}},
    {{6878e3, 0, 0, 0, 7100, 7100}},
    {{-1.3e8, 4.1e7, 6.2e7, -120, -310, 95}},
    {{6778137.0, -0.0, 0, 0, 4786.0, -6036.0}},
};

TEST(TrajectoryDerivatives, AgreeWithFiniteDifferencesOfTheForceModel) {
    for (const State &state : kStates) {
        double D[5][3], a[3];
        trajectory_derivatives(state.y, D);
        acceleration(state.y, a);
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(morvantic_test::same_value(D[0][k], state.y[k]));
            EXPECT_TRUE(morvantic_test::same_value(D[1][k], state.y[3 + k]));
            EXPECT_NEAR(D[2][k], a[k], 4e-16 * norm3(a)) << k;
        }
        // a(x(t)) along x(t) = x + v t + a t^2 / 2 has the trajectory's first and second
        // derivatives at 0; fourth-order central differences over a thousandth of the shorter
        // of r / v and the orbit's own time scale.
        const double r = norm3(state.y);
        const double delta = 1e-3 * std::fmin(r / norm3(state.y + 3), std::sqrt(r * r * r / EARTH_MU));
        double along[5][3];
        for (int n = -2; n <= 2; ++n) {
            const double t = n * delta, x[3] = {state.y[0] + state.y[3] * t + a[0] * (0.5 * t * t),
                                                state.y[1] + state.y[4] * t + a[1] * (0.5 * t * t),
                                                state.y[2] + state.y[5] * t + a[2] * (0.5 * t * t)};
            acceleration(x, along[n + 2]);
        }
        double jerk[3], snap[3];
        for (int k = 0; k < 3; ++k) {
            jerk[k] = (8 * (along[3][k] - along[1][k]) - (along[4][k] - along[0][k])) / (12 * delta);
            snap[k] = (16 * (along[3][k] + along[1][k]) - (along[4][k] + along[0][k]) - 30 * along[2][k]) /
                      (12 * delta * delta);
        }
        EXPECT_LT(norm3(D[3], jerk), 2e-11 * norm3(D[3])) << state.y[0];
        EXPECT_LT(norm3(D[4], snap), 2e-8 * norm3(D[4])) << state.y[0];
    }
}

// The constructor takes Taylor data of any smooth path, so a polynomial of the segment's degree
// comes back to rounding, and the derivatives a lower degree leaves out play no part.
TEST(HermiteSegment, ReproducesPolynomialsOfItsDegree) {
    const double h = 700.0;
    for (HermiteDegree degree : kDegrees) {
        const int d = static_cast<int>(degree);
        double c[10][3];  // p(t) = sum c[k] (t / h)^k, about the size of an orbit arc
        for (int k = 0; k < 10; ++k)
            for (int i = 0; i < 3; ++i) c[k][i] = k > d ? 0.0 : 7e6 * std::sin(1.0 + k + 3.1 * i) / (k + 1);
        auto derivatives = [&](double t, double D[5][3]) {
            for (int n = 0; n < 5; ++n)
                for (int i = 0; i < 3; ++i) {
                    double sum = 0;
                    for (int k = 9; k >= n; --k) {
                        double falling = 1;
                        for (int j = 0; j < n; ++j) falling *= k - j;
                        sum = sum * (t / h) + c[k][i] * falling;
                    }
                    D[n][i] = sum / std::pow(h, n);
                    if (n > (d - 1) / 2) D[n][i] = 1e30;  // unused: must not leak in
                }
        };
        double start[5][3], end[5][3];
        derivatives(0, start);
        derivatives(h, end);
        const HermiteSegment polynomial(start, end, h, degree);
        for (double tau : {1e-9, 0.5, 123.4, 350.0, 699.0, 700.0 - 1e-7}) {
            double y[6], D[5][3];
            polynomial.state_at(tau, y);
            derivatives(tau, D);
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(y[i], D[0][i], 1e-8) << d << " " << tau;
                EXPECT_NEAR(y[3 + i], D[1][i], 1e-10) << d << " " << tau;
            }
        }
    }
}

TEST(HermiteSegment, EndsGiveTheStoredBits) {
    for (const State &a : kStates)
        for (const State &b : kStates)
            for (double h : {1e-300, 1e-3, 60.0, 7801.4288})
                for (HermiteDegree degree : kDegrees) {
                    const HermiteSegment s = segment(a.y, b.y, h, degree);
                    double y0[6], y1[6];
                    s.state_at(0.0, y0);
                    s.state_at(h, y1);
                    for (int k = 0; k < 6; ++k) {
                        EXPECT_TRUE(morvantic_test::same_value(y0[k], a.y[k])) << k;
                        EXPECT_TRUE(morvantic_test::same_value(y1[k], b.y[k])) << k;
                    }
                }
}

// The error in the middle of a step shrinks like h^(degree + 1) in position and h^degree in
// velocity, on the inclined LEO orbit, with ends and middle from the long-double reference.
TEST(HermiteSegment, ConvergesAtItsOrderOnALeoArc) {
    const double steps[] = {900, 600, 400};
    for (HermiteDegree degree : kDegrees) {
        const int d = static_cast<int>(degree);
        double position[3], velocity[3];
        for (int n = 0; n < 3; ++n) {
            const double h = steps[n];
            const std::vector<State> truth = feagin_reference(kStates[0].y, {0.3 * h, h});
            const HermiteSegment s = segment(kStates[0].y, truth[1].y, h, degree);
            double y[6];
            s.state_at(0.3 * h, y);
            position[n] = norm3(y, truth[0].y);
            velocity[n] = norm3(y + 3, truth[0].y + 3);
        }
        std::printf("degree %d: errors %.3g, %.3g, %.3g m and %.3g, %.3g, %.3g m/s at %g, %g, %g s\n", d, position[0],
                    position[1], position[2], velocity[0], velocity[1], velocity[2], steps[0], steps[1], steps[2]);
        for (int n = 0; n < 2; ++n) {
            EXPECT_NEAR(std::log(position[n] / position[n + 1]) / std::log(1.5), d + 1, 0.3) << d << " at " << steps[n];
            EXPECT_NEAR(std::log(velocity[n] / velocity[n + 1]) / std::log(1.5), d, 0.3) << d << " at " << steps[n];
        }
    }
}

// Adaptive Feagin at the library's defaults (tol 1e-9, first step 60 s) over one day, sampled
// every 60 s between its own points: a sample may be no further from the reference than ten
// times the run's own error at its last point.
TEST(Sampling, KeepsTheIntegratorsAccuracyOnEccentricOrbits) {
    struct Case {
        const char *name;
        Elements elements;
    };
    // e = 0.95 and 0.99 from perigee 6878 km, 6 h before perigee (periods 5.9 and 66 days);
    // Molniya from perigee.
    const double a95 = 6878e3 / 0.05, a99 = 6878e3 / 0.01;
    const Case cases[] = {
        {"e 0.95",
         {a95, 0.95, 40 * kDegree, 30 * kDegree, 30 * kDegree, -std::sqrt(EARTH_MU / (a95 * a95 * a95)) * 21600}},
        {"e 0.99",
         {a99, 0.99, 50 * kDegree, 60 * kDegree, 45 * kDegree, -std::sqrt(EARTH_MU / (a99 * a99 * a99)) * 21600}},
        {"Molniya", {26600e3, 0.74, 63.4 * kDegree, 0, 270 * kDegree, 0}},
    };
    for (const Case &c : cases) {
        double y0[6];
        state_from_elements(c.elements, y0);
        morvantic_test::Solution run(rk_solve(rk1012(), orbit_dynamics,
                                              initialize_problem(0, 1, y0, initialize_spacecraft(1000.0)), 1e-9, 60.0));
        ASSERT_NE(run.s, nullptr);
        const std::size_t n = run->n;
        std::vector<double> times;
        for (double t = 60; t < run->t[n]; t += 60) times.push_back(t);
        const std::size_t samples = times.size();
        times.push_back(run->t[n]);
        const std::vector<State> reference = feagin_reference(y0, times);
        if (&c == &cases[0]) {
            const double offset =
                largest_difference(reference, reference_states(ClassicalReference{0.2L}, y0, times), 0);
            std::printf("%s: the references differ by up to %.2g m\n", c.name, offset);
            EXPECT_LT(offset, 1e-7);
        }
        const double run_error = norm3(run->y[n], reference[samples].y);
        const double run_velocity_error = norm3(run->y[n] + 3, reference[samples].y + 3);
        std::printf("%s: %zu steps, error at the last point %.3g m, %.3g m/s\n", c.name, n, run_error,
                    run_velocity_error);
        for (HermiteDegree degree : kDegrees) {
            double position = 0, velocity = 0;
            std::size_t i = 0;
            HermiteSegment s = segment(run->y[0], run->y[1], run->t[1], degree);
            for (std::size_t k = 0; k < samples; ++k) {
                if (times[k] > run->t[i + 1]) {
                    while (times[k] > run->t[i + 1]) ++i;
                    s = segment(run->y[i], run->y[i + 1], run->t[i + 1] - run->t[i], degree);
                }
                double y[6];
                s.state_at(times[k] - run->t[i], y);
                position = std::fmax(position, norm3(y, reference[k].y));
                velocity = std::fmax(velocity, norm3(y + 3, reference[k].y + 3));
            }
            std::printf("  degree %d: samples within %.3g m (%.3g times), %.3g m/s (%.3g times)\n",
                        static_cast<int>(degree), position, position / run_error, velocity,
                        velocity / run_velocity_error);
            if (degree == HermiteDegree::nonic) {
                EXPECT_LT(position, 10 * run_error) << c.name;
            }
        }
    }
}

}  // namespace
