// The third-body, shadow and radiation-pressure terms (model/): against direct evaluations
// in higher precision, an independent geometry of the shadow, and on a jet type against
// central differences of their double form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "morvantic/bodies.h"
#include "morvantic/types.h"
#include "shadow.h"
#include "solar_pressure.h"
#include "third_body.h"

namespace {

using morvantic::model::ShadowParams;

// Lengths here are in metres and GM in m^3/s^2. The solar-pressure tests count on kAU being the
// same distance as the model's kAstronomicalUnit: a Sun put at kAU must give the reference
// pressure unscaled, to about fifteen digits.
constexpr double kAU = 1.495978707e11;
constexpr double kSunGM = 1.32712440041279419e20, kMoonGM = 4.902800118e12;

// --- quadruple precision for the direct forms ---------------------------------------------
using Quad = __float128;
// Zero, negative and NaN arguments all fail x > 0 and give 0, so a NaN going in is not reported by
// this root.
Quad sqrt_quad(Quad x) {
    if (!(x > 0)) return 0;
    Quad y = std::sqrt(static_cast<long double>(x));
    // Each Newton step about doubles the correct digits. From the 64 bits of an x87 long double,
    // one step already reaches the 113 bits of the quad type, and the others are margin.
    for (int k = 0; k < 3; ++k) y = 0.5 * (y + x / y);  // Newton from the long double root
    return y;
}

template <class R>
R root(R x) {
    // The choice is made at compile time because std::sqrt has no standard overload for
    // __float128. With a plain if, both branches would have to compile for every R.
    if constexpr (std::is_same_v<R, Quad>)
        return sqrt_quad(x);
    else
        return std::sqrt(x);
}

// GM ((s - r) / |s - r|^3 - s / |s|^3), the two terms formed apart and subtracted.
template <class R>
void direct_third_body(double gm, const double x[3], const double s[3], R a[3]) {
    // Everything below runs in R, so the instantiation alone decides how many digits survive the
    // final subtraction.
    R d[3], dd = 0, ss = 0;
    // Both operands are widened before subtracting. A difference formed in double would already be
    // rounded, and no later precision would bring the digits back.
    for (int k = 0; k < 3; ++k) d[k] = static_cast<R>(s[k]) - static_cast<R>(x[k]);
    for (int k = 0; k < 3; ++k) dd += d[k] * d[k], ss += static_cast<R>(s[k]) * static_cast<R>(s[k]);
    const R d3 = dd * root(dd), s3 = ss * root(ss);
    // The two terms nearly cancel when r is much smaller than s: they agree to about r/s, and that
    // share of the digits is lost. At 1 m from the centre with the Sun at 1.5e11 m, r/s is 7e-12,
    // so some eleven digits go.
    for (int k = 0; k < 3; ++k) a[k] = static_cast<R>(gm) * (d[k] / d3 - static_cast<R>(s[k]) / s3);
}

// The norm of the difference over the norm of b, so b must be the reference. The sums stay in R
// and only their ratio is narrowed. A zero reference gives 0/0, a NaN, which fails EXPECT_LT
// rather than passing.
template <class R>
double relative_error(const double a[3], const R b[3]) {
    R e = 0, n = 0;
    for (int k = 0; k < 3; ++k) e += (static_cast<R>(a[k]) - b[k]) * (static_cast<R>(a[k]) - b[k]), n += b[k] * b[k];
    return std::sqrt(static_cast<double>(e / n));
}

// One geometry: x is the satellite and s the attracting body, both from the Earth's centre. The
// text in what is printed only when an expectation fails.
struct BodyCase {
    const char *what;
    double gm, x[3], s[3];
    bool long_double_enough;  // the direct form in long double is itself within 1e-15 here
};

TEST(ThirdBody, BattinFormAgainstTheDirectFormInHigherPrecision) {
    // The ratio r/s runs from 7e-12 (one metre against the Sun) to about 2.4 (9.06e8 m against the
    // Moon's 3.84e8 m), so both the heavy cancellation and the range where the body is nearer than
    // the satellite are met.
    const BodyCase cases[] = {
        {"LEO, the Sun", kSunGM, {6778137.0, -1234.5, 512.25}, {0.3 * kAU, -0.85 * kAU, -0.37 * kAU}, true},
        {"LEO, the Moon", kMoonGM, {-4.1e6, 4.9e6, 2.2e6}, {3.1e8, 2.1e8, 0.9e8}, true},
        {"GEO, the Moon", kMoonGM, {42164e3, 0.0, 0.0}, {-2.5e8, 2.9e8, -0.4e8}, true},
        {"GEO, the Sun", kSunGM, {0.0, -42164e3, 0.0}, {0.98 * kAU, 0.1 * kAU, 0.04 * kAU}, true},
        {"one metre from the centre, the Sun", kSunGM, {0.6, -0.8, 0.0}, {kAU, 0.0, 0.0}, false},
        {"a kilometre from the centre, the Moon", kMoonGM, {1e3, 0.0, 0.0}, {0.0, 3.84e8, 0.0}, false},
        {"near the Moon (q near -1)", kMoonGM, {3.84e8 - 2e6, 1e5, 0.0}, {3.84e8, 0.0, 0.0}, true},
        {"beyond the Moon (q above 1)", kMoonGM, {-9e8, 1e8, 3e7}, {3.84e8, 0.0, 0.0}, true},
        {"the body in the plane, off axis", kSunGM, {2e7, 2e7, 0.0}, {0.0, 0.0, kAU}, true},
    };
    for (const BodyCase &c : cases) {
        double a[3];
        morvantic::model::third_body_acceleration(morvantic::model::ThirdBodyParams{c.gm}, c.x, c.s, a);
        Quad quad[3];
        // The element type of the output array picks the precision of the direct form: quad here,
        // long double below.
        direct_third_body(c.gm, c.x, c.s, quad);
        EXPECT_LT(relative_error(a, quad), 1e-13) << c.what;
        // A second reference whose root comes from the library instead of sqrt_quad. It is skipped
        // for the two positions near the centre, where the cancellation would eat into the long
        // double digits too.
        if (c.long_double_enough) {
            long double extended[3];
            direct_third_body(c.gm, c.x, c.s, extended);
            EXPECT_LT(relative_error(a, extended), 1e-13) << c.what;
        }
    }
}

TEST(ThirdBody, TheDirectFormInDoubleLosesDigitsNearTheEarth) {
    // What the Battin form is for: the same geometry in plain double is far off 1e-13.
    const double x[3] = {6778137.0, 0.0, 0.0}, s[3] = {0.3 * kAU, -0.85 * kAU, -0.37 * kAU};
    double naive[3], battin[3];
    direct_third_body<double>(kSunGM, x, s, naive);
    morvantic::model::third_body_acceleration(morvantic::model::ThirdBodyParams{kSunGM}, x, s, battin);
    Quad quad[3];
    direct_third_body(kSunGM, x, s, quad);
    // With r = 6.78e6 m and s = 1.46e11 m the terms agree to 4.7e-5, so a double rounding of
    // 1.1e-16 grows to about 2e-12, well over the bound. If this expectation failed, the geometry
    // would no longer show the loss.
    EXPECT_GT(relative_error(naive, quad), 1e-13);
    EXPECT_LT(relative_error(battin, quad), 1e-15);
}

// --- the shadow, from its angles -------------------------------------------------------------
// Apparent radii and separation in long double with inverse trigonometric functions, and the
// disks' overlap from the intersection of two circles (the triangle of the centres and a
// crossing).
long double independent_fraction(const double x[3], const double s[3]) {
    // Here u runs from the satellite to the Sun and -x from the satellite to the Earth's centre,
    // hence the minus sign in dot: c below is the angle between the two centres as the satellite
    // sees them.
    long double r = 0, d = 0, dot = 0;
    for (int k = 0; k < 3; ++k) {
        const long double u = static_cast<long double>(s[k]) - x[k];
        r += static_cast<long double>(x[k]) * x[k], d += u * u, dot += -static_cast<long double>(x[k]) * u;
    }
    r = std::sqrt(r), d = std::sqrt(d);
    // The arcsine needs r of at least EARTH_RADIUS. A point inside the Earth would give NaN, so
    // callers pass only points outside it.
    const long double b = std::asin(EARTH_RADIUS / r), a = std::asin(morvantic::model::kSunRadius / d);
    const long double c = std::acos(dot / (r * d));
    // The disks are apart or just touch. This and the next test must come before the circle
    // formula, whose arccosines leave [-1, 1] when the circles do not cross and which divides by
    // c.
    if (c >= a + b) return 1;
    // One disk lies wholly within the other. A larger Earth hides the Sun; a smaller one leaves a
    // ring, 1 - (b/a)^2 of the Sun's area.
    if (c <= std::fabs(a - b)) return b > a ? 0 : 1 - (b * b) / (a * a);
    // Two circular sectors less the kite made by the centres and the crossings. By Heron's formula
    // a triangle is a quarter of the root, and the kite is two triangles, hence 0.5. The angles
    // are treated as lengths in a plane.
    const long double overlap = a * a * std::acos((c * c + a * a - b * b) / (2 * a * c)) +
                                b * b * std::acos((c * c + b * b - a * a) / (2 * b * c)) -
                                0.5L * std::sqrt((-c + a + b) * (c + a - b) * (c - a + b) * (c + a + b));
    return 1 - overlap / (3.14159265358979323846264338327950288L * a * a);
}

// The overlap again, by integrating the common chord's length across the Sun's disk.
double integrated_fraction(double a, double b, double c) {
    // Simpson's rule needs an even number of intervals.
    const int n = 200000;
    // The stretch both disks cover; if it is empty they do not overlap and the whole Sun shows.
    const double lo = std::max(-a, c - b), hi = std::min(a, c + b);
    if (!(hi > lo)) return 1.0;
    auto chord = [&](double x) {
        const double one = a * a - x * x, two = b * b - (x - c) * (x - c);
        // At the ends of the range a rounded difference can fall just below zero, and its root
        // would be NaN; the inner max prevents that.
        return 2.0 * std::sqrt(std::max(0.0, std::min(one, two)));
    };
    double sum = chord(lo) + chord(hi);
    const double h = (hi - lo) / n;
    // Simpson weights 1, 4, 2, ..., 4, 1. The chord falls to zero like a square root at the ends,
    // so the rule converges more slowly than on a smooth function, one reason for the loose 1e-6
    // in the comparison.
    for (int i = 1; i < n; ++i) sum += (i % 2 ? 4.0 : 2.0) * chord(lo + i * h);
    return 1.0 - (sum * h / 3.0) / (M_PI * a * a);
}

const ShadowParams kConical{morvantic::model::kConicalShadow, EARTH_RADIUS, morvantic::model::kSunRadius};
const ShadowParams kCylindrical{morvantic::model::kCylindricalShadow, EARTH_RADIUS, morvantic::model::kSunRadius};
// With the Sun on +x the shadow stretches along -x, so in the tests a negative first coordinate
// means behind the Earth and the other two measure the distance from the axis.
const double kSun[3] = {kAU, 0.0, 0.0};

TEST(Shadow, ConicalAgainstTheAnglesAcrossUmbraPenumbraAndSun) {
    // Behind the Earth at LEO and GEO distances, across the shadow from its axis outwards.
    for (double behind : {7.0e6, 4.2164e7, 1.0e9}) {
        // Counts of each regime, so that a sweep which missed one would fail instead of passing
        // with nothing tested there.
        int in_umbra = 0, in_penumbra = 0, in_sun = 0;
        for (int i = 0; i <= 4000; ++i) {
            // Steps of about 3.2 km. At 7e6 m behind, the penumbra is some 65 km wide, so about
            // twenty samples fall in it. At 1e9 m its outer edge is near 1.11e7 m from the axis,
            // still inside the 1.28e7 m swept.
            const double x[3] = {-behind, 2.0 * EARTH_RADIUS * (i / 4000.0), 1.0e3};
            const double nu = morvantic::model::conical_illuminated_fraction(kConical, x, kSun);
            const long double expected = independent_fraction(x, kSun);
            ASSERT_NEAR(nu, static_cast<double>(expected), 2e-12) << behind << " " << x[1];
            ASSERT_GE(nu, 0.0);
            ASSERT_LE(nu, 1.0);
            // The comparisons with 0.0 and 1.0 are exact on purpose: full shadow and full sunlight
            // must come out as those very values, not as values rounded near them.
            in_umbra += nu == 0.0, in_sun += nu == 1.0, in_penumbra += nu > 0.0 && nu < 1.0;
        }
        EXPECT_GT(in_umbra, 0) << behind;
        EXPECT_GT(in_penumbra, 0) << behind;
        EXPECT_GT(in_sun, 0) << behind;
    }
}

TEST(Shadow, PenumbraAgainstTheOverlapIntegrated) {
    // At this distance the penumbra runs from about 6.18e6 to 6.58e6 m off the axis, so all four
    // heights lie inside it.
    for (double y : {6.30e6, 6.36e6, 6.40e6, 6.44e6}) {
        const double x[3] = {-4.2164e7, y, 0.0};
        double r = std::hypot(x[0], x[1]), d = std::hypot(kAU - x[0], x[1]);
        const double b = std::asin(EARTH_RADIUS / r), a = std::asin(morvantic::model::kSunRadius / d);
        // The vector to the Sun is (kAU - x[0], -x[1]), so its product with the position is x[0]
        // (kAU - x[0]) - x[1]^2. The sign is turned because the Earth lies along -x.
        const double c = std::acos(-(x[0] * (kAU - x[0]) - x[1] * x[1]) / (r * d));
        const double nu = morvantic::model::conical_illuminated_fraction(kConical, x, kSun);
        EXPECT_GT(nu, 0.0);
        EXPECT_LT(nu, 1.0);
        EXPECT_NEAR(nu, integrated_fraction(a, b, c), 1e-6) << y;
    }
}

TEST(Shadow, LimitsAndTheAnnularEclipse) {
    // At pole the Sun stands 90 degrees from the Earth's centre while the Earth's disk reaches
    // only about 66 degrees (the arcsine of 6378/7000), so the Sun is clear of it.
    const double day[3] = {7e6, 0.0, 0.0}, axis[3] = {-7e6, 0.0, 0.0}, pole[3] = {0.0, 0.0, 7e6};
    EXPECT_EQ(morvantic::model::conical_illuminated_fraction(kConical, day, kSun), 1.0);
    EXPECT_EQ(morvantic::model::conical_illuminated_fraction(kConical, axis, kSun), 0.0);
    EXPECT_EQ(morvantic::model::conical_illuminated_fraction(kConical, pole, kSun), 1.0);
    // Past the umbra's tip (some 1.4e9 m behind) the Earth is a disk inside the Sun's.
    const double far[3] = {-3e9, 0.0, 0.0};
    const double nu = morvantic::model::conical_illuminated_fraction(kConical, far, kSun);
    // Here b is about 2.13e-3 and a about 4.56e-3, so the ring left showing is 1 - (2.13/4.56)^2,
    // about 0.78 of the Sun.
    EXPECT_NEAR(nu, static_cast<double>(independent_fraction(far, kSun)), 1e-12);
    EXPECT_GT(nu, 0.0);
    EXPECT_LT(nu, 1.0);
    // Inside the Earth: its disk fills half the sky, and the Sun is set or risen.
    const double inside_day[3] = {1e6, 0.0, 0.0}, inside_night[3] = {-1e6, 0.0, 0.0};
    EXPECT_EQ(morvantic::model::conical_illuminated_fraction(kConical, inside_night, kSun), 0.0);
    // Only the range is asked for on the day side inside the Earth; the exact value there is not
    // fixed by this test.
    const double nu_day = morvantic::model::conical_illuminated_fraction(kConical, inside_day, kSun);
    EXPECT_TRUE(nu_day >= 0.0 && nu_day <= 1.0);
    // Comparisons with NaN are false, so a chain of branches could drop through to a definite 0 or
    // 1. The fraction has to hand the NaN on instead.
    const double nan[3] = {NAN, 0.0, 0.0};
    EXPECT_TRUE(std::isnan(morvantic::model::conical_illuminated_fraction(kConical, nan, kSun)));
    EXPECT_TRUE(std::isnan(morvantic::model::cylindrical_illuminated_fraction(kCylindrical, nan, kSun)));
}

TEST(Shadow, CylindricalIsTheEarthsCylinderBehindIt) {
    // The cylinder does not taper: 6.3e6 m off the axis is dark at 7e6 m and at 4e8 m behind
    // alike, while 6.4e6 m is lit. A point on the axis is lit on the Sun's side, and dark from one
    // metre behind the centre.
    const struct {
        double x[3], nu;
    } cases[] = {
        {{-7e6, 6.3e6, 0.0}, 0.0}, {{-7e6, 6.4e6, 0.0}, 1.0}, {{7e6, 0.0, 0.0}, 1.0},
        {{-4e8, 0.0, 6.3e6}, 0.0}, {{-1.0, 0.0, 0.0}, 0.0},   {{0.0, 7e6, 0.0}, 1.0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(morvantic::model::cylindrical_illuminated_fraction(kCylindrical, c.x, kSun), c.nu) << c.x[1];
}

// One edge for the events and the pressure: the fraction drops below 1 exactly where the
// penumbra's function turns negative, and reaches 0 where the umbra's does.
TEST(Shadow, FractionEdgesAreThoseOfTheEventFunctions) {
    for (double behind : {7.0e6, 2.6e7, 4.2164e7}) {
        for (int edge = 0; edge < 2; ++edge) {
            // The event function along a line across the shadow at a fixed distance behind: the
            // penumbra's for edge 0, the umbra's for edge 1.
            auto g = [&](double y) {
                const double x[3] = {-behind, y, 0.0};
                const auto geometry = morvantic::model::shadow_geometry(kConical, x, kSun);
                return edge == 0 ? morvantic::model::penumbra_function(geometry)
                                 : morvantic::model::umbra_function(geometry);
            };
            double lo = 0.0, hi = 2.0 * EARTH_RADIUS;  // g < 0 at lo, >= 0 at hi
            // Bisection down to neighbouring doubles, about 1e-9 m apart here, in some fifty-odd
            // halvings. The sign rule for lo and hi holds throughout, so the two ends straddle the
            // edge with no double between them.
            while (std::nextafter(lo, hi) < hi) {
                const double mid = lo + 0.5 * (hi - lo);
                // A rounded midpoint can land on an end; stopping then keeps the loop from running
                // for ever.
                if (mid <= lo || mid >= hi) break;
                (g(mid) < 0.0 ? lo : hi) = mid;
            }
            // Since lo and hi are adjacent, the fraction has to change regime at the same double
            // as the event function. An edge computed by a differently rounded expression could
            // miss by one and fail.
            const double inside[3] = {-behind, lo, 0.0}, outside[3] = {-behind, hi, 0.0};
            const double nu_in = morvantic::model::conical_illuminated_fraction(kConical, inside, kSun);
            const double nu_out = morvantic::model::conical_illuminated_fraction(kConical, outside, kSun);
            if (edge == 0) {
                EXPECT_EQ(nu_out, 1.0) << behind;
                EXPECT_LT(nu_in, 1.0) << behind;
                EXPECT_GT(nu_in, 1.0 - 1e-6) << behind;
            } else {
                // Exactly 0 on the dark side but strictly positive on the next double out, and
                // tiny there: the fraction has no gap and no jump at the umbra's edge.
                EXPECT_EQ(nu_in, 0.0) << behind;
                EXPECT_GT(nu_out, 0.0) << behind;
                EXPECT_LT(nu_out, 1e-6) << behind;
            }
        }
    }
}

TEST(SolarPressure, SizeAndDirection) {
    const morvantic::model::SolarPressureParams p{morvantic::model::kSolarPressure, morvantic::model::kAstronomicalUnit,
                                                  1.3, 0.01, kConical};
    // On the day side at 1 AU from the Sun: P C_R A/m, straight away from it.
    const double sun[3] = {kAU + 7e6, 0.0, 0.0}, x[3] = {7e6, 0.0, 0.0};
    double a[3];
    morvantic::model::solar_pressure_acceleration(p, x, sun, a);
    // The product is 5.928e-8 m/s^2, and 1e-22 allows a relative error of only about 2e-15, so
    // this also pins the model's pressure constant at 4.56e-6. The sign is negative because the
    // Sun is on +x.
    EXPECT_NEAR(a[0], -4.56e-6 * 1.3 * 0.01, 1e-22);
    EXPECT_EQ(a[1], 0.0);
    EXPECT_EQ(a[2], 0.0);
    // Twice as far: a quarter; in the umbra: nothing; in the penumbra: nu times the sunlit value.
    const double far_sun[3] = {2.0 * kAU + 7e6, 0.0, 0.0};
    morvantic::model::solar_pressure_acceleration(p, x, far_sun, a);
    EXPECT_NEAR(a[0], -4.56e-6 * 1.3 * 0.01 / 4.0, 1e-22);
    const double night[3] = {-7e6, 0.0, 0.0};
    morvantic::model::solar_pressure_acceleration(p, night, kSun, a);
    // A negative zero passes too, as it compares equal to 0.0.
    EXPECT_EQ(a[0], 0.0);
    const double edge[3] = {-4.2164e7, 6.40e6, 0.0};
    const double nu = morvantic::model::conical_illuminated_fraction(kConical, edge, kSun);
    morvantic::model::solar_pressure_acceleration(p, edge, kSun, a);
    const double d = std::hypot(kAU + 4.2164e7, 6.40e6);
    // Every vector here has a zero third component, so two components give the whole size. The
    // factor (kAU / d)^2 is the inverse-square law from 1 AU.
    EXPECT_NEAR(std::hypot(a[0], a[1]), nu * 4.56e-6 * 1.3 * 0.01 * (kAU / d) * (kAU / d), 1e-20);
    EXPECT_GT(nu, 0.0);
    EXPECT_LT(nu, 1.0);
}

// --- the templates on a jet: value and first derivative ------------------------------------
struct Jet {
    double v, d;
    Jet(double value = 0.0, double derivative = 0.0) : v(value), d(derivative) {}
};
Jet operator+(Jet a, Jet b) { return {a.v + b.v, a.d + b.d}; }
Jet operator-(Jet a, Jet b) { return {a.v - b.v, a.d - b.d}; }
Jet operator-(Jet a) { return {-a.v, -a.d}; }
Jet operator*(Jet a, Jet b) { return {a.v * b.v, a.d * b.v + a.v * b.d}; }
// The value part must stay the plain double division, as in the other operators, because
// check_rates compares values bit for bit.
Jet operator/(Jet a, Jet b) { return {a.v / b.v, (a.d * b.v - a.v * b.d) / (b.v * b.v)}; }
Jet operator+(double a, Jet b) { return Jet(a) + b; }
Jet operator-(double a, Jet b) { return Jet(a) - b; }
Jet operator*(double a, Jet b) { return Jet(a) * b; }
Jet operator/(double a, Jet b) { return Jet(a) / b; }
Jet operator*(Jet a, double b) { return a * Jet(b); }
Jet operator+(Jet a, double b) { return a + Jet(b); }
// The argument must be positive: at zero the rate divides by zero.
Jet sqrt(Jet a) {
    const double s = std::sqrt(a.v);
    return {s, a.d / (2.0 * s)};
}
// The rate is that of the angle of (x, y) and is undefined when both are zero.
Jet atan2(Jet y, Jet x) { return {std::atan2(y.v, x.v), (x.v * y.d - y.v * x.d) / (x.v * x.v + y.v * y.v)}; }
// Jet has no comparison operators, so a template that must choose a branch can do so on this plain
// double.
double value(Jet a) { return a.v; }

// Along x + v t and s + w t: the jet's derivative at t = 0 against central differences.
template <class Term>
void check_rates(Term term, const double x[3], const double v[3], const double s[3], const double w[3], double h,
                 double tolerance, const char *what) {
    Jet xj[3], sj[3], aj[3];
    for (int k = 0; k < 3; ++k) xj[k] = Jet(x[k], v[k]), sj[k] = Jet(s[k], w[k]);
    term(xj, sj, aj);
    double plus[3], minus[3], xp[3], xm[3], sp[3], sm[3], at[3];
    for (int k = 0; k < 3; ++k)
        xp[k] = x[k] + h * v[k], xm[k] = x[k] - h * v[k], sp[k] = s[k] + h * w[k], sm[k] = s[k] - h * w[k];
    term(xp, sp, plus);
    term(xm, sm, minus);
    term(x, s, at);
    double scale = 0.0;
    // The tolerance is relative to the largest component's rate, so a component near zero is not
    // held to digits the difference lacks. If all rates are zero the tolerance is zero and the jet
    // must match exactly.
    for (int k = 0; k < 3; ++k) scale = std::max(scale, std::fabs((plus[k] - minus[k]) / (2.0 * h)));
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(aj[k].v, at[k]) << what;  // the jet's value is the double form, bit for bit
        EXPECT_NEAR(aj[k].d, (plus[k] - minus[k]) / (2.0 * h), tolerance * scale) << what << " " << k;
    }
}

TEST(Templates, JetRatesAgainstCentralDifferences) {
    const double leo[3] = {6778137.0, 1.0e5, -2.0e5}, leo_v[3] = {-100.0, 7500.0, 1200.0};
    const double sun[3] = {0.3 * kAU, -0.85 * kAU, -0.37 * kAU}, sun_v[3] = {27000.0, 9000.0, 4000.0};
    const double moon[3] = {3.1e8, 2.1e8, 0.9e8}, moon_v[3] = {-500.0, 800.0, 300.0};
    // Returns a generic lambda holding gm, so the same term can be instantiated for double and for
    // Jet.
    const auto third = [](double gm) {
        return [gm](const auto *x, const auto *s, auto *a) {
            morvantic::model::third_body_acceleration(morvantic::model::ThirdBodyParams{gm}, x, s, a);
        };
    };
    check_rates(third(kSunGM), leo, leo_v, sun, sun_v, 1.0, 1e-6, "the Sun's pull");
    check_rates(third(kMoonGM), leo, leo_v, moon, moon_v, 1.0, 1e-6, "the Moon's pull");
    // In the penumbra of a GEO orbit, where the fraction and so the pressure change fast.
    const double geo[3] = {-4.2164e7, 6.38e6, 0.0}, geo_v[3] = {0.0, 3074.7, 0.0}, zero[3] = {0.0, 0.0, 0.0};
    const auto fraction = [](const ShadowParams &params) {
        return [params](const auto *x, const auto *s, auto *a) {
            a[0] = morvantic::model::illuminated_fraction(params, x, s);
            // Fills the unused components with a zero of the right type, since check_rates
            // compares three.
            a[1] = a[2] = a[0] * 0.0;
        };
    };
    const double kSunFar[3] = {kAU, 0.0, 0.0};
    // In a step of 1e-2 s the satellite moves 31 m, against a penumbra some 390 km wide here, so
    // both difference points stay well inside it.
    check_rates(fraction(kConical), geo, geo_v, kSunFar, zero, 1e-2, 1e-6, "the penumbra's fraction");
    const auto pressure = [](const auto *x, const auto *s, auto *a) {
        const morvantic::model::SolarPressureParams p{morvantic::model::kSolarPressure,
                                                      morvantic::model::kAstronomicalUnit, 1.3, 0.01, kConical};
        morvantic::model::solar_pressure_acceleration(p, x, s, a);
    };
    check_rates(pressure, geo, geo_v, kSunFar, zero, 1e-2, 1e-6, "the pressure in the penumbra");
    // This position has a positive product with the Sun's direction, so it is on the day side: the
    // rate comes from the geometry alone, with the fraction resting at 1.
    check_rates(pressure, leo, leo_v, sun, sun_v, 1.0, 1e-6, "the pressure in sunlight");
    // The event functions' rates: how the events may have theirs.
    const auto penumbra = [](const auto *x, const auto *s, auto *a) {
        a[0] = morvantic::model::penumbra_function(morvantic::model::shadow_geometry(kConical, x, s));
        a[1] = morvantic::model::umbra_function(morvantic::model::shadow_geometry(kConical, x, s));
        a[2] = a[0] * 0.0;
    };
    check_rates(penumbra, geo, geo_v, sun, sun_v, 1.0, 1e-6, "the event functions");
}

// The engine's own jets (number.h): their first two rates against central differences, along
// straight lines, where the second rate is the curvature of the term alone.
template <class Term>
void check_engine_jet(Term term, const double x[3], const double v[3], const double s[3], const double w[3], double h,
                      const char *what) {
    using J = morvantic::model::Jet<3>;
    J xj[3], sj[3], aj[3];
    // The zero third coefficient makes the motion a straight line.
    for (int k = 0; k < 3; ++k) xj[k] = J{{x[k], v[k], 0.0}}, sj[k] = J{{s[k], w[k], 0.0}};
    term(xj, sj, aj);
    double plus[3], minus[3], at[3], xp[3], xm[3], sp[3], sm[3];
    for (int k = 0; k < 3; ++k)
        xp[k] = x[k] + h * v[k], xm[k] = x[k] - h * v[k], sp[k] = s[k] + h * w[k], sm[k] = s[k] - h * w[k];
    term(xp, sp, plus);
    term(xm, sm, minus);
    term(x, s, at);
    double first = 0.0, second = 0.0;
    for (int k = 0; k < 3; ++k) {
        first = std::max(first, std::fabs((plus[k] - minus[k]) / (2.0 * h)));
        second = std::max(second, std::fabs((plus[k] - 2.0 * at[k] + minus[k]) / (2.0 * h * h)));
    }
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(aj[k].c[0], at[k]) << what;
        EXPECT_NEAR(aj[k].c[1], (plus[k] - minus[k]) / (2.0 * h), 1e-6 * first) << what << " " << k;
        // A second difference subtracts nearly equal values and divides by h^2, so rounding hurts
        // it far more than the first; hence 1e-3 here against 1e-6 above.
        EXPECT_NEAR(aj[k].c[2], (plus[k] - 2.0 * at[k] + minus[k]) / (2.0 * h * h), 1e-3 * second) << what << " " << k;
    }
}

TEST(Templates, TheEnginesJetsTakeTheTerms) {
    const double leo[3] = {6778137.0, 1.0e5, -2.0e5}, leo_v[3] = {-100.0, 7500.0, 1200.0};
    const double sun[3] = {0.3 * kAU, -0.85 * kAU, -0.37 * kAU}, sun_v[3] = {27000.0, 9000.0, 4000.0};
    const double geo[3] = {-4.2164e7, 6.38e6, 0.0}, geo_v[3] = {0.0, 3074.7, 0.0}, zero[3] = {0.0, 0.0, 0.0};
    const double sun_far[3] = {kAU, 0.0, 0.0};
    // The step is 10 s, longer than the 1 s used for first rates alone, to keep the second
    // difference above the rounding of the values.
    check_engine_jet(
        [](const auto *x, const auto *s, auto *a) {
            morvantic::model::third_body_acceleration(morvantic::model::ThirdBodyParams{kSunGM}, x, s, a);
        },
        leo, leo_v, sun, sun_v, 10.0, "the Sun's pull");
    check_engine_jet(
        [](const auto *x, const auto *s, auto *a) {
            const morvantic::model::SolarPressureParams p{morvantic::model::kSolarPressure,
                                                          morvantic::model::kAstronomicalUnit, 1.3, 0.01, kConical};
            morvantic::model::solar_pressure_acceleration(p, x, s, a);
        },
        geo, geo_v, sun_far, zero, 0.05, "the pressure in the penumbra");
}

// --- the entry points over arrays ------------------------------------------------------------
TEST(BodiesEntryPoints, RefuseBadArgumentsAndKeepEachResultToItself) {
    // The second row has a NaN position, to show that one bad row yields NaN for itself while the
    // first is still computed and the call still returns 0.
    const double x[6] = {7e6, 0.0, 0.0, NAN, 0.0, 0.0}, s[6] = {kAU, 0.0, 0.0, kAU, 0.0, 0.0};
    // The starting ones and fives differ from the results expected, so an entry the call failed to
    // write would show.
    double a[6] = {1, 1, 1, 1, 1, 1}, nu[2] = {5, 5};
    EXPECT_EQ(morvantic_third_body_accelerations(2, x, s, kSunGM, a), 0);
    EXPECT_TRUE(std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]));
    EXPECT_TRUE(std::isnan(a[3]) && std::isnan(a[4]) && std::isnan(a[5]));
    EXPECT_EQ(morvantic_illuminated_fractions(2, x, s, MORVANTIC_SHADOW_CONICAL, nu), 0);
    EXPECT_EQ(nu[0], 1.0);
    EXPECT_TRUE(std::isnan(nu[1]));
    EXPECT_EQ(morvantic_solar_pressure_accelerations(2, x, s, 1.3, 0.01, MORVANTIC_SHADOW_CYLINDRICAL, a), 0);
    // With the Sun on +x the push is towards -x. Overwriting the earlier pull also shows this call
    // wrote its own results.
    EXPECT_LT(a[0], 0.0);
    EXPECT_TRUE(std::isnan(a[3]));
    // A count of zero succeeds even with null arrays.
    EXPECT_EQ(morvantic_third_body_accelerations(0, nullptr, nullptr, kSunGM, nullptr), 0);

    // A refused call must return -1 and write nothing; these sevens go through each refusal below
    // and are checked once at the end.
    double untouched[3] = {7, 7, 7};
    for (double gm : {-1.0, double(NAN), double(INFINITY)})
        EXPECT_EQ(morvantic_third_body_accelerations(1, x, s, gm, untouched), -1);
    EXPECT_EQ(morvantic_third_body_accelerations(1, nullptr, s, kSunGM, untouched), -1);
    EXPECT_EQ(morvantic_third_body_accelerations(1, x, nullptr, kSunGM, untouched), -1);
    for (int shadow : {-1, 3, 100}) {
        EXPECT_EQ(morvantic_illuminated_fractions(1, x, s, shadow, untouched), -1);
        EXPECT_EQ(morvantic_solar_pressure_accelerations(1, x, s, 1.0, 0.01, shadow, untouched), -1);
    }
    // Values just outside 0 to 2 and non-finite ones are refused; 2.0000001 shows that the upper
    // limit is applied without slack.
    for (double cr : {-0.1, 2.0000001, double(NAN), double(INFINITY)})
        EXPECT_EQ(morvantic_solar_pressure_accelerations(1, x, s, cr, 0.01, MORVANTIC_SHADOW_CONICAL, untouched), -1);
    for (double am : {-1e-9, double(NAN), double(INFINITY)})
        EXPECT_EQ(morvantic_solar_pressure_accelerations(1, x, s, 1.0, am, MORVANTIC_SHADOW_CONICAL, untouched), -1);
    // The Sun's position is required even with no shadow, as the direction and the distance of the
    // push come from it.
    EXPECT_EQ(morvantic_solar_pressure_accelerations(1, x, nullptr, 1.0, 0.01, MORVANTIC_SHADOW_NONE, untouched), -1);
    EXPECT_EQ(untouched[0], 7.0);
    EXPECT_EQ(untouched[1], 7.0);
    EXPECT_EQ(untouched[2], 7.0);
}

}  // namespace
