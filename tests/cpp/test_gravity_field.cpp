// The spherical-harmonic field against independent evaluations: plain (unnormalised) Legendre
// functions from their polynomials at low degree, and at every degree to 360 a long-double sum
// in spherical coordinates (the gradient through r, latitude and longitude); the acceleration
// against the gradient of the potential; the number-type template on a jet against central
// differences; and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "gravity_field.h"
#include "jet.h"
#include "morvantic/gravity.h"

namespace {

using morvantic::model::GravityField;
using morvantic::model::GravityFieldSource;
using LD = long double;
using morvantic_test::Jet;

constexpr double kMu = 3.986004415e14, kR = 6378136.3;

// Triangular packing: degree n starts at n(n + 1) / 2, so (2, 0) is entry 3 and (3, 2) is entry 8.
// Callers must keep 0 <= m <= n.
std::size_t index(int n, int m) { return std::size_t(n) * std::size_t(n + 1) / 2 + std::size_t(m); }

// Coefficients of a field like the Earth's: C20 of EGM96, the rest random with Kaula's decay.
struct Coefficients {
    int degree;
    std::vector<double> c, s;
};
// Draws are made in order of degree, so with the same seed a field of degree 8 has the same
// coefficients as the start of one of degree 360. Degree 1 stays zero and uses up no draws.
Coefficients earth_like(int degree, unsigned seed = 7) {
    Coefficients k{degree, std::vector<double>(index(degree, degree) + 1),
                   std::vector<double>(index(degree, degree) + 1)};
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    for (int n = 0; n <= degree; ++n)
        for (int m = 0; m <= n; ++m) {
            if (n == 1) continue;
            const double kaula = 1e-5 / (double(n) * n);
            k.c[index(n, m)] = kaula * normal(rng);
            k.s[index(n, m)] = m == 0 ? 0.0 : kaula * normal(rng);
        }
    // This line must follow the loop: at n = 0 the decay divides by zero and leaves an infinity or
    // NaN in c[0], which is replaced here by the 1 of the point mass.
    if (degree >= 0) k.c[0] = 1.0;
    if (degree >= 2) k.c[index(2, 0)] = -0.484165371736e-03;
    return k;
}

std::unique_ptr<GravityField> field_of(const Coefficients &k, int degree, int order, bool central = true) {
    return GravityField::make(GravityFieldSource{k.degree, k.c.data(), k.s.data(), degree, order, central ? 1 : 0, kMu,
                                                 kR, morvantic::model::kTideFree});
}

struct Spherical {
    LD r, lat, lon;
};
Spherical at(LD r, LD lat_deg, LD lon_deg) {
    const LD d = 3.14159265358979323846264338327950288L / 180;
    return {r, lat_deg * d, lon_deg * d};
}
void cartesian(const Spherical &p, double x[3]) {
    x[0] = double(p.r * std::cos(p.lat) * std::cos(p.lon));
    x[1] = double(p.r * std::cos(p.lat) * std::sin(p.lon));
    x[2] = double(p.r * std::sin(p.lat));
}
// The position actually evaluated (the doubles), back in spherical coordinates.
Spherical spherical(const double x[3]) {
    const LD X = x[0], Y = x[1], Z = x[2];
    const LD h = std::sqrt(X * X + Y * Y);
    // Latitude comes from atan2 of height and axial distance and not from the arcsine of Z / r,
    // which loses digits near the poles, where several of the places lie.
    return {std::sqrt(h * h + Z * Z), std::atan2(Z, h), std::atan2(Y, X)};
}

// Normalised associated Legendre functions Pbar_nm(sin lat) (table n, m) by one of two routes.
using Table = std::vector<std::vector<LD>>;

LD factorial(int n) {
    LD f = 1;
    for (int i = 2; i <= n; ++i) f *= i;
    return f;
}
LD normalisation(int n, int m) {
    return std::sqrt((m == 0 ? 1 : 2) * (2 * n + 1) * factorial(n - m) / factorial(n + m));
}

// Plain functions: P_n from Bonnet's recursion on polynomial coefficients, differentiated m
// times and multiplied by cos^m lat; then normalised.
Table plain_legendre(int degree, LD lat) {
    // Row n holds the coefficients of P_n with the constant first, n + 1 of them. The rows go one
    // degree past the one asked for, so the recursion below ends at degree + 1.
    std::vector<std::vector<LD>> poly(degree + 2);
    poly[0] = {1};
    poly[1] = {0, 1};
    for (int n = 1; n < degree + 1; ++n) {  // (n+1) P_(n+1) = (2n+1) t P_n - n P_(n-1)
        poly[n + 1].assign(n + 2, 0);
        // For n = 1 this adds 3 / 2 at t^2, and the next loop takes 1 / 2 from the constant,
        // giving P_2 = 1.5 t^2 - 0.5.
        for (int i = 0; i <= n; ++i) poly[n + 1][i + 1] += (2 * n + 1) * poly[n][i] / (n + 1);
        for (int i = 0; i < n; ++i) poly[n + 1][i] -= n * poly[n - 1][i] / (n + 1);
    }
    const LD t = std::sin(lat), c = std::cos(lat);
    // The extra columns stay zero, so that the derivative in reference_acceleration can read
    // p[n][m + 1] at m = n without leaving the row.
    Table p(degree + 2, std::vector<LD>(degree + 3, 0));
    for (int n = 0; n <= degree + 1; ++n)
        for (int m = 0; m <= n; ++m) {
            // A copy is differentiated, as poly[n] is needed again for the next m. P_2 goes from
            // {-0.5, 0, 1.5} to {0, 3} and then {3}; since m <= n, at least one coefficient is
            // left.
            std::vector<LD> d = poly[n];
            for (int k = 0; k < m; ++k) {
                for (std::size_t i = 0; i + 1 < d.size(); ++i) d[i] = d[i + 1] * LD(i + 1);
                d.pop_back();
            }
            LD v = 0;
            // Horner's rule from the highest power down. Testing i before the decrement lets the
            // unsigned index reach 0 and stop there.
            for (std::size_t i = d.size(); i-- > 0;) v = v * t + d[i];
            p[n][m] = normalisation(n, m) * std::pow(c, LD(m)) * v;
        }
    return p;
}

// The normalised functions by the forward-column recursion in latitude.
Table column_legendre(int degree, LD lat) {
    const LD t = std::sin(lat), c = std::cos(lat);
    Table p(degree + 2, std::vector<LD>(degree + 3, 0));
    p[0][0] = 1;
    for (int m = 0; m <= degree + 1; ++m) {
        // The diagonal step below would give sqrt(3/2) at m = 1. The normalisation doubles its
        // factor between m = 0 and m = 1, so this first step needs sqrt(3).
        if (m == 1) p[1][1] = std::sqrt(LD(3)) * c;
        if (m >= 2) p[m][m] = std::sqrt(LD(2 * m + 1) / LD(2 * m)) * c * p[m - 1][m - 1];
        for (int n = m + 1; n <= degree + 1; ++n) {
            // For n = 2, m = 1 this is sqrt(3 * 5 / (1 * 3)) = sqrt(5), and p[2][1] becomes
            // sqrt(15) t c, as in the plain route.
            const LD a = std::sqrt(LD(2 * n - 1) * LD(2 * n + 1) / (LD(n - m) * LD(n + m)));
            const LD b =
                n - 2 >= m
                    ? std::sqrt(LD(2 * n + 1) * LD(n + m - 1) * LD(n - m - 1) / (LD(2 * n - 3) * LD(n + m) * LD(n - m)))
                    : 0;
            // Just below the diagonal there is one predecessor. The condition also keeps n - 2
            // from becoming -1 as an index when n = 1 and m = 0.
            p[n][m] = a * t * p[n - 1][m] - (n - 2 >= m ? b * p[n - 2][m] : 0);
        }
    }
    return p;
}

// The acceleration as the gradient in spherical coordinates, in long double.
void reference_acceleration(const Coefficients &k, int degree, int order, bool central, const Table &p,
                            const Spherical &q, LD a[3]) {
    // Both this tangent and the division by cos(lat) at the end grow without bound at a pole, so
    // the reference is used near the poles but not on them.
    const LD t = std::tan(q.lat);
    LD dr = 0, dlat = 0, dlon = 0;
    for (int n = central ? 0 : 1; n <= degree; ++n) {
        const LD scale = std::pow(LD(kR) / q.r, LD(n));
        LD sr = 0, sl = 0, sg = 0;
        for (int m = 0; m <= n && m <= order; ++m) {
            const LD C = k.c[index(n, m)], S = k.s[index(n, m)];
            const LD cm = std::cos(m * q.lon), sm = std::sin(m * q.lon);
            // Derivative of the normalised function with respect to latitude. The 0.5 at m = 0
            // makes up for the changed normalisation between orders 0 and 1: for n = 1 the root is
            // sqrt(0.5 * 1 * 2) = 1, and the derivative of sqrt(3) sin(lat) comes out as sqrt(3)
            // cos(lat).
            const LD dp = std::sqrt(LD(m == 0 ? 0.5 : 1) * (n - m) * (n + m + 1)) * p[n][m + 1] - m * t * p[n][m];
            sr += p[n][m] * (C * cm + S * sm);
            sl += dp * (C * cm + S * sm);
            sg += m * p[n][m] * (S * cm - C * sm);
        }
        // The potential of degree n falls as r^-(n + 1), hence the factor and its sign. With n = 0
        // and C = 1 this leaves -1, which is the pull -kMu / r^2.
        dr += -(n + 1) * scale * sr;
        dlat += scale * sl;
        dlon += scale * sg;
    }
    const LD gm = LD(kMu) / (q.r * q.r);  // dU/dr = gm dr; (1/r) dU/dlat = gm dlat; ...
    const LD er[3] = {std::cos(q.lat) * std::cos(q.lon), std::cos(q.lat) * std::sin(q.lon), std::sin(q.lat)};
    const LD el[3] = {-std::sin(q.lat) * std::cos(q.lon), -std::sin(q.lat) * std::sin(q.lon), std::cos(q.lat)};
    const LD eg[3] = {-std::sin(q.lon), std::cos(q.lon), 0};
    for (int i = 0; i < 3; ++i) a[i] = gm * (dr * er[i] + dlat * el[i] + dlon / std::cos(q.lat) * eg[i]);
}

// Length of the difference over length of the reference, so a component that happens to be near
// zero does not blow up the error. The reference must not be the zero vector.
double relative_error(const double a[3], const LD b[3]) {
    LD d = 0, n = 0;
    for (int i = 0; i < 3; ++i) {
        d += (a[i] - b[i]) * (a[i] - b[i]);
        n += b[i] * b[i];
    }
    return double(std::sqrt(d / n));
}

struct Place {
    const char *name;
    double altitude, lat, lon;
};
// The polar places stop at 89.9999 degrees, about 12 m from the axis at 400 km altitude, where the
// spherical reference still works. The axis itself has its own test below.
const Place kPlaces[] = {
    {"equator LEO", 400e3, 0.0, 17.3},
    {"north pole LEO", 400e3, 89.9999, -123.4},
    {"south pole LEO", 400e3, -89.9999, 77.7},
    {"mid latitude surface", 0.0, 37.1, 201.5},
    {"equator surface", 0.0, 0.0, -90.0},
    {"south pole surface", 0.0, -89.9999, 0.3},
    {"GEO", 35786e3, 0.02, 75.0},
    {"SSO", 700e3, -61.2, 300.1},
};

// Plain Legendre functions at low degree: each term is checked independently of the recursions.
TEST(GravityField, MatchesPlainLegendreFunctionsAtLowDegree) {
    const Coefficients k = earth_like(8);
    for (const Place &place : kPlaces)
        for (int degree : {2, 4, 8})
            for (int order : {0, degree / 2, degree})
                for (bool central : {true, false}) {
                    auto field = field_of(k, degree, order, central);
                    ASSERT_TRUE(field);
                    Spherical q = at(kR + place.altitude, place.lat, place.lon);
                    double x[3], a[3];
                    cartesian(q, x);
                    // cartesian() rounds to double, so the angles are taken back from the rounded
                    // position. Otherwise the reference would belong to a slightly different
                    // point, and that shift would be counted as an error of the field.
                    q = spherical(x);
                    LD ref[3];
                    reference_acceleration(k, degree, order, central, plain_legendre(degree, q.lat), q, ref);
                    morvantic::model::gravity_acceleration(*field, x, a);
                    EXPECT_LT(relative_error(a, ref), 1e-14)
                        << place.name << " degree " << degree << " order " << order << " central " << central;
                }
}

// Every degree to 360, near the poles and on the equator: the long-double sum in spherical
// coordinates. Without the point mass the error is measured against the rest of the field.
TEST(GravityField, MatchesALongDoubleSumToDegree360) {
    const Coefficients k = earth_like(360);
    double worst[2] = {0, 0};
    for (const Place &place : kPlaces) {
        Spherical q = at(kR + place.altitude, place.lat, place.lon);
        double x[3];
        cartesian(q, x);
        q = spherical(x);
        // One table per place is enough: the recursion does not depend on the top degree, so
        // smaller fields read the first rows of the same table.
        const Table p = column_legendre(360, q.lat);
        for (int degree : {2, 3, 20, 70, 120, 250, 360})
            for (bool central : {true, false}) {
                auto field = field_of(k, degree, degree, central);
                ASSERT_TRUE(field);
                double a[3];
                LD ref[3];
                morvantic::model::gravity_acceleration(*field, x, a);
                reference_acceleration(k, degree, degree, central, p, q, ref);
                // Without the point mass, at the surface, the terms of degree 360 are not damped
                // by (R/r)^n and the sum is 3e-3 of the whole field's.
                EXPECT_LT(relative_error(a, ref), central ? 1e-14 : 4e-14)
                    << place.name << " degree " << degree << " central " << central;
                worst[central] = std::fmax(worst[central], relative_error(a, ref));
            }
    }
    std::printf("largest relative error: %.2g with the point mass, %.2g without\n", worst[1], worst[0]);
}

// The two routes to the reference agree with each other where both are accurate.
TEST(GravityField, ReferenceRoutesAgree) {
    for (double lat : {0.0, 45.0, 89.9999, -89.9999}) {
        const Table a = plain_legendre(10, at(1, lat, 0).lat), b = column_legendre(10, at(1, lat, 0).lat);
        for (int n = 0; n <= 10; ++n)
            for (int m = 0; m <= n; ++m)
                EXPECT_NEAR(double(a[n][m]), double(b[n][m]), 1e-15 * (1 + std::fabs(double(b[n][m]))));
    }
}

// The acceleration is the gradient of the potential: fourth-order central differences of the
// potential in long double.
TEST(GravityField, AccelerationIsTheGradientOfThePotential) {
    const Coefficients k = earth_like(120);
    for (int degree : {2, 20, 120}) {
        // The point mass is left out, since its far larger potential would hide errors in the
        // harmonics, both in the relative error and in the differences.
        auto field = field_of(k, degree, degree, false);
        for (const Place &place : kPlaces) {
            double x[3], a[3];
            cartesian(at(kR + place.altitude, place.lat, place.lon), x);
            morvantic::model::gravity_acceleration(*field, x, a);
            const LD h = 20.0L;
            LD g[3];
            for (int i = 0; i < 3; ++i) {
                auto u = [&](LD dx) {
                    LD y[3] = {x[0], x[1], x[2]};
                    y[i] += dx;
                    return morvantic::model::gravity_potential(*field, y);
                };
                // Five-point formula with an error of order h^4. For u = x it gives (8 * 2h - 4h)
                // / (12h) = 1. The potential is taken in long double because the differences
                // cancel most of its digits.
                g[i] = (8 * (u(h) - u(-h)) - (u(2 * h) - u(-2 * h))) / (12 * h);
            }
            EXPECT_LT(relative_error(a, g), 1e-11) << place.name << " degree " << degree;
        }
    }
}

TEST(GravityField, JetsGiveTheDerivativesAlongAPath) {
    const Coefficients k = earth_like(70);
    for (bool central : {true, false}) {
        auto field = field_of(k, 70, 70, central);
        for (const Place &place : kPlaces) {
            double x[3];
            cartesian(at(kR + place.altitude, place.lat, place.lon), x);
            const double v[3] = {-2345.6, 6012.3, 3456.7}, w[3] = {1.2, -3.4, 2.2};  // velocity, half an acceleration
            Jet jx[3], ja[3];
            // Jet entries are coefficients of powers of time: the path is x + v t + w t^2. The
            // points xp and xm below follow the same path at h and -h.
            for (int i = 0; i < 3; ++i) jx[i] = {{x[i], v[i], w[i]}};
            morvantic::model::gravity_acceleration(*field, jx, ja);
            double a0[3];
            morvantic::model::gravity_acceleration(*field, x, a0);
            const double h = 0.05;
            double ap[3], am[3], xp[3], xm[3];
            for (int i = 0; i < 3; ++i) {
                xp[i] = x[i] + v[i] * h + w[i] * h * h;
                xm[i] = x[i] - v[i] * h + w[i] * h * h;
            }
            morvantic::model::gravity_acceleration(*field, xp, ap);
            morvantic::model::gravity_acceleration(*field, xm, am);
            double scale = 0;
            // The tolerance is set by the largest component, because a component near zero cannot
            // be met to a relative bound by differences.
            for (int i = 0; i < 3; ++i) scale = std::fmax(scale, std::fabs(ja[i].c[1]));
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(ja[i].c[0], a0[i]) << place.name;  // the value's bits are the double form's
                EXPECT_NEAR(ja[i].c[1], (ap[i] - am[i]) / (2 * h), 1e-6 * scale) << place.name;
                // The third entry is the coefficient of t^2, half the second derivative, so the
                // usual second difference is divided by 2 h^2 and not by h^2.
                EXPECT_NEAR(ja[i].c[2], (ap[i] - 2 * a0[i] + am[i]) / (2 * h * h), 1e-3 * scale) << place.name;
            }
        }
    }
}

TEST(GravityField, OnThePoleAndItsAxis) {
    const Coefficients k = earth_like(360);
    auto field = field_of(k, 360, 360);
    for (double z : {kR + 400e3, -(kR + 400e3), kR}) {
        // With x and y exactly zero the longitude is undefined and the distance from the axis is
        // zero, so a division by either distance or cosine would show up as a value that is not
        // finite.
        const double x[3] = {0.0, 0.0, z};
        double a[3];
        morvantic::model::gravity_acceleration(*field, x, a);
        for (double c : a) EXPECT_TRUE(std::isfinite(c));
        const Spherical q{std::fabs(LD(z)), z > 0 ? at(1, 89.99999999, 0).lat : at(1, -89.99999999, 0).lat, 0};
        double near[3];
        cartesian(q, near);
        double b[3];
        morvantic::model::gravity_acceleration(*field, near, b);
        EXPECT_LT(std::hypot(a[0] - b[0], std::hypot(a[1] - b[1], a[2] - b[2])), 1e-6);  // 1 mm off the pole
    }
}

TEST(GravityField, KeepsOnlyTheTermsOfTheSeries) {
    // S_n0 multiplies sin(0): what a file holds there changes nothing.
    Coefficients k = earth_like(40);
    // The copy is made before S_n0 is filled in, so it keeps zeros there. Comparing the two fields
    // therefore tests the truncation and the unused sine terms together.
    Coefficients zeroed = k;
    for (int n = 0; n <= 40; ++n) k.s[index(n, 0)] = 1e-3;
    for (int n = 0; n <= 40; ++n)
        for (int m = 0; m <= n; ++m)
            if (n > 30 || m > 12) zeroed.c[index(n, m)] = zeroed.s[index(n, m)] = 0;
    auto truncated = field_of(k, 30, 12), full = field_of(zeroed, 40, 40);
    EXPECT_EQ(truncated->c(30, 12), k.c[index(30, 12)]);
    EXPECT_EQ(truncated->c(31, 12), 0.0);
    double x[3], a[3], b[3];
    cartesian(at(kR + 500e3, 12.0, 34.0), x);
    morvantic::model::gravity_acceleration(*truncated, x, a);
    morvantic::model::gravity_acceleration(*full, x, b);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-15 * 9.0);
}

TEST(GravityField, RefusesWhatIsNotAField) {
    const Coefficients k = earth_like(10);
    const double inf = INFINITY, nan = NAN;
    struct Case {
        const char *what;
        int source, degree, order;
        double mu, radius;
        int tide;
    } cases[] = {
        {"order above degree", 10, 4, 5, kMu, kR, 1},
        {"degree above the source", 10, 11, 2, kMu, kR, 1},
        {"negative order", 10, 4, -1, kMu, kR, 1},
        {"negative degree", 10, -1, -1, kMu, kR, 1},
        {"mu zero", 10, 4, 4, 0.0, kR, 1},
        {"mu infinite", 10, 4, 4, inf, kR, 1},
        {"radius NaN", 10, 4, 4, kMu, nan, 1},
        {"radius negative", 10, 4, 4, kMu, -kR, 1},
        {"tide system", 10, 4, 4, kMu, kR, 7},
        {"degree above the largest", 1001, 1001, 0, kMu, kR, 1},
    };
    // The last case raises the source degree to 1001 as well, so that it is not refused for
    // exceeding the source. The arrays hold degree 10, so the refusal has to come before any
    // coefficient is read.
    for (const Case &c : cases)
        EXPECT_EQ(morvantic_gravity_field_open(c.source, k.c.data(), k.s.data(), c.degree, c.order, 1, c.mu, c.radius,
                                               c.tide),
                  nullptr)
            << c.what;
    EXPECT_EQ(morvantic_gravity_field_open(10, nullptr, k.s.data(), 4, 4, 1, kMu, kR, 1), nullptr);
    Coefficients bad = k;
    // Entry (3, 2) lies inside a field of degree 4 and order 4, which is refused, but outside one
    // of order 1, which opens below from the same arrays.
    bad.s[index(3, 2)] = nan;
    EXPECT_EQ(morvantic_gravity_field_open(10, bad.c.data(), bad.s.data(), 4, 4, 1, kMu, kR, 1), nullptr);
    // A coefficient beyond what is kept may be anything.
    MorvanticGravityField *kept = morvantic_gravity_field_open(10, bad.c.data(), bad.s.data(), 4, 1, 1, kMu, kR, 1);
    EXPECT_NE(kept, nullptr);
    morvantic_gravity_field_close(kept);
    EXPECT_EQ(morvantic_gravity_accelerations(nullptr, 1, k.c.data(), bad.c.data()), 0);
}

}  // namespace
