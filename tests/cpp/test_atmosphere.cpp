// The atmosphere models and the drag term: their tables, independent long-double evaluations,
// and the templates on a truncated power series of our own against central differences.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "atmosphere/exponential.h"
#include "atmosphere/geodetic.h"
#include "atmosphere/harris_priester.h"
#include "atmosphere/nrlmsise00.h"
#include "drag.h"

namespace {

using namespace morvantic::model;

// A power series in time truncated after t^2: just what the terms need of a number type.
struct Jet {
    // c[k] is the coefficient of t^k, not the k-th derivative: the second derivative is 2 c[2],
    // which is why the tests below double it.
    double c[3] = {0.0, 0.0, 0.0};
    Jet() = default;
    // Not explicit, so a plain double turns into a constant series, and the operators can return a
    // braced list.
    Jet(double a, double b = 0.0, double d = 0.0) : c{a, b, d} {}
};
Jet operator+(Jet a, Jet b) { return {a.c[0] + b.c[0], a.c[1] + b.c[1], a.c[2] + b.c[2]}; }
Jet operator-(Jet a, Jet b) { return {a.c[0] - b.c[0], a.c[1] - b.c[1], a.c[2] - b.c[2]}; }
// Terms past t^2 are dropped: (1 + 2t + 3t^2)(4 + 5t + 6t^2) gives 4, 5 + 8 = 13 and 6 + 10 + 12 =
// 28.
Jet operator*(Jet a, Jet b) {
    return {a.c[0] * b.c[0], a.c[0] * b.c[1] + a.c[1] * b.c[0], a.c[0] * b.c[2] + a.c[1] * b.c[1] + a.c[2] * b.c[0]};
}
// Solves q b = a one coefficient at a time, each from those before it, so b.c[0] must not be zero.
// For 1 / (1 + t) it gives 1, then -1, then 1.
Jet operator/(Jet a, Jet b) {
    Jet q;
    q.c[0] = a.c[0] / b.c[0];
    q.c[1] = (a.c[1] - q.c[0] * b.c[1]) / b.c[0];
    q.c[2] = (a.c[2] - q.c[0] * b.c[2] - q.c[1] * b.c[1]) / b.c[0];
    return q;
}
Jet operator-(Jet a) { return {-a.c[0], -a.c[1], -a.c[2]}; }
Jet operator+(Jet a, double b) { return a + Jet(b); }
Jet operator+(double a, Jet b) { return Jet(a) + b; }
[[maybe_unused]] Jet operator-(Jet a, double b) { return a - Jet(b); }
Jet operator-(double a, Jet b) { return Jet(a) - b; }
// Scales the coefficients directly. Going through Jet(b) would add products with zero, which turn
// an infinite coefficient into NaN.
Jet operator*(Jet a, double b) { return {a.c[0] * b, a.c[1] * b, a.c[2] * b}; }
Jet operator*(double a, Jet b) { return b * a; }
Jet operator/(Jet a, double b) { return {a.c[0] / b, a.c[1] / b, a.c[2] / b}; }
Jet operator/(double a, Jet b) { return Jet(a) / b; }
// Matches coefficients in r r = a, where a1 = 2 r0 r1 and a2 = 2 r0 r2 + r1^2; a.c[0] must be
// positive. For 4 + 4t + t^2 it gives 2, 1 and 0, that is 2 + t.
Jet sqrt(Jet a) {
    Jet r;
    r.c[0] = std::sqrt(a.c[0]);
    r.c[1] = a.c[1] / (2.0 * r.c[0]);
    r.c[2] = (a.c[2] - r.c[1] * r.c[1]) / (2.0 * r.c[0]);
    return r;
}
// With u = a1 t + a2 t^2, this is exp(a0) (1 + u + u^2 / 2) cut after t^2; the square of u
// contributes the a1^2 / 2.
Jet exp(Jet a) {
    const double e = std::exp(a.c[0]);
    return {e, e * a.c[1], e * (a.c[2] + 0.5 * a.c[1] * a.c[1])};
}
// Uses log(a0) + u - u^2 / 2, where u is the rest of the series divided by a0, so a.c[0] must be
// positive.
Jet log(Jet a) {
    const double d1 = a.c[1] / a.c[0];
    return {std::log(a.c[0]), d1, a.c[2] / a.c[0] - 0.5 * d1 * d1};
}
// Expands sin(a0 + u) as s + c u - s u^2 / 2 and keeps the terms up to t^2; cos below does the
// same with its own signs.
Jet sin(Jet a) {
    const double s = std::sin(a.c[0]), c = std::cos(a.c[0]);
    return {s, c * a.c[1], c * a.c[2] - 0.5 * s * a.c[1] * a.c[1]};
}
Jet cos(Jet a) {
    const double s = std::sin(a.c[0]), c = std::cos(a.c[0]);
    return {c, -s * a.c[1], -s * a.c[2] - 0.5 * c * a.c[1] * a.c[1]};
}
Jet atan2(Jet y, Jet x) {
    // w' = (x y' - y x') / (x^2 + y^2): its first two coefficients give w's second and third.
    const Jet dx(x.c[1], 2.0 * x.c[2]), dy(y.c[1], 2.0 * y.c[2]);
    // w' = w1 + 2 w2 t, so w2 is half of q.c[1]. The t^2 coefficients of dx and dy are unknown
    // here and left at zero; they reach only q.c[2], which is not read.
    const Jet q = (x * dy - y * dx) / (x * x + y * y);
    return {std::atan2(y.c[0], x.c[0]), q.c[0], 0.5 * q.c[1]};
}
double value(const Jet &a) { return a.c[0]; }

// Takes latitude and longitude in radians and the height in metres, and writes the Cartesian
// point. n is the ellipsoid's radius of curvature across the meridian: on the equator the sine is
// zero, so n = a and the point lies a + h from the centre.
long double geodetic_point(long double lat, long double h, long double out[3], double lon = 0.3) {
    const long double a = WGS84.equatorial_radius, f = WGS84.flattening, e2 = f * (2.0L - f);
    const long double n = a / std::sqrt(1.0L - e2 * std::sin(lat) * std::sin(lat));
    out[0] = (n + h) * std::cos(lat) * std::cos(static_cast<long double>(lon));
    out[1] = (n + h) * std::cos(lat) * std::sin(static_cast<long double>(lon));
    out[2] = (n * (1.0L - e2) + h) * std::sin(lat);
    return h;
}

TEST(Geodetic, HeightsAgreeWithTheClosedFormInLongDouble) {
    // 7.5 is exact in binary, so the loop reaches +90 exactly and covers both poles and the
    // equator.
    for (double lat = -90.0; lat <= 90.0; lat += 7.5)
        for (double h : {-5e3, 0.0, 90e3, 400e3, 1000e3, 35786e3}) {
            long double p[3];
            geodetic_point(lat * 3.14159265358979323846L / 180.0L, h, p);
            const double x[3] = {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
            double s;
            // At the largest height the coordinates reach about 4.2e7 m, where neighbouring
            // doubles are about 7.5e-9 m apart, so the bound is under three such spacings.
            EXPECT_NEAR(geodetic_height(WGS84, x, &s), h, 2e-8) << lat << " " << h;
            EXPECT_NEAR(std::asin(s) * 180.0 / 3.14159265358979323846, lat, 1e-12) << lat << " " << h;
        }
}

TEST(Exponential, TheTableAtEachBaseAndTheExponentialWithinEachBand) {
    for (std::size_t i = 0; i < EXPONENTIAL_BAND_COUNT; ++i) {
        const ExponentialBand &b = EXPONENTIAL_BANDS[i];
        // At a band's base the exponent is zero, so the table's density must come back exactly,
        // not just closely.
        EXPECT_EQ(exponential_density(1000.0 * b.base), b.density) << b.base;
        // The last band has no next base, so 500 km above its own base stands in for a top.
        const double top = i + 1 < EXPONENTIAL_BAND_COUNT ? EXPONENTIAL_BANDS[i + 1].base : b.base + 500.0;
        // The share 0.999 lies just under the next base and would show a band that switches too
        // early.
        for (double share : {0.25, 0.5, 0.999}) {
            const double h = 1000.0 * (b.base + share * (top - b.base));
            // The cast makes the whole exponent long double, so the 1e-14 below measures the error
            // of exponential_density rather than of this reference.
            const long double expected =
                b.density * std::exp(-(static_cast<long double>(h) / 1000.0L - b.base) / b.scale_height);
            EXPECT_NEAR(exponential_density(h) / static_cast<double>(expected), 1.0, 1e-14) << h;
        }
    }
    // Each band reaches up to the next base, which belongs to the next band.
    EXPECT_EQ(exponential_band(24999.999), 0);
    EXPECT_EQ(exponential_band(25000.0), 1);
    EXPECT_EQ(exponential_band(5e7), static_cast<int>(EXPONENTIAL_BAND_COUNT) - 1);
    // Half a metre below zero still falls in the first band, while 1.5 m below gives NaN; the
    // limit between the two is not pinned here.
    EXPECT_EQ(exponential_band(-0.5), 0);
    EXPECT_TRUE(std::isnan(exponential_density(-1.5)));
    EXPECT_TRUE(std::isnan(exponential_density(std::numeric_limits<double>::quiet_NaN())));
}

// A point at `height` whose direction makes the angle psi with the bulge's apex, for the Sun
// on the x axis: the apex is the Sun's direction turned by the lag about z.
void hp_point(double height, double psi, const HarrisPriesterParams &p, double x[3]) {
    const double r = WGS84.equatorial_radius + height;  // on the equator: geodetic height = r - a
    // The Sun is at angle 0 and the apex at p.lag, so psi = 0 puts the point on the apex and psi =
    // pi on the antapex.
    x[0] = r * std::cos(p.lag + psi);
    x[1] = r * std::sin(p.lag + psi);
    x[2] = 0.0;
}

TEST(HarrisPriester, TheTableAtTheApexAndTheAntapexAndTheBulgeBetween) {
    const double sun[3] = {1.496e11, 0.0, 0.0};
    HarrisPriesterParams p;
    for (std::size_t i = 0; i + 1 < HARRIS_PRIESTER_ROWS; ++i) {
        const HarrisPriesterRow &row = HARRIS_PRIESTER_TABLE[i];
        double x[3];
        hp_point(1000.0 * row.height, 0.0, p, x);
        const double h = geodetic_height(WGS84, x);
        // The factor 1e-12 brings the table's numbers to the unit of the returned density. On the
        // apex the bulge's weight is cos^n(0) = 1, so only the row's maximum remains.
        EXPECT_NEAR(harris_priester_density(p, h, x, sun) / (1e-12 * row.maximum), 1.0, 1e-12) << row.height;
        // Here the weight is cos^n(pi / 2), zero up to rounding, so only the minimum remains.
        hp_point(1000.0 * row.height, M_PI, p, x);
        EXPECT_NEAR(harris_priester_density(p, h, x, sun) / (1e-12 * row.minimum), 1.0, 1e-12) << row.height;
    }
    // Between rows: each of the two densities falls exponentially, and the bulge mixes them by
    // cos^n(psi / 2).
    for (double n : {2.0, 4.0, 6.0, 3.5}) {
        // The exponent 3.5 is not a whole number, so a density built only from repeated products
        // would fail.
        p.n = n;
        const HarrisPriesterRow &lo = HARRIS_PRIESTER_TABLE[24], &hi = HARRIS_PRIESTER_TABLE[25];
        const double psi = 1.1, height = 1000.0 * (lo.height + 7.0);
        double x[3];
        hp_point(height, psi, p, x);
        // The height is measured back from the rounded point, so the reference and the tested
        // function start from the same value.
        const long double km = geodetic_height(WGS84, x) / 1000.0L;
        // The power runs from 0 at the lower row to 1 at the upper one, giving lo and hi exactly
        // at the ends and a straight line in the logarithm between.
        const long double dmin = lo.minimum * std::pow(static_cast<long double>(hi.minimum / lo.minimum),
                                                       (km - lo.height) / (hi.height - lo.height));
        const long double dmax = lo.maximum * std::pow(static_cast<long double>(hi.maximum / lo.maximum),
                                                       (km - lo.height) / (hi.height - lo.height));
        // For psi = 1.1 the cosine of the half angle is about 0.853, so n = 2 puts the density
        // about 73% of the way from dmin to dmax, and n = 6 about 38%.
        const long double expected =
            1e-12L * (dmin + (dmax - dmin) * std::pow(std::cos(psi / 2.0L), static_cast<long double>(n)));
        EXPECT_NEAR(harris_priester_density(p, geodetic_height(WGS84, x), x, sun) / static_cast<double>(expected), 1.0,
                    1e-12)
            << n;
    }
    double x[3];
    // The two ends differ: 99 km must give NaN, while 1000 km must give a density of exactly zero.
    hp_point(99e3, 0.0, p, x);
    EXPECT_TRUE(std::isnan(harris_priester_density(p, geodetic_height(WGS84, x), x, sun)));
    hp_point(1000e3, 0.0, p, x);
    EXPECT_EQ(harris_priester_density(p, geodetic_height(WGS84, x), x, sun), 0.0);
}

TEST(Drag, AgreesWithALongDoubleEvaluationAndVanishesInTheAirsFrame) {
    // Drag coefficient, area and mass, in that order: the reference below uses 2.2 * 10 / 1000 =
    // 0.022 m^2/kg.
    const DragParams p = drag_params(2.2, 10.0, 1000.0);
    // The third component makes this a unit vector. The small tilt off z keeps all three
    // components of the rotation nonzero, so each term of the cross product counts.
    const double axis[3] = {0.0015, -0.0004, std::sqrt(1.0 - 0.0015 * 0.0015 - 0.0004 * 0.0004)};
    const double x[3] = {4.2e6, -3.1e6, 4.0e6}, v[3] = {3.9e3, 5.8e3, 0.4e3}, rho = 3.7e-12;
    double a[3];
    drag_acceleration(p, rho, x, v, axis, a);
    long double w[3], rel[3];
    for (int k = 0; k < 3; ++k) w[k] = static_cast<long double>(EARTH_ROTATION_RATE) * axis[k];
    // The air turns rigidly with the Earth, so its velocity at x is w cross x, and drag sees only
    // the difference from it.
    rel[0] = v[0] - (w[1] * x[2] - w[2] * x[1]);
    rel[1] = v[1] - (w[2] * x[0] - w[0] * x[2]);
    rel[2] = v[2] - (w[0] * x[1] - w[1] * x[0]);
    const long double speed = std::sqrt(rel[0] * rel[0] + rel[1] * rel[1] + rel[2] * rel[2]);
    for (int k = 0; k < 3; ++k) {
        const long double expected = -0.5L * rho * (2.2L * 10.0L / 1000.0L) * speed * rel[k];
        EXPECT_NEAR(a[k] / static_cast<double>(expected), 1.0, 1e-14) << k;
    }
    // A body at rest with the turning air feels none.
    const double along[3] = {EARTH_ROTATION_RATE * (axis[1] * x[2] - axis[2] * x[1]),
                             EARTH_ROTATION_RATE * (axis[2] * x[0] - axis[0] * x[2]),
                             EARTH_ROTATION_RATE * (axis[0] * x[1] - axis[1] * x[0])};
    drag_acceleration(p, rho, x, along, axis, a);
    // The test's air velocity and the function's may round differently, hence a bound instead of
    // zero. With a factor of 0.5 * 3.7e-12 * 0.022, about 4.1e-14, and the speed squared, 1e-25
    // corresponds to some 1.6e-6 m/s, far above rounding.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], 0.0, 1e-25);
}

// Drag along a path x(t), v(t), with the density of the path's height, in any number type.
template <class T>
void drag_along(double t_shift, const T &t, int model, T a[3]) {
    const double x0[3] = {5.1e6, -3.3e6, 2.9e6}, v0[3] = {3.1e3, 5.2e3, -3.9e3}, g[3] = {-5.2, 3.4, -3.0};
    T x[3], v[3], sun[3];
    // The shift moves the point of expansion: a jet with value 0 and rate 1 becomes the series of
    // time about t_shift, while a double becomes just the shifted time.
    const T tt = t + t_shift;
    // Built from tt so that T needs only arithmetic with doubles, not a conversion from one. For a
    // finite tt the higher coefficients are zero as well.
    const T zero = tt * 0.0, one = zero + 1.0;
    for (int k = 0; k < 3; ++k) {
        x[k] = x0[k] + v0[k] * tt + (0.5 * g[k]) * tt * tt;
        // The derivative of x above, so position and velocity describe one motion and their series
        // agree.
        v[k] = v0[k] + g[k] * tt;
    }
    // The Sun moves too, so the rate of the Harris-Priester density includes the turning of the
    // bulge.
    sun[0] = 1.4e11 + 2.9e4 * tt;
    sun[1] = 4.0e10 - 1.0e5 * tt;
    sun[2] = 1.7e10 - 4.3e4 * tt;
    const T axis[3] = {zero, zero, one};
    const T h = geodetic_height(WGS84, x);
    HarrisPriesterParams hp;
    hp.n = 6.0;
    const T rho = model == 0 ? exponential_density(h) : harris_priester_density(hp, h, x, sun);
    drag_acceleration(drag_params(2.2, 4.0, 500.0), rho, x, v, axis, a);
}

TEST(Drag, TheTemplateOnAPowerSeriesHasTheRateOfCentralDifferences) {
    for (int model : {0, 1})
        for (double at : {0.0, 37.0, 120.0}) {
            Jet a[3];
            drag_along(at, Jet(0.0, 1.0), model, a);
            // The step trades two errors: a longer one adds truncation error to the differences, a
            // shorter one magnifies their rounding.
            const double step = 1e-2;
            double plus[3], minus[3], here[3];
            drag_along(at, step, model, plus);
            drag_along(at, -step, model, minus);
            drag_along(at, 0.0, model, here);
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(a[k].c[0], here[k]);  // the same operations in the same order
                const double rate = (plus[k] - minus[k]) / (2.0 * step);
                EXPECT_NEAR(a[k].c[1] / rate, 1.0, 1e-6) << model << " " << at << " " << k;
                // Dividing by step^2 = 1e-4 magnifies rounding ten thousandfold, so the second
                // derivative gets 1e-3 where the rate gets 1e-6.
                const double second = (plus[k] - 2.0 * here[k] + minus[k]) / (step * step);
                EXPECT_NEAR(2.0 * a[k].c[2] / second, 1.0, 1e-3) << model << " " << at << " " << k;
            }
        }
}

// The same on the engine's own jet, the dense output's number type.
TEST(Drag, TheTemplateOnTheEnginesJetHasTheRateOfCentralDifferences) {
    for (int model : {0, 1}) {
        // The engine's jet needs its full name, since plain Jet means the one defined above, which
        // hides the name brought in by the using directive. The braces zero the coefficients, and
        // c[1] = 1 then makes t the time itself.
        morvantic::model::Jet<4> t{}, a[3];
        t.c[1] = 1.0;
        drag_along(60.0, t, model, a);
        Jet mine[3];
        drag_along(60.0, Jet(0.0, 1.0), model, mine);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(a[k].c[0], mine[k].c[0]);
            // Both types hold plain coefficients of t^k, so they compare directly, without
            // factorials. No differences are involved, which allows much tighter bounds than
            // above.
            EXPECT_NEAR(a[k].c[1] / mine[k].c[1], 1.0, 1e-12) << model << " " << k;
            EXPECT_NEAR(a[k].c[2] / mine[k].c[2], 1.0, 1e-9) << model << " " << k;
        }
    }
}

// NRLMSISE-00's density along a path, with the UT running with it, in any number type.
template <class T>
T msis_along(double t_shift, const T &t, double height, bool history) {
    // (0.6, 0.48, 0.64) is a unit vector, as 0.36 + 0.2304 + 0.4096 = 1, so `height` is measured
    // from a sphere of the equatorial radius. The ellipsoid lies lower in this direction, so the
    // geodetic height is nearly 9 km more.
    const double x0[3] = {(6378137.0 + height) * 0.6, (6378137.0 + height) * 0.48, (6378137.0 + height) * 0.64};
    const double v0[3] = {-5.1e3, 1.2e3, 3.9e3};
    T x[3];
    const T tt = t + t_shift;
    for (int k = 0; k < 3; ++k) x[k] = x0[k] + v0[k] * tt;
    Nrlmsise00Weather w;
    w.f107 = 180.0;
    w.f107a = 140.0;
    w.ap = 27.0;
    w.use_history = history;
    // Seven different values, 10, 17 and so on up to 52.
    for (int k = 0; k < 7; ++k) w.ap_history[k] = 10.0 + 7.0 * k;
    // The seconds of the day advance with the path, so the rate includes the model's change with
    // time of day; the day number 172 stays fixed.
    return nrlmsise00_density_at(x, 172.0, 30000.0 + tt, w);
}

// The template on both jets: the value is the double form's bits, the rate that of central
// differences, from the troposphere to the exosphere, with daily and 3-hourly Ap.
TEST(Nrlmsise00, TheTemplateOnAPowerSeriesHasTheRateOfCentralDifferences) {
    for (double height : {5e3, 40e3, 68e3, 95e3, 115e3, 150e3, 400e3, 900e3})
        for (bool history : {false, true}) {
            const Jet a = msis_along(3.0, Jet(0.0, 1.0), height, history);
            morvantic::model::Jet<4> t{};
            t.c[1] = 1.0;
            const morvantic::model::Jet<4> b = msis_along(3.0, t, height, history);
            const double here = msis_along(3.0, 0.0, height, history), step = 1e-3;
            const double plus = msis_along(3.0, step, height, history), minus = msis_along(3.0, -step, height, history);
            EXPECT_EQ(a.c[0], here) << height;
            EXPECT_EQ(b.c[0], here) << height;
            // The step is 1e-3 here, so the second difference is divided by 1e-6.
            const double rate = (plus - minus) / (2.0 * step), second = (plus - 2.0 * here + minus) / (step * step);
            EXPECT_NEAR(a.c[1] / rate, 1.0, 1e-6) << height << " " << history;
            EXPECT_NEAR(b.c[1] / rate, 1.0, 1e-6) << height << " " << history;
            EXPECT_NEAR(2.0 * a.c[2] / second, 1.0, 1e-3) << height << " " << history;
            EXPECT_NEAR(2.0 * b.c[2] / second, 1.0, 1e-3) << height << " " << history;
        }
}

// Values of the nrlmsise00 package (the model's C version) at the model's own test point:
// day 172, 29000 s, longitude -70, local time 16 h, F10.7 = F10.7A = 150, Ap 4.
TEST(Nrlmsise00, TheReferenceValuesAtTheModelsTestPoint) {
    // Left at its defaults, so the reference values hold only while those match the fluxes and Ap
    // named above.
    const Nrlmsise00Weather w;
    const struct {
        double height, latitude, density, temperature, n2;
    } cases[] = {
        {400.0, 60.0, 4.075421960521622e-12, 1241.4161300191206, 19982109255734.543},
        {100.0, 60.0, 3.584426304113334e-07, 206.8877764036055, 6.115825598224634e+18},
        {50.0, 60.0, 0.001294709015928567, 279.555112954128, 2.104369643783158e+22},
        {10.0, 60.0, 0.4059139375799179, 227.4179808272618, 6.597567157737312e+24},
        {1000.0, -30.0, 4.0915773557163305e-15, 1111.1454680579366, 4670681.824992871},
    };
    for (const auto &c : cases) {
        // This form takes kilometres and degrees, unlike the position form below, which takes
        // metres.
        const Nrlmsise00Result r = nrlmsise00(172.0, 29000.0, c.height, c.latitude, -70.0, 16.0, w);
        // Compared as ratios, because the densities run from about 4e-15 to 0.4 and no single
        // absolute bound would suit them all.
        EXPECT_NEAR(r.density / c.density, 1.0, 1e-13) << c.height;
        EXPECT_NEAR(r.temperature / c.temperature, 1.0, 1e-13) << c.height;
        EXPECT_NEAR(r.n2 / c.n2, 1.0, 1e-13) << c.height;
    }
    // On the equator, 10 m below the ellipsoid: the position form must answer NaN there.
    const double below[3] = {WGS84.equatorial_radius - 10.0, 0.0, 0.0};
    EXPECT_TRUE(std::isnan(nrlmsise00_density(below, 1.0, 0.0, w)));
}

}  // namespace
