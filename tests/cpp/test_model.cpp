// The force terms of model/, as a table over the list: each term's double form against an
// independent long-double evaluation and against the gradient of its potential, its jets against
// central differences, its Taylor series against its jets; models composed and refused; and
// runs of every method under them.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "force_model.h"
#include "model.h"
#include "morvantic/engine.h"
#include "series.h"
#include "support.h"

namespace {

using morvantic::model::Jet;
using morvantic::model::Model;
using morvantic::model::Term;

// P_n and, independently of the library's recurrences, its closed form.
long double legendre(int n, long double u) {
    // Each polynomial is scaled so that P_n(1) = 1; degree 4 gives (35 - 30 + 3) / 8 = 1. The
    // default branch is degree 6 and accepts other degrees without complaint, so a row of degree 7
    // would need its own case here and in legendre_slope.
    switch (n) {
        case 2: return (3 * u * u - 1) / 2;
        case 3: return (5 * u * u * u - 3 * u) / 2;
        case 4: return (35 * std::pow(u, 4) - 30 * u * u + 3) / 8;
        case 5: return (63 * std::pow(u, 5) - 70 * std::pow(u, 3) + 15 * u) / 8;
        default: return (231 * std::pow(u, 6) - 315 * std::pow(u, 4) + 105 * u * u - 5) / 16;
    }
}
// The derivative dP_n/du, with the same branches as legendre. At u = 1 it must equal n(n + 1) / 2,
// which is a quick check after an edit: degree 5 gives (315 - 210 + 15) / 8 = 15.
long double legendre_slope(int n, long double u) {
    switch (n) {
        case 2: return 3 * u;
        case 3: return (15 * u * u - 3) / 2;
        case 4: return (140 * std::pow(u, 3) - 60 * u) / 8;
        case 5: return (315 * std::pow(u, 4) - 210 * u * u + 15) / 8;
        default: return (1386 * std::pow(u, 5) - 1260 * std::pow(u, 3) + 210 * u) / 16;
    }
}

// The coefficient feeds both the library's term and the reference formulas, so a comparison tests
// the formulas and not the value of J_n.
struct Row {
    int kind;
    double coefficient;  // J_n, 0 for the point mass
};
// The point mass comes first and J2 to J6 follow, six rows in all. Two tests below fill arrays of
// six terms by indexing this table, so adding or removing a row means changing their loops and the
// counts they pass on as well.
const Row kRows[] = {{MORVANTIC_TERM_point_mass, 0.0},
                     {MORVANTIC_TERM_j2, EARTH_J2},
                     {MORVANTIC_TERM_j3, morvantic::model::kEgm96J3},
                     {MORVANTIC_TERM_j4, morvantic::model::kEgm96J4},
                     {MORVANTIC_TERM_j5, morvantic::model::kEgm96J5},
                     {MORVANTIC_TERM_j6, morvantic::model::kEgm96J6}};

int degree(int kind) { return morvantic::model::zonal_degree(kind); }

// The potential energy per mass of one term at x about the unit axis p, in long double.
long double potential(const Row &row, const long double x[3], const long double p[3]) {
    const long double r = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    const long double mu = EARTH_MU, radius = EARTH_RADIUS;
    if (row.kind == MORVANTIC_TERM_point_mass) return -mu / r;
    const int n = degree(row.kind);
    const long double u = (p[0] * x[0] + p[1] * x[1] + p[2] * x[2]) / r;
    // Here u is the sine of the latitude measured from the plane normal to p. The sign is that of
    // an energy: for a positive J2, P_2(0) = -1/2 lowers the potential at the equator, which is
    // the extra pull of the bulge.
    return mu * row.coefficient * std::pow(radius, n) * legendre(n, u) / std::pow(r, n + 1);
}

// Its acceleration from the closed forms, written apart from model/zonal.h.
void direct(const Row &row, const double xd[3], const double pd[3], long double a[3]) {
    const long double x[3] = {xd[0], xd[1], xd[2]}, p[3] = {pd[0], pd[1], pd[2]};
    const long double r = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    const long double mu = EARTH_MU;
    if (row.kind == MORVANTIC_TERM_point_mass) {
        for (int i = 0; i < 3; ++i) a[i] = -mu * x[i] / (r * r * r);
        return;
    }
    const int n = degree(row.kind);
    const long double u = (p[0] * x[0] + p[1] * x[1] + p[2] * x[2]) / r;
    // Minus the gradient of the potential splits into a part along x and a part along p. The part
    // along x collects (n + 1) P_n from the power of r and u P_n' from the change of u with r. On
    // the equator with n = 2, u = 0 gives radial = -3/2 and no part along p, so the J2 pull there
    // points inward.
    const long double k = mu * row.coefficient * std::pow((long double)EARTH_RADIUS, n) / std::pow(r, n + 2);
    const long double radial = (n + 1) * legendre(n, u) + u * legendre_slope(n, u);
    for (int i = 0; i < 3; ++i) a[i] = k * (radial * x[i] / r - legendre_slope(n, u) * p[i]);
}

// Builds a model around a single term without going through morvantic_model_open. Clearing seed
// keeps the evaluation on the general sum over terms. With track >= 0 the axis comes from that
// track instead of pole, and the caller must push the track into m.tracks before evaluating,
// because this function only records its index.
Model one_term(const Row &row, const double pole[3], int track = -1) {
    Model m;
    Term t{row.kind, track, {row.coefficient, pole[0], pole[1], pole[2]}};
    m.terms.push_back(t);
    m.seed = false;
    if (track >= 0) m.depends = MORVANTIC_DEPENDS_TIME;
    morvantic::model::prepare(m);
    return m;
}

double norm3(const double *v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Positions on the equator, near a pole (latitude 89.9999 deg), at mid latitudes and at GEO.
std::vector<std::vector<double>> positions() {
    // Close to the pole but not on it: cos(lat) is about 1.7e-6, so x is about 12 m. That leaves a
    // direction across the z axis while u is within rounding of 1.
    const double lat = 89.9999 * M_PI / 180.0;
    return {{7.0e6, 0.0, 0.0},
            {6.8e6 * std::cos(lat), 0.0, 6.8e6 * std::sin(lat)},
            {-3.1e6, 4.2e6, -4.4e6},
            {2.0e7, 3.5e7, 1.0e6}};
}

// Its length is exact on paper, 0.36 + 0.64 = 1. Having both an x and a z part makes the terms
// along p show up in two components, which the z axis alone would not do.
const double kTilted[3] = {0.6, 0.0, 0.8};  // a unit axis away from z

// Checks each term in two independent ways, against the closed-form acceleration and against
// differences of the potential. A slip shared by direct and the library would still have to agree
// with the potential, which is written separately.
TEST(ForceTerms, EveryTermIsItsClosedFormAndTheGradientOfItsPotential) {
    for (const Row &row : kRows)
        for (const double *pole : {static_cast<const double *>(kTilted), static_cast<const double *>(nullptr)}) {
            const double z[3] = {0.0, 0.0, 1.0};
            // The null entry in the list stands for the z axis, so each row runs once about a
            // tilted axis and once about z.
            const double *p = pole == nullptr ? z : pole;
            const Model m = one_term(row, p);
            for (const auto &x : positions()) {
                double a[3];
                const double v[3] = {0.0, 0.0, 0.0};
                morvantic::model::acceleration(m, morvantic::model::ValueTime{0.0}, x.data(), v, a);
                long double expected[3];
                direct(row, x.data(), p, expected);
                const long double size =
                    std::sqrt(expected[0] * expected[0] + expected[1] * expected[1] + expected[2] * expected[2]);
                for (int i = 0; i < 3; ++i) {
                    // The bound is relative to the length of the whole vector. A bound relative to
                    // the component would fail where that component vanishes, such as y on the
                    // equator.
                    EXPECT_LE(std::fabs(static_cast<double>(a[i] - expected[i])), 1e-14 * static_cast<double>(size))
                        << "kind " << row.kind << " component " << i;
                    // -dU/dx_i by central differences of the long-double potential.
                    const long double h = 1.0L;
                    long double up[3] = {x[0], x[1], x[2]}, down[3] = {x[0], x[1], x[2]};
                    const long double lp[3] = {p[0], p[1], p[2]};
                    up[i] += h, down[i] -= h;
                    // With h = 1 m the truncation error is of the order of (h / r)^2, about 2e-14
                    // at 7000 km. The potential is near 6e7 J/kg, so in double its rounding alone,
                    // about 1e-8, would exceed the 1e-10 relative bound; this is why the potential
                    // is evaluated in long double.
                    const long double gradient = -(potential(row, up, lp) - potential(row, down, lp)) / (2 * h);
                    EXPECT_LE(std::fabs(static_cast<double>(a[i] - gradient)), 1e-10 * static_cast<double>(size))
                        << "kind " << row.kind << " component " << i;
                }
            }
        }
}

// A pole that turns about the y axis at 1e-3 rad/s: fast, so that its time derivatives show.
morvantic::Track turning_pole() {
    // The 400 nodes lie 10 s apart and cover -100 s to 3890 s. The angle is zero at t = 0, so the
    // axis is z there, and by t = 1234.5 s it has turned 1.2345 rad towards x.
    morvantic::Track track;
    std::vector<double> nodes;
    const double w = 1e-3;
    for (int k = 0; k < 400; ++k) {
        const double t = -100.0 + 10.0 * k, angle = w * t;
        // A node is six numbers, the value followed by its rate per second. The rates must be the
        // true derivatives of the values, since the tests compare derivatives taken through the
        // track.
        const double node[6] = {std::sin(angle), 0.0, std::cos(angle), w * std::cos(angle), 0.0, -w * std::sin(angle)};
        nodes.insert(nodes.end(), node, node + 6);
    }
    track.assign(400, -100.0, 10.0, nodes.data());
    return track;
}

// Works up a ladder: the double form is differenced numerically to check the jets, and the checked
// jets then judge the series. Each row runs with a fixed axis and again with the turning one, so
// that derivatives coming from time are covered apart from those coming from position.
TEST(ForceTerms, JetsAndSeriesAreTheDerivativesOfTheDoubleForm) {
    const double y[6] = {-3.1e6, 4.2e6, -4.4e6, 5100.0, 3200.0, -2800.0};
    for (const Row &row : kRows)
        for (int moving = 0; moving < 2; ++moving) {
            Model m = one_term(row, kTilted, moving ? 0 : -1);
            if (moving) m.tracks.push_back(turning_pole());
            const double t0 = 1234.5;
            // The acceleration along the straight path x + v tau at time t0 + tau.
            auto along = [&](double tau, double a[3]) {
                // Only the position and the time move here, while the velocity stays constant. The
                // jets below describe this same path, which is what makes the differences
                // comparable with them.
                const double x[3] = {y[0] + y[3] * tau, y[1] + y[4] * tau, y[2] + y[5] * tau};
                morvantic::model::acceleration(m, morvantic::model::ValueTime{t0 + tau}, x, y + 3, a);
            };
            Jet<3> x[3], v[3], a[3];
            for (int i = 0; i < 3; ++i) {
                // A jet holds Taylor coefficients, not derivatives: c[1] is the first derivative
                // and c[2] is half the second. The zero in the last place of x therefore says that
                // the path has no curvature.
                x[i] = {{y[i], y[3 + i], 0.0}};
                v[i] = {{y[3 + i], 0.0, 0.0}};
            }
            morvantic::model::acceleration(m, morvantic::model::JetTime<3>{t0}, x, v, a);
            // Five-point central differences, of errors d^4 times the fifth and sixth derivatives.
            double a0[3], p1[3], m1[3], p2[3], m2[3];
            const double d = 1.0;
            along(0.0, a0);
            along(d, p1), along(-d, m1), along(2 * d, p2), along(-2 * d, m2);
            const double size = norm3(a0);
            for (int i = 0; i < 3; ++i) {
                // Exact equality is intended: the constant coefficient of a jet must come out as
                // the very double that the plain evaluation gives.
                EXPECT_EQ(a[i].c[0], a0[i]);
                // The weights cancel constants and reproduce slopes: for a function equal to t,
                // with d = 1, this is (8 * 2 - 4) / 12 = 1.
                const double rate = (8.0 * (p1[i] - m1[i]) - (p2[i] - m2[i])) / (12.0 * d);
                // The weights sum to zero, 32 - 30 - 2, so a constant gives no curvature. The
                // result is the full second derivative, which is why the jet's c[2] is doubled in
                // the comparison below.
                const double curvature = (16.0 * (p1[i] + m1[i]) - 30.0 * a0[i] - (p2[i] + m2[i])) / (12.0 * d * d);
                EXPECT_NEAR(a[i].c[1], rate, 1e-9 * size) << "kind " << row.kind << " moving " << moving;
                EXPECT_NEAR(2 * a[i].c[2], curvature, 1e-10 * size) << "kind " << row.kind << " moving " << moving;
            }
            // The series of the same term along the true trajectory, against a jet on that path.
            const morvantic::model::SeriesModel series(m);
            double sx[3][morvantic::model::kMaxSeriesOrder + 1], sv[3][morvantic::model::kMaxSeriesOrder + 1];
            // Order 3 is the least that serves here, since the check of acceleration coefficient 2
            // reads velocity coefficient 3.
            series.series(y, t0, 3, sx, sv);
            for (int i = 0; i < 3; ++i) {
                // x, v and a are reused, now for the curved trajectory. Because dv/dt = a,
                // coefficient k of the acceleration must equal (k + 1) times velocity coefficient
                // k + 1. The tolerance shrinks by 1e-3 for each k, about the rate in rad/s at
                // which such an orbit turns, as the coefficients themselves do.
                x[i] = {{sx[i][0], sx[i][1], sx[i][2]}};
                v[i] = {{sv[i][0], sv[i][1], sv[i][2]}};
            }
            morvantic::model::acceleration(m, morvantic::model::JetTime<3>{t0}, x, v, a);
            for (int i = 0; i < 3; ++i)
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(sv[i][k + 1] * (k + 1), a[i].c[k], 1e-13 * size * std::pow(1e-3, k))
                        << "kind " << row.kind << " coefficient " << k;
        }
}

// The pair is given with J2 before the point mass, so recognition must not depend on the order.
// The second model differs from it in the direction of the axis, as well as in order, and must not
// be taken for the seed.
TEST(ForceModels, TheSeedIsRecognisedAndTheGenericSumIsItsValueToTheUlp) {
    const MorvanticForceTerm seed[2] = {{MORVANTIC_TERM_j2, -1, {EARTH_J2, 0.0, 0.0, 1.0}, nullptr, -1},
                                        {MORVANTIC_TERM_point_mass, -1, {0, 0, 0, 0}, nullptr, -1}};
    MorvanticModel *m = morvantic_model_open(seed, 2, nullptr, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(morvantic_model_is_seed(m), 1);
    EXPECT_EQ(morvantic_model_depends(m), 0);
    // A copy with the flag cleared forces the sum over terms for the same physics, so the two code
    // paths can be compared. The tolerance of 4e-16 is about two units of double rounding relative
    // to the acceleration's length.
    Model generic = *m;
    generic.seed = false;
    for (const auto &x : positions()) {
        const double y[6] = {x[0], x[1], x[2], 0.0, 0.0, 0.0};
        double library[6], sum[6];
        morvantic::orbit_derivative(y, library, 1000.0);
        // Entries 0 to 2 of a derivative are just the velocity, so the loop below compares only 3
        // to 5.
        morvantic::model::derivative(&generic, 0.0, y, 1000.0, sum);
        for (int k = 3; k < 6; ++k) EXPECT_NEAR(sum[k], library[k], 4e-16 * norm3(library + 3));
    }
    morvantic_model_close(m);
    const MorvanticForceTerm tilted[2] = {{MORVANTIC_TERM_point_mass, -1, {0, 0, 0, 0}, nullptr, -1},
                                          {MORVANTIC_TERM_j2, -1, {EARTH_J2, 0.6, 0.0, 0.8}, nullptr, -1}};
    m = morvantic_model_open(tilted, 2, nullptr, 0);
    EXPECT_EQ(morvantic_model_is_seed(m), 0);
    morvantic_model_close(m);
}

TEST(ForceModels, RefusesWhatNoRunCanFollow) {
    const double nodes[12] = {0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    const MorvanticTrack track{2, 0.0, 60.0, nodes};
    // bad is the index of the first term that must be refused, or -1 when the whole list must be
    // accepted. The check is told that one track exists, so track 0 is valid and track 1 is not.
    // The last case is accepted even though its axis values are zero, because its axis comes from
    // the track.
    struct Case {
        MorvanticForceTerm terms[2];
        std::size_t count;
        long bad;
    } cases[] = {
        {{{MORVANTIC_TERM_KINDS, -1, {}, nullptr, -1}}, 1, 0},  // unknown
        {{{-1, -1, {}, nullptr, -1}}, 1, 0},                    // unknown
        {{{MORVANTIC_TERM_point_mass, -1, {}, nullptr, -1}, {MORVANTIC_TERM_point_mass, -1, {}, nullptr, -1}},
         2,
         1},                                                              // twice
        {{{MORVANTIC_TERM_j3, -1, {NAN, 0, 0, 1}, nullptr, -1}}, 1, 0},   // NaN J_n
        {{{MORVANTIC_TERM_j3, -1, {1e-6, 0, 0, 2}, nullptr, -1}}, 1, 0},  // not a unit axis
        {{{MORVANTIC_TERM_j3, 1, {1e-6, 0, 0, 0}, nullptr, -1}}, 1, 0},   // no such track
        {{{MORVANTIC_TERM_point_mass, 0, {}, nullptr, -1}}, 1, 0},        // reads no track
        {{{MORVANTIC_TERM_j3, 0, {1e-6, 0, 0, 0}, nullptr, -1}, {MORVANTIC_TERM_point_mass, -1, {}, nullptr, -1}},
         2,
         -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(morvantic_model_check(c.terms, c.count, 1), c.bad);
        MorvanticModel *m = morvantic_model_open(c.terms, c.count, &track, 1);
        EXPECT_EQ(m == nullptr, c.bad >= 0);
        if (m != nullptr) {
            EXPECT_EQ(morvantic_model_depends(m), MORVANTIC_DEPENDS_TIME);
        }
        // Refused cases bring a null model here, so the test also needs the close to accept null.
        morvantic_model_close(m);
    }
    // The check receives only the number of tracks, so a NaN inside a node can be noticed only
    // when the model is opened with the track data.
    const double bad_nodes[6] = {0, 0, NAN, 0, 0, 0};
    const MorvanticTrack bad_track{1, 0.0, 60.0, bad_nodes};
    const MorvanticForceTerm j3{MORVANTIC_TERM_j3, 0, {1e-6, 0, 0, 0}, nullptr, -1};
    EXPECT_EQ(morvantic_model_open(&j3, 1, &bad_track, 1), nullptr);
}

// Every method under point mass + J2 to J6 about a tilted axis: each within its accuracy of a
// tight Taylor run, whose end a tight rk1012 run meets too.
TEST(ForceModels, EveryMethodIntegratesTheZonalsToItsAccuracy) {
    MorvanticForceTerm terms[6];
    for (int k = 0; k < 6; ++k)
        terms[k] = {kRows[k].kind, -1, {kRows[k].coefficient, kTilted[0], kTilted[1], kTilted[2]}, nullptr, -1};
    MorvanticModel *m = morvantic_model_open(terms, 6, nullptr, 0);
    ASSERT_NE(m, nullptr);
    // The speed is 5422.4 * sqrt(2), about 7668.5 m/s, which is nearly circular at this radius.
    // The period is then about 5550 s and the 21600 s span covers nearly four revolutions.
    const double y0[6] = {6778137.0, 0.0, 0.0, 0.0, 5422.4, 5422.4};
    const double span = 21600.0;
    // Runs one method over the span and returns its last state. The symplectic methods take their
    // end, step and expected count from morvantic_test::arguments, while the others take the end
    // in days together with the step passed in.
    auto end_of = [&](std::size_t method, double h0, double tol) {
        const morvantic_test::Arguments a = morvantic_test::arguments(method, span, h0);
        const bool symplectic = morvantic_method_family(method) == SYMPLECTIC;
        MorvanticRun *run = open_run(method, y0, 1000.0, span, symplectic ? a.driver_end : span / SECONDS_PER_DAY,
                                     symplectic ? a.h0 : h0, tol, symplectic ? a.expected : 0, MORVANTIC_FINAL, 0.0, m);
        const morvantic_test::Output out = morvantic_test::drain(run, 16, 1000);
        morvantic_run_close(run);
        EXPECT_EQ(out.status, MORVANTIC_DONE) << morvantic_method_name(method);
        // States are stored one after another, six doubles each, so the last six are the state at
        // the end.
        return std::vector<double>(out.y.end() - 6, out.y.end());
    };
    std::size_t taylor = 0, rk1012 = 0;
    for (std::size_t i = 0; i < morvantic_method_count(); ++i) {
        if (morvantic_method_family(i) == TAYLOR) taylor = i;
        if (std::string(morvantic_method_name(i)) == "rk1012") rk1012 = i;
    }
    // The reference is settled first: two methods of different kinds must agree to 1e-5 m, a
    // hundred times closer than the tightest bound of 1e-3 m in the table below. Without that, a
    // failure there could not be laid on the method under test.
    const std::vector<double> reference = end_of(taylor, 3600.0, 1e-15);
    const std::vector<double> other = end_of(rk1012, 60.0, 1e-14);
    EXPECT_LT(std::hypot(std::hypot(reference[0] - other[0], reference[1] - other[1]), reference[2] - other[2]), 1e-5);
    // step is in seconds and metres bounds the distance between end positions. The symplectic rows
    // carry a tolerance of zero, as their accuracy rests on the step; that is why verlet is
    // allowed 100 m even at 1 s.
    struct Expected {
        const char *name;
        double step, tol, metres;
    } cases[] = {{"rk4", 10.0, 1e-9, 0.2},     {"rk45", 60.0, 1e-9, 1.0},   {"rk1012", 60.0, 1e-9, 1e-3},
                 {"verlet", 1.0, 0.0, 100.0},  {"yoshida4", 5.0, 0.0, 0.5}, {"yoshida8", 30.0, 0.0, 1e-3},
                 {"taylor", 3600.0, 1e-9, 1.0}};
    for (const Expected &c : cases)
        for (std::size_t i = 0; i < morvantic_method_count(); ++i) {
            if (std::string(morvantic_method_name(i)) == c.name) {
                const std::vector<double> end = end_of(i, c.step, c.tol);
                EXPECT_LT(std::hypot(std::hypot(end[0] - reference[0], end[1] - reference[1]), end[2] - reference[2]),
                          c.metres)
                    << c.name;
            }
        }
    morvantic_model_close(m);
}

// The field of a fixed axis is conservative and symmetric about the axis: a tight run keeps
// the energy (the potential of the closed forms) and the angular momentum about the axis.
TEST(ForceModels, ZonalsConserveEnergyAndTheMomentumAboutTheirAxis) {
    MorvanticForceTerm terms[6];
    for (int k = 0; k < 6; ++k)
        terms[k] = {kRows[k].kind, -1, {kRows[k].coefficient, kTilted[0], kTilted[1], kTilted[2]}, nullptr, -1};
    MorvanticModel *m = morvantic_model_open(terms, 6, nullptr, 0);
    const double y0[6] = {7000e3, 100e3, -300e3, 100.0, 4800.0, 6000.0};
    std::size_t taylor = 0;
    for (std::size_t i = 0; i < morvantic_method_count(); ++i)
        if (morvantic_method_family(i) == TAYLOR) taylor = i;
    // MORVANTIC_POINTS yields states along the way and not just the end, so the invariants are
    // followed over the whole day.
    MorvanticRun *run = open_run(taylor, y0, 1000.0, 86400.0, 1.0, 3600.0, 1e-15, 0, MORVANTIC_POINTS, 0.0, m);
    const morvantic_test::Output out = morvantic_test::drain(run, 64, 1000);
    morvantic_run_close(run);
    ASSERT_EQ(out.status, MORVANTIC_DONE);
    auto invariants = [&](const double *y, long double &energy, long double &momentum) {
        const long double x[3] = {y[0], y[1], y[2]}, p[3] = {kTilted[0], kTilted[1], kTilted[2]};
        energy = 0.5L * ((long double)y[3] * y[3] + (long double)y[4] * y[4] + (long double)y[5] * y[5]);
        for (const Row &row : kRows) energy += potential(row, x, p);
        // Only the component along p is conserved. The zonal force lies in the plane of x and p,
        // so its torque is perpendicular to p: it may turn the angular momentum vector but cannot
        // change its projection on p.
        const long double h[3] = {x[1] * y[5] - x[2] * y[4], x[2] * y[3] - x[0] * y[5], x[0] * y[4] - x[1] * y[3]};
        momentum = h[0] * p[0] + h[1] * p[1] + h[2] * p[2];
    };
    long double e0, h0;
    invariants(out.y.data(), e0, h0);
    // Each later state is compared with the first, not with its neighbour, so a slow drift adds up
    // and shows.
    for (std::size_t k = 6; k < out.y.size(); k += 6) {
        long double e, h;
        invariants(out.y.data() + k, e, h);
        EXPECT_LT(std::fabs(static_cast<double>((e - e0) / e0)), 1e-13);
        EXPECT_LT(std::fabs(static_cast<double>((h - h0) / h0)), 1e-13);
    }
    morvantic_model_close(m);
}

}  // namespace

namespace {

// A gravity field of degree 4 with a few tesseral terms, rotating under the identity's slow parts.
struct RotatingField {
    std::unique_ptr<morvantic::model::GravityField> field;
    MorvanticGravityField handle;
    std::vector<std::vector<double>> nodes;
    std::vector<MorvanticTrack> tracks;
    RotatingField() {
        // Degree 4 needs 1 + 2 + 3 + 4 + 5 = 15 pairs of coefficients, one for each degree and
        // each order up to it.
        std::vector<double> c(15, 0.0), s(15, 0.0);
        c[0] = 1.0, c[3] = -4.84e-4, c[4] = 1e-6, c[5] = 2.4e-6, s[5] = -1.4e-6, c[8] = 7e-7, s[9] = 4e-7;
        const morvantic::model::GravityFieldSource source{4, c.data(), s.data(), 4, 4, 1, EARTH_MU, EARTH_RADIUS, 1};
        handle.field = morvantic::model::GravityField::make(source);
        // Six tracks of three nodes form two constant identity matrices, one column per track. The
        // index i reaches 5 but j % 3 stays below 3, so the rates in places 3 to 5 are zero. What
        // remains of the frame's motion is the plain rotation angle.
        for (int j = 0; j < 6; ++j) {
            std::vector<double> column;
            for (int k = 0; k < 3; ++k)
                for (int i = 0; i < 6; ++i) column.push_back(i == j % 3 ? 1.0 : 0.0);
            nodes.push_back(column);
        }
        // The tracks hold pointers into the vectors in nodes, so nodes must outlive their use.
        // They cover -3600 s to 3600 s, which includes the test's 1234.5 s.
        for (int j = 0; j < 6; ++j) tracks.push_back({3, -3600.0, 3600.0, nodes[j].data()});
    }
};

TEST(ForceModels, AFieldActsInTheEarthFixedFrameAsItTurns) {
    RotatingField f;
    const double theta0 = 0.3, omega = 7.292115e-5;
    // Track 0 is the first of the six consecutive tracks that the term reads. The first two values
    // are the rotation angle at t = 0 and its rate.
    const MorvanticForceTerm term{MORVANTIC_TERM_gravity, 0, {theta0, omega, 0.0, 0.0}, &f.handle, -1};
    MorvanticModel *m = morvantic_model_open(&term, 1, f.tracks.data(), 6);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(morvantic_model_depends(m), MORVANTIC_DEPENDS_TIME);
    const double y[6] = {-3.1e6, 4.2e6, -4.4e6, 5100.0, 3200.0, -2800.0};
    // The angle is 0.3 + 7.292115e-5 * 1234.5, about 0.390 rad, which is far enough from zero for
    // a wrong sign of the rotation to show.
    const double t = 1234.5, theta = theta0 + omega * t;
    double a[3];
    morvantic::model::acceleration(*m, morvantic::model::ValueTime{t}, y, y + 3, a);
    // The field at the position turned into the Earth-fixed frame, its acceleration turned back.
    const double c = std::cos(theta), s = std::sin(theta);
    // This turns by -theta and the expected vector below turns by +theta. Swapping the two would
    // leave z alone and break x and y.
    const double xe[3] = {c * y[0] + s * y[1], c * y[1] - s * y[0], y[2]};
    double ae[3];
    morvantic::model::gravity_acceleration(*f.handle.field, xe, ae);
    const double expected[3] = {c * ae[0] - s * ae[1], s * ae[0] + c * ae[1], ae[2]};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], expected[i], 1e-15 * norm3(expected));
    // Its jets and series carry the rotation in time: against differences and each other.
    auto along = [&](double tau, double out[3]) {
        const double x[3] = {y[0] + y[3] * tau, y[1] + y[4] * tau, y[2] + y[5] * tau};
        morvantic::model::acceleration(*m, morvantic::model::ValueTime{t + tau}, x, y + 3, out);
    };
    Jet<3> x[3], v[3], j[3];
    for (int i = 0; i < 3; ++i) x[i] = {{y[i], y[3 + i], 0.0}}, v[i] = {{y[3 + i], 0.0, 0.0}};
    morvantic::model::acceleration(*m, morvantic::model::JetTime<3>{t}, x, v, j);
    double p1[3], m1[3], p2[3], m2[3];
    along(1.0, p1), along(-1.0, m1), along(2.0, p2), along(-2.0, m2);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(j[i].c[1], (8.0 * (p1[i] - m1[i]) - (p2[i] - m2[i])) / 12.0, 1e-11 * norm3(a));
    const morvantic::model::SeriesModel series(*m);
    double sx[3][morvantic::model::kMaxSeriesOrder + 1], sv[3][morvantic::model::kMaxSeriesOrder + 1];
    series.series(y, t, 3, sx, sv);
    for (int i = 0; i < 3; ++i) x[i] = {{sx[i][0], sx[i][1], sx[i][2]}}, v[i] = {{sv[i][0], sv[i][1], sv[i][2]}};
    morvantic::model::acceleration(*m, morvantic::model::JetTime<3>{t}, x, v, j);
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(sv[i][k + 1] * (k + 1), j[i].c[k], 1e-13 * norm3(a) * std::pow(1e-3, k));
    morvantic_model_close(m);
    // A field term needs its field and six tracks.
    MorvanticForceTerm bare = term;
    // Each refusal changes one thing: first the field is missing, then one track too few is
    // declared. The result 0 is the index of the offending term, not a success code.
    bare.field = nullptr;
    EXPECT_EQ(morvantic_model_check(&bare, 1, 6), 0);
    EXPECT_EQ(morvantic_model_check(&term, 1, 5), 0);
}

}  // namespace

namespace {

// The default model's series (the point mass and J2 about a moving axis) are written by hand;
// with a J3 of zero beside them they come from the tape: every coefficient the same to rounding.
TEST(ForceModels, TheDefaultModelsSeriesByHandAreTheTapes) {
    const morvantic::Track pole = turning_pole();
    const MorvanticTrack track{pole.nodes.size() / 6, pole.t0, pole.step, pole.nodes.data()};
    const MorvanticForceTerm terms[3] = {{MORVANTIC_TERM_point_mass, -1, {0, 0, 0, 0}, nullptr, -1},
                                         {MORVANTIC_TERM_j2, 0, {EARTH_J2, 0, 0, 0}, nullptr, -1},
                                         {MORVANTIC_TERM_j3, 0, {0.0, 0, 0, 0}, nullptr, -1}};
    // Both models use the same array and differ only in the count. The third term has a zero
    // coefficient, so it adds no force but takes the model off the hand-written path, which
    // by_hand confirms before the values are compared.
    MorvanticModel *by_hand = morvantic_model_open(terms, 2, &track, 1);
    MorvanticModel *taped = morvantic_model_open(terms, 3, &track, 1);
    const morvantic::model::SeriesModel a(*by_hand), b(*taped);
    EXPECT_TRUE(a.by_hand());
    EXPECT_FALSE(b.by_hand());
    const double y[6] = {-3.1e6, 4.2e6, -4.4e6, 5100.0, 3200.0, -2800.0};
    // Coefficients run from 0 to the order inclusive, hence the extra place.
    constexpr int kN = morvantic::model::kMaxSeriesOrder + 1;
    double ax[3][kN], av[3][kN], bx[3][kN], bv[3][kN];
    a.series(y, 1234.5, 24, ax, av);
    b.series(y, 1234.5, 24, bx, bv);
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k <= 24; ++k) {
            // The error and the scale weight position and velocity alike, so the bound stays
            // relative at each order even though the coefficients become very small. The 1e-300
            // keeps the scale above zero if both are zero.
            const double scale = std::fabs(bx[i][k]) + std::fabs(bv[i][k]) * 1e-3 + 1e-300;
            EXPECT_LE(std::fabs(ax[i][k] - bx[i][k]) + 1e-3 * std::fabs(av[i][k] - bv[i][k]), 1e-12 * scale)
                << i << " " << k;
        }
    morvantic_model_close(by_hand);
    morvantic_model_close(taped);
}

}  // namespace

namespace {

// The same terms in reversed time: at (s, r, w) the acceleration of the model at (-s, r, -w).
TEST(ForceModels, AModelInReversedTimeIsTheModelAtMinusTWithTheVelocityNegated) {
    // With s = -t and w = -v, dw/ds equals dv/dt, as the two changes of sign cancel. The
    // acceleration therefore keeps its sign, while a track's rate, being a single derivative, is
    // negated.
    const morvantic::Track pole = turning_pole();
    morvantic::Track reversed = pole;
    ASSERT_TRUE(reversed.reverse());
    morvantic::Track far = pole;
    // The second node would already lie at 1.7e308 + 1e307 = 1.8e308, above the largest double of
    // about 1.797e308.
    far.t0 = 1.7e308, far.step = 1e307;
    EXPECT_FALSE(far.reverse());  // its last node beyond the doubles: refused, unchanged
    EXPECT_EQ(far.t0, 1.7e308);
    // The times reach close to both ends of the track and include one node, t = 0, as well as
    // points between nodes.
    for (double t : {-95.0, -3.0, 0.0, 17.5, 1234.5, 3800.0}) {
        double v[3], rate[3], vr[3], rater[3];
        pole.at(t, v, rate);
        reversed.at(-t, vr, rater);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(vr[i], v[i], 1e-15) << t;
            EXPECT_NEAR(rater[i], -rate[i], 1e-18) << t;
        }
    }
    // The Earth's rotation as the field and the air read it: L and W the identity, constant.
    std::vector<MorvanticTrack> tracks;
    std::vector<std::vector<double>> columns;
    for (int j = 0; j < 6; ++j) {
        // Two nodes of six numbers each: places j % 3 and 6 + j % 3 are the values, and the rates
        // stay zero. The interval from -1e5 s to 1e5 s is symmetric, so both s and -s fall inside
        // it.
        std::vector<double> node(12, 0.0);
        node[j % 3] = node[6 + j % 3] = 1.0;
        columns.push_back(node);
    }
    for (const auto &c : columns) tracks.push_back(MorvanticTrack{2, -1e5, 2e5, c.data()});
    // The pole goes in after the six rotation tracks and so has index 6, which the J2 term names
    // below.
    tracks.push_back(MorvanticTrack{pole.nodes.size() / 6, pole.t0, pole.step, pole.nodes.data()});
    MorvanticForceTerm terms[3] = {};
    terms[0].kind = MORVANTIC_TERM_point_mass, terms[0].track = -1;
    terms[1].kind = MORVANTIC_TERM_j2, terms[1].track = 6, terms[1].value[0] = EARTH_J2;
    // Drag depends on velocity, so it is the term that would expose a missing negation of the
    // velocity; the other two read position and time only.
    terms[2].kind = MORVANTIC_TERM_drag, terms[2].track = 0;
    terms[2].value[0] = 0.02, terms[2].value[2] = 0.3, terms[2].value[3] = 7.292115e-5;  // exponential air
    // The zeroed array leaves sun at 0, while the other terms in these tests are built with -1.
    for (auto &t : terms) t.sun = -1;
    MorvanticModel *forward = morvantic_model_open(terms, 3, tracks.data(), tracks.size());
    // It receives the same forward tracks, so the reversal of time is left to the opening call.
    // Passing tracks already reversed would undo it.
    MorvanticModel *backward = morvantic_model_open_reversed(terms, 3, tracks.data(), tracks.size());
    ASSERT_NE(forward, nullptr);
    ASSERT_NE(backward, nullptr);
    EXPECT_EQ(morvantic_model_is_reversed(backward), 1);
    EXPECT_EQ(morvantic_model_is_reversed(forward), 0);
    const double states[12] = {6578137.0, 1e5, -2e5, 10.0, 7700.0, 300.0, -1e6, 6.5e6, 5e5, -7600.0, -900.0, 800.0};
    for (double s : {0.0, 250.0, 1999.0}) {
        double times[2] = {s, s}, minus[2] = {-s, -s}, flipped[12], a[6], b[6];
        // Positions are kept and velocities negated, for two states of six numbers each. The calls
        // return three accelerations per state, which fills a[6] and b[6].
        for (int k = 0; k < 12; ++k) flipped[k] = k % 6 < 3 ? states[k] : -states[k];
        morvantic_accelerations(backward, 2, times, states, 1000.0, a);
        morvantic_accelerations(forward, 2, minus, flipped, 1000.0, b);
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(a[k], b[k], 1e-15 * std::fabs(b[k]) + 1e-18) << s << " " << k;
    }
    morvantic_model_close(forward);
    morvantic_model_close(backward);
}

}  // namespace
