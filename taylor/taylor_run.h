// The adaptive Taylor-series method for point-mass + J2 gravity: each step expands the
// trajectory in a power series of time by automatic differentiation of the force model, chooses
// its order from the tolerance and its step from the last coefficients (taylor.cpp), and
// keeps the series as the step's dense output. A run advances piece by piece like the other
// families' runs.
#ifndef MORVANTIC_TAYLOR_RUN_H
#define MORVANTIC_TAYLOR_RUN_H

#include <cstddef>

namespace morvantic {
namespace model {
class SeriesModel;
}

// tol is a relative-and-absolute bound on the local error of a step, with lengths in Earth
// radii: the last two terms of each step's position series stay below tol max(1, r / R) Earth
// radii, that is tol max(R, r) metres for the distance r from the centre at the step's start
// (R = EARTH_RADIUS). Every orbit stays above r = R, where tol is the relative error of a step;
// it turns absolute, tol Earth radii, only inside the Earth.
constexpr int kTaylorMinOrder = 2;
constexpr int kTaylorMaxOrder = 32;
// The unit roundoff 2^-53: a step cannot be held to a smaller relative error than the rounding
// of its end position to double. A day's error stops falling near tol 1e-15 already, at the
// rounding floor of about 1e-6 m (bench/RESULTS.md).
constexpr double kTaylorMinTol = 0x1p-53;
// A largest step that would make a run longer than this many steps is refused: such a run does
// not finish in any useful time, and past span * 2^-52 its steps stop moving the time at all.
constexpr double kTaylorMaxSteps = 1e9;

// The order of a run of tolerance tol starting `radius` metres from the centre: the relative
// accuracy is eps = tol max(R, radius) / radius, and the order ceil(1 - ln(eps) / 2), clamped to
// [kTaylorMinOrder, kTaylorMaxOrder] (the clamp binds only for tolerances the run refuses or
// starts deep inside the Earth).
int taylor_order(double tol, double radius);

// Position and velocity of one step in normalised time s = tau / h: the coefficient of s^k is
// the k-th Taylor coefficient times h^k, for the three positions and then the three velocities.
struct TaylorPolynomial {
    double h = 0.0;
    int order = 0;
    double c[kTaylorMaxOrder + 1][6] = {};

    // The state at s by Horner's rule, 0 <= s <= 1; s = 1 gives the step's end state bit for bit.
    void state_at(double s, double y[6]) const;
};

// The normalised Taylor coefficients x[k] = x^(k) / k! of the positions (x[c][k]) and velocities
// (v[c][k]) through the state y, up to `order` (at most kTaylorMaxOrder).
struct TaylorSeries {
    double x[3][kTaylorMaxOrder + 1];
    double v[3][kTaylorMaxOrder + 1];
};
void taylor_series(const double y[6], int order, TaylorSeries &series);

struct TaylorRun {
    double state[6];
    double t;         // seconds from the start
    double span;      // the seconds to cover; the last step lands on it exactly
    double max_step;  // no step is longer (s)
    double tol;       // relative and absolute, lengths in Earth radii (above)
    int order;
    std::size_t steps;
    bool finished;  // no step will be taken again: the span is covered, or no step can be made
    // The series of a run-time force model, or null for the library's own (taylor_series).
    const model::SeriesModel *series = nullptr;
    // The next step as lanes of runs computed it (taylor_lanes.h): its length (0 where no step
    // can be made), whether it lands on the span, its end state and, where the run wants it
    // (it keeps its steps' polynomials), its series to at least `order`.
    bool step_given = false, given_lands = false, wants_series = false;
    double given_h = 0.0, given_state[6] = {};
    TaylorSeries given;
    // Steps lanes have taken ahead of the points handed out (take_lane_steps): the end point
    // and length of each, handed out first by advance_taylor_run. state, t, steps and
    // finished are those after them.
    static constexpr int kAhead = 16;
    int ahead = 0, ahead_first = 0;
    double ahead_t[kAhead], ahead_jd[kAhead], ahead_y[kAhead][6], ahead_h[kAhead];
};

// The largest magnitude of three position coefficients (NaN where one is).
double largest_magnitude(double x, double y, double z);
// The length of the run's next step, whose series has the largest position coefficients `last`
// and `before` at the run's order and the order below: shortened to the largest step and to
// land on the span (`lands`), or 0 where no step can be made (non-finite coefficients, or a step
// that would not move the time).
double taylor_step_length(const TaylorRun &run, double last, double before, bool &lands);
// The end state of a step of h seconds: its polynomial's state at s = 1, bit for bit, without
// forming the polynomial (the same products and sums; a product by s = 1 is exact).
void taylor_end_state(const TaylorSeries &series, int order, double h, double y[6]);

// False for a request no run can follow: a tolerance below kTaylorMinTol or not finite, a largest
// step that is not a positive number or that needs more than kTaylorMaxSteps steps for the span,
// or a span that is not finite and >= 0.
bool begin_taylor_run(TaylorRun &run, const double y0[6], double span, double max_step, double tol,
                      const model::SeriesModel *series = nullptr);

// Takes up to min(room, max_steps) steps, writing each step's end point (t s, jd days from the
// start, state) and, where `polynomials` or `steps` is not null, its polynomial or its length h
// (s): the steps taken ahead first. Returns the points written.
std::size_t advance_taylor_run(TaylorRun &run, std::size_t room, std::size_t max_steps, double *t, double *jd,
                               double (*y)[6], TaylorPolynomial *polynomials, double *steps = nullptr);

// Takes the step given by lanes into the steps taken ahead, where the run keeps no polynomials
// and has room for it; false where it is left to advance_taylor_run.
bool take_given_step(TaylorRun &run);
// Whether advance_taylor_run has nothing left to hand out.
inline bool taylor_run_ended(const TaylorRun &run) { return run.finished && run.ahead == 0; }

// The polynomial of a step of h seconds from y at `order`: that of advance_taylor_run, bit for
// bit, for a caller that kept the step's start and length instead.
// `series` and t: the run's model and the step's start (s).
void taylor_step_polynomial(const double y[6], int order, double h, TaylorPolynomial &polynomial,
                            const model::SeriesModel *series = nullptr, double t = 0.0);

}  // namespace morvantic

#endif
