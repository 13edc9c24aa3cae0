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
// components, so that the last two terms of the position series are at most e metres.
#include <cmath>
#include <cstddef>

#include "force_model.h"
#include "series.h"
#include "taylor_run.h"

namespace morvantic {
namespace {

constexpr int kMax = kTaylorMaxOrder;
static_assert(kMax == model::kMaxSeriesOrder, "a model's series must reach the Taylor method's largest order");
constexpr double kJ2Term = 1.5 * kJ2Product;  // K

// 1 / k, rounded once: the coefficient recurrences multiply by it.
struct Inverses {
    double value[kMax + 2];
    constexpr Inverses() : value() {
        value[0] = 0.0;
        for (int k = 1; k < kMax + 2; ++k) value[k] = 1.0 / k;
    }
    constexpr double operator[](int k) const { return value[k]; }
};
constexpr Inverses kInverse;

double largest_position_coefficient(const TaylorSeries &s, int k) {
    const double a = std::fabs(s.x[0][k]), b = std::fabs(s.x[1][k]), c = std::fabs(s.x[2][k]);
    // NaN propagates: a comparison with NaN is false and picks the NaN.
    const double ab = a >= b ? a : b;
    return ab >= c ? ab : c;
}

// The error a step starting `radius` metres from the centre may make, in metres.
double step_error(double tol, double radius) { return tol * (radius > EARTH_RADIUS ? radius : EARTH_RADIUS); }

double radius_of(const double y[6]) { return std::sqrt((y[0] * y[0] + y[1] * y[1]) + y[2] * y[2]); }

}  // namespace

int taylor_order(double tol, double radius) {
    const double order = std::ceil(1.0 - 0.5 * std::log(step_error(tol, radius) / radius));
    if (!(order >= kTaylorMinOrder)) return kTaylorMinOrder;  // NaN too
    if (order >= kTaylorMaxOrder) return kTaylorMaxOrder;
    return static_cast<int>(order);
}

void taylor_series(const double y[6], int order, TaylorSeries &series) {
    double(&x)[3][kMax + 1] = series.x;
    double(&v)[3][kMax + 1] = series.v;
    double squares[3][kMax + 1], s[kMax + 1], p[kMax + 1], f[kMax + 1], m[kMax + 1], e[kMax + 1];
    double q[kMax + 1], qz[kMax + 1];
    for (int c = 0; c < 3; ++c) {
        x[c][0] = y[c];
        v[c][0] = y[3 + c];
    }
    // Each sum runs over even and odd indices in two halves, added at the end, so that the
    // additions form two independent chains.
    double inverse_s0 = 0.0;
    for (int k = 0; k < order && k < kMax; ++k) {
        // The squares: twice the products below the middle, plus the middle term's square.
        {
            double even[3] = {0.0, 0.0, 0.0}, odd[3] = {0.0, 0.0, 0.0};
            const int below = (k + 1) / 2;
            int j = 0;
            for (; j + 1 < below; j += 2)
                for (int c = 0; c < 3; ++c) {
                    even[c] = even[c] + x[c][j] * x[c][k - j];
                    odd[c] = odd[c] + x[c][j + 1] * x[c][k - j - 1];
                }
            if (j < below)
                for (int c = 0; c < 3; ++c) even[c] = even[c] + x[c][j] * x[c][k - j];
            for (int c = 0; c < 3; ++c) {
                double sum = even[c] + odd[c];
                sum = sum + sum;
                if (k % 2 == 0) sum = sum + x[c][k / 2] * x[c][k / 2];
                squares[c][k] = sum;
            }
        }
        s[k] = (squares[0][k] + squares[1][k]) + squares[2][k];
        if (k == 0) {
            const double r = std::sqrt(s[0]);
            inverse_s0 = 1.0 / s[0];
            p[0] = 1.0 / (s[0] * r);
            f[0] = p[0] * inverse_s0;
            m[0] = squares[2][0] * inverse_s0;
        } else {
            // k s0 P[k] = sum_j (-3/2 (k-j) - j) S[k-j] P[j]; S F = P; S M = Z. The weights are
            // exact in halves.
            double power0 = 0.0, power1 = 0.0, reciprocal0 = 0.0, reciprocal1 = 0.0, ratio0 = 0.0, ratio1 = 0.0;
            const double first_weight = -1.5 * static_cast<double>(k);
            int j = 0;
            for (; j + 1 < k; j += 2) {
                const double w0 = first_weight + 0.5 * static_cast<double>(j), w1 = w0 + 0.5;
                power0 = power0 + (w0 * s[k - j]) * p[j];
                power1 = power1 + (w1 * s[k - j - 1]) * p[j + 1];
                reciprocal0 = reciprocal0 + f[j] * s[k - j];
                reciprocal1 = reciprocal1 + f[j + 1] * s[k - j - 1];
                ratio0 = ratio0 + m[j] * s[k - j];
                ratio1 = ratio1 + m[j + 1] * s[k - j - 1];
            }
            if (j < k) {
                const double w0 = first_weight + 0.5 * static_cast<double>(j);
                power0 = power0 + (w0 * s[k - j]) * p[j];
                reciprocal0 = reciprocal0 + f[j] * s[k - j];
                ratio0 = ratio0 + m[j] * s[k - j];
            }
            p[k] = ((power0 + power1) * inverse_s0) * kInverse[k];
            f[k] = (p[k] - (reciprocal0 + reciprocal1)) * inverse_s0;
            m[k] = (squares[2][k] - (ratio0 + ratio1)) * inverse_s0;
        }
        e[k] = k == 0 ? 5.0 * m[0] - 1.0 : 5.0 * m[k];
        double n0 = 0.0, n1 = 0.0;
        double a0[3] = {0.0, 0.0, 0.0}, a1[3] = {0.0, 0.0, 0.0};
        {
            int j = 0;
            for (; j + 1 <= k; j += 2) {
                n0 = n0 + e[j] * f[k - j];
                n1 = n1 + e[j + 1] * f[k - j - 1];
            }
            if (j <= k) n0 = n0 + e[j] * f[k - j];
        }
        q[k] = (-EARTH_MU) * p[k] + kJ2Term * (n0 + n1);
        qz[k] = q[k] - (2.0 * kJ2Term) * f[k];
        {
            int j = 0;
            for (; j + 1 <= k; j += 2) {
                a0[0] = a0[0] + x[0][j] * q[k - j];
                a0[1] = a0[1] + x[1][j] * q[k - j];
                a0[2] = a0[2] + x[2][j] * qz[k - j];
                a1[0] = a1[0] + x[0][j + 1] * q[k - j - 1];
                a1[1] = a1[1] + x[1][j + 1] * q[k - j - 1];
                a1[2] = a1[2] + x[2][j + 1] * qz[k - j - 1];
            }
            if (j <= k) {
                a0[0] = a0[0] + x[0][j] * q[k - j];
                a0[1] = a0[1] + x[1][j] * q[k - j];
                a0[2] = a0[2] + x[2][j] * qz[k - j];
            }
        }
        for (int c = 0; c < 3; ++c) {
            v[c][k + 1] = (a0[c] + a1[c]) * kInverse[k + 1];
            x[c][k + 1] = v[c][k] * kInverse[k + 1];
        }
    }
}

void TaylorPolynomial::state_at(double s, double y[6]) const {
    for (int c = 0; c < 6; ++c) {
        double sum = this->c[order][c];
        for (int k = order - 1; k >= 0; --k) sum = sum * s + this->c[k][c];
        y[c] = sum;
    }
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

std::size_t advance_taylor_run(TaylorRun &run, std::size_t room, std::size_t max_steps, double *t_out, double *jd_out,
                               double (*y_out)[6], TaylorPolynomial *polynomials, double *steps_out) {
    const int order = run.order;
    std::size_t written = 0;
    TaylorSeries series;
    TaylorPolynomial local;
    for (std::size_t attempt = 0; attempt < max_steps && written < room && !run.finished; ++attempt) {
        const double remaining = run.span - run.t;
        if (!(remaining > 0.0)) {
            run.finished = true;
            break;
        }
        step_series(run.series, run.state, run.t, order, series);
        const double last = largest_position_coefficient(series, order);
        const double before = largest_position_coefficient(series, order - 1);
        const double error = step_error(run.tol, radius_of(run.state));
        const double h_last = std::pow(error / last, 1.0 / static_cast<double>(order));
        const double h_before = std::pow(error / before, 1.0 / static_cast<double>(order - 1));
        double h = h_before < h_last ? h_before : h_last;
        if (run.max_step < h) h = run.max_step;
        const bool lands = !(h < remaining);  // NaN too: the check below stops the run first
        if (!(h > 0.0) || !std::isfinite(h) || (!lands && run.t + h == run.t)) {
            run.finished = true;  // non-finite coefficients, or a step too small to move the time
            break;
        }
        if (lands) h = remaining;
        TaylorPolynomial &polynomial = polynomials != nullptr ? polynomials[written] : local;
        scaled(series, order, h, polynomial);
        polynomial.state_at(1.0, run.state);
        if (steps_out != nullptr) steps_out[written] = h;
        run.t = lands ? run.span : run.t + h;
        ++run.steps;
        t_out[written] = run.t;
        jd_out[written] = run.t / SECONDS_PER_DAY;
        for (int k = 0; k < 6; ++k) y_out[written][k] = run.state[k];
        ++written;
        if (lands) run.finished = true;
    }
    return written;
}

}  // namespace morvantic
