// The Taylor method: x'' = a(x) expanded in time, coefficient by coefficient, through the
// acceleration written as a short sequence of series operations (a decomposition):
//
//   X = x x, Y = y y, Z = z z          three squares
//   S = X + Y + Z                      r^2
//   P = S^(-3/2)                       1 / r^3, a power
//   F = P / S                          1 / r^5, a quotient
//   M = Z / S                          z^2 / r^2, a quotient
//   N = (5 M - 1) F                    a product
//   Q = -mu P + K N,  Qz = Q - 2 K F   with K = 1.5 mu J2 R^2
//   a = (x Q, y Q, z Qz)               three products
//
// which is a = -mu x / r^3 + K x (5 z^2 / r^2 - 1) / r^5 and its z counterpart with -3. Each
// coefficient k of a series operation is a sum over the coefficients below it; then
// v[k+1] = a[k] / (k+1) and x[k+1] = v[k] / (k+1). Every sum is formed in the same order on
// every build.
//
// Order and step after Jorba & Zou 2005 (A software package for the numerical integration of
// ODEs by means of high-order Taylor methods, Experimental Mathematics 14(1)), with their
// relative-and-absolute tolerance and lengths in Earth radii: a step starting r metres from the
// centre may make an error of e = tol max(R, r) metres, a relative error eps = e / r. The order
// p = ceil(1 - ln(eps) / 2) is set at the start (eps = tol on every orbit, r >= R), and the step
// h = min over j in {p-1, p} of (e / |x[j]|)^(1/j), |.| the largest of the three position
// components, so that the last two terms of the position series are at most e metres. The
// rule is written once over the number type (step_rule.h), so runs in lanes take it in vectors.
#include <cmath>
#include <cstddef>

#include "force_model.h"
#include "seed_series.h"
#include "series.h"
#include "step_rule.h"
#include "taylor_run.h"

namespace morvantic {
namespace {

constexpr int kMax = kTaylorMaxOrder;
static_assert(kMax == model::kMaxSeriesOrder, "a model's series must reach the Taylor method's largest order");

double largest_position_coefficient(const TaylorSeries &s, int k) {
    return largest_magnitude(s.x[0][k], s.x[1][k], s.x[2][k]);
}

// The error a step starting `radius` metres from the centre may make, in metres.
double step_error(double tol, double radius) { return tol * (radius > EARTH_RADIUS ? radius : EARTH_RADIUS); }

double radius_of(const double y[6]) { return std::sqrt((y[0] * y[0] + y[1] * y[1]) + y[2] * y[2]); }

}  // namespace

double largest_magnitude(double x, double y, double z) { return step_rule::largest_magnitude(x, y, z); }

double taylor_step_length(const TaylorRun &run, double last, double before, bool &lands) {
    const double h = step_rule::step_length(run.state[0], run.state[1], run.state[2], run.tol, last, before,
                                            static_cast<double>(run.order), run.t, run.span, run.max_step);
    lands = !(h < run.span - run.t);
    return h;
}

int taylor_order(double tol, double radius) {
    const double order = std::ceil(1.0 - 0.5 * std::log(step_error(tol, radius) / radius));
    if (!(order >= kTaylorMinOrder)) return kTaylorMinOrder;  // NaN too
    if (order >= kTaylorMaxOrder) return kTaylorMaxOrder;
    return static_cast<int>(order);
}

void taylor_series(const double y[6], int order, TaylorSeries &series) { seed_series(y, order, series.x, series.v); }

// The six Horner sums side by side: each is the same chain of operations as alone, but the six
// chains are independent, so they fill the vector units instead of waiting on one another.
void TaylorPolynomial::state_at(double s, double y[6]) const {
    double sum[6];
    for (int c = 0; c < 6; ++c) sum[c] = this->c[order][c];
    for (int k = order - 1; k >= 0; --k)
        for (int c = 0; c < 6; ++c) sum[c] = sum[c] * s + this->c[k][c];
    for (int c = 0; c < 6; ++c) y[c] = sum[c];
}

bool begin_taylor_run(TaylorRun &run, const double y0[6], double span, double max_step, double tol,
                      const model::SeriesModel *series) {
    if (!(tol >= kTaylorMinTol) || tol == INFINITY || !(max_step > 0.0) || !(span >= 0.0) || span == INFINITY ||
        !(span / max_step <= kTaylorMaxSteps))
        return false;
    for (int k = 0; k < 6; ++k) run.state[k] = y0[k];
    run.t = 0.0;
    run.span = span;
    run.max_step = max_step;
    run.tol = tol;
    run.order = taylor_order(tol, radius_of(y0));
    run.steps = 0;
    run.finished = false;
    run.series = series;
    run.step_given = false;
    run.ahead = run.ahead_first = 0;
    return true;
}

namespace {

void scaled(const TaylorSeries &series, int order, double h, TaylorPolynomial &polynomial) {
    polynomial.h = h;
    polynomial.order = order;
    double power = 1.0;
    for (int k = 0; k <= order; ++k) {
        for (int c = 0; c < 3; ++c) {
            polynomial.c[k][c] = series.x[c][k] * power;
            polynomial.c[k][3 + c] = series.v[c][k] * power;
        }
        power = power * h;
    }
}

}  // namespace

void taylor_end_state(const TaylorSeries &series, int order, double h, double y[6]) {
    double power[kMax + 1];
    power[0] = 1.0;
    for (int k = 1; k <= order; ++k) power[k] = power[k - 1] * h;
    // The six sums side by side, so that their chains of additions overlap.
    double sum[6];
    for (int c = 0; c < 3; ++c) {
        sum[c] = series.x[c][order] * power[order];
        sum[3 + c] = series.v[c][order] * power[order];
    }
    for (int k = order - 1; k >= 0; --k)
        for (int c = 0; c < 3; ++c) {
            sum[c] = sum[c] + series.x[c][k] * power[k];
            sum[3 + c] = sum[3 + c] + series.v[c][k] * power[k];
        }
    for (int e = 0; e < 6; ++e) y[e] = sum[e];
}

// The series of a step from y at t under the run's model.
void step_series(const model::SeriesModel *model, const double y[6], double t, int order, TaylorSeries &series) {
    if (model == nullptr)
        taylor_series(y, order, series);
    else
        model->series(y, t, order, series.x, series.v);
}

void taylor_step_polynomial(const double y[6], int order, double h, TaylorPolynomial &polynomial,
                            const model::SeriesModel *model, double t) {
    TaylorSeries series;
    step_series(model, y, t, order, series);
    scaled(series, order, h, polynomial);
}

namespace {

// The rest of a step of h seconds whose end state the run holds already: its time (the span's
// own where it lands there), its count, and its end point and length written out.
inline void end_step(TaylorRun &run, double h, bool lands, double *t_out, double *jd_out, double (*y_out)[6],
                     double *steps_out) {
    if (steps_out != nullptr) *steps_out = h;
    run.t = lands ? run.span : run.t + h;
    ++run.steps;
    *t_out = run.t;
    *jd_out = run.t / SECONDS_PER_DAY;
    for (int k = 0; k < 6; ++k) (*y_out)[k] = run.state[k];
    if (lands) run.finished = true;
}

std::size_t take_steps(TaylorRun &run, std::size_t room, std::size_t max_steps, double *t_out, double *jd_out,
                       double (*y_out)[6], TaylorPolynomial *polynomials, double *steps_out) {
    const int order = run.order;
    std::size_t written = 0;
    TaylorSeries series;
    for (std::size_t attempt = 0; attempt < max_steps && written < room && !run.finished; ++attempt) {
        const double remaining = run.span - run.t;
        if (!(remaining > 0.0)) {
            run.finished = true;
            break;
        }
        // A step given by lanes of runs is this state's and time's, bit for bit.
        const bool given = run.step_given;
        run.step_given = false;
        bool lands = run.given_lands;
        double h = run.given_h;
        if (!given || (polynomials != nullptr && !run.wants_series)) {
            step_series(run.series, run.state, run.t, order, series);
            if (!given)
                h = taylor_step_length(run, largest_position_coefficient(series, order),
                                       largest_position_coefficient(series, order - 1), lands);
        }
        if (!(h > 0.0)) {
            run.finished = true;
            break;
        }
        const TaylorSeries &step = given && run.wants_series ? run.given : series;
        if (polynomials != nullptr) {
            scaled(step, order, h, polynomials[written]);
            polynomials[written].state_at(1.0, run.state);
        } else if (given) {
            for (int k = 0; k < 6; ++k) run.state[k] = run.given_state[k];
        } else {
            taylor_end_state(step, order, h, run.state);
        }
        end_step(run, h, lands, t_out + written, jd_out + written, y_out + written,
                 steps_out == nullptr ? nullptr : steps_out + written);
        ++written;
    }
    return written;
}

}  // namespace

bool take_given_step(TaylorRun &run) {
    if (!run.step_given || run.wants_series || run.ahead == TaylorRun::kAhead) return false;
    // take_steps' first attempt on a given step (room for one, no polynomial), without its loop.
    if (run.finished) return true;
    if (!(run.span - run.t > 0.0)) {
        run.finished = true;
        return true;
    }
    run.step_given = false;
    const double h = run.given_h;
    if (!(h > 0.0)) {
        run.finished = true;
        return true;
    }
    for (int k = 0; k < 6; ++k) run.state[k] = run.given_state[k];
    const int at = (run.ahead_first + run.ahead) % TaylorRun::kAhead;
    end_step(run, h, run.given_lands, &run.ahead_t[at], &run.ahead_jd[at], &run.ahead_y[at], &run.ahead_h[at]);
    ++run.ahead;
    return true;
}

std::size_t advance_taylor_run(TaylorRun &run, std::size_t room, std::size_t max_steps, double *t_out, double *jd_out,
                               double (*y_out)[6], TaylorPolynomial *polynomials, double *steps_out) {
    std::size_t written = 0;
    for (; run.ahead > 0 && written < room && written < max_steps; ++written) {
        const int at = run.ahead_first;
        t_out[written] = run.ahead_t[at];
        jd_out[written] = run.ahead_jd[at];
        for (int k = 0; k < 6; ++k) y_out[written][k] = run.ahead_y[at][k];
        if (steps_out != nullptr) steps_out[written] = run.ahead_h[at];
        run.ahead_first = (at + 1) % TaylorRun::kAhead;
        --run.ahead;
    }
    return written + take_steps(run, room - written, max_steps - written, t_out + written, jd_out + written,
                                y_out + written, polynomials == nullptr ? nullptr : polynomials + written,
                                steps_out == nullptr ? nullptr : steps_out + written);
}

}  // namespace morvantic
