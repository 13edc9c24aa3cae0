// The variational equations: the dual numbers' derivatives of the force terms against closed
// forms and central differences, Phi along steps against the method's own map differentiated
// by central differences, and the refusals of the options.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "dual.h"
#include "force_model.h"
#include "model.h"
#include "morvantic/engine.h"
#include "morvantic/methods.h"
#include "morvantic/variational.h"
#include "runge_kutta.h"

namespace {

using morvantic::model::Dual;

// Gives an index into the library's own list, so the tests do not depend on its order. An unknown
// name yields the largest size_t, which lies past the end of the list.
std::size_t method_index(const char *name) {
    for (std::size_t i = 0; i < morvantic_method_count(); ++i)
        if (std::string(morvantic_method_name(i)) == name) return i;
    return static_cast<std::size_t>(-1);
}

TEST(Dual, PointMassGradientIsTheClosedForm) {
    // d a / d x = mu / r^3 (3 x x^T / r^2 - I), in long double.
    const double x0[3] = {6778137.0, -1234567.0, 2345678.0};
    // Three derivative slots, one for each position component. Setting x[i].d[i] to 1 makes x[i]
    // the i-th independent variable, so a[i].d[j] comes out as the partial of a[i] by x[j].
    Dual<3> x[3], a[3];
    for (int i = 0; i < 3; ++i) {
        x[i] = morvantic::model::dual_constant<3>(x0[i]);
        x[i].d[i] = 1.0;
    }
    morvantic::model::point_mass_acceleration(x, a);
    double plain[3];
    morvantic::model::point_mass_acceleration(x0, plain);
    const long double r2 = (long double)x0[0] * x0[0] + (long double)x0[1] * x0[1] + (long double)x0[2] * x0[2];
    const long double r = std::sqrt(r2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a[i].v, plain[i]);  // the value part is the double's, bit for bit
        for (int j = 0; j < 3; ++j) {
            const long double exact = EARTH_MU / (r2 * r) * (3.0L * x0[i] * x0[j] / r2 - (i == j ? 1.0L : 0.0L));
            // The tolerance is relative to mu / r^3, about 1e-6 / s^2 here, and not to the entry
            // itself, since off-diagonal entries can be much smaller than the terms they are
            // summed from.
            EXPECT_NEAR(a[i].d[j], (double)exact, 1e-14 * std::fabs((double)(EARTH_MU / (r2 * r))));
        }
    }
}

// d a / d y of the model's double form by central differences, against the dual numbers'.
void expect_jacobian(const morvantic::model::Model &m, const double y[6], double tolerance) {
    // Slots 0 to 2 hold the partials by position and 3 to 5 those by velocity, the order of y, so
    // column j of the dual result matches a shift of y[j] below.
    Dual<6> x[3], v[3], a[3];
    for (int i = 0; i < 3; ++i) {
        x[i] = morvantic::model::dual_constant<6>(y[i]);
        x[i].d[i] = 1.0;
        v[i] = morvantic::model::dual_constant<6>(y[3 + i]);
        v[i].d[3 + i] = 1.0;
    }
    // Stands in for the time argument of the acceleration template. Everything it hands out has
    // zero derivatives, because time is not one of the six variables.
    struct Time {
        double t;
        double seconds() const { return t; }
        // The model reads no track.
        void vector(const morvantic::model::Model &, int, Dual<6> *out) const {
            for (int i = 0; i < 3; ++i) out[i] = morvantic::model::dual_constant<6>(0.0);
        }
        void constant(double k, Dual<6> &out) const { out = morvantic::model::dual_constant<6>(k); }
        // Returns 1 and 0 whatever the arguments, so a model passed to expect_jacobian must not
        // depend on this angle.
        void angle(double, double, Dual<6> &c, Dual<6> &s) const {
            c = morvantic::model::dual_constant<6>(1.0);
            s = morvantic::model::dual_constant<6>(0.0);
        }
    };
    morvantic::model::acceleration(m, Time{0.0}, x, v, a);
    for (int j = 0; j < 6; ++j) {
        // Metres for a position component, metres per second for a velocity component; the
        // quotient below divides by 20 m or 0.02 m/s.
        const double h = j < 3 ? 10.0 : 1e-2;
        double up[6], down[6], a_up[6], a_down[6];
        for (int k = 0; k < 6; ++k) up[k] = down[k] = y[k];
        up[j] += h;
        down[j] -= h;
        morvantic::model::derivative(&m, 0.0, up, 1000.0, a_up);
        morvantic::model::derivative(&m, 0.0, down, 1000.0, a_down);
        for (int i = 0; i < 3; ++i) {
            // The derivative of a state starts with the velocity, so the acceleration is read from
            // index 3 on.
            const double difference = (a_up[3 + i] - a_down[3 + i]) / (2 * h);
            EXPECT_NEAR(a[i].d[j], difference, tolerance) << "row " << i << " column " << j;
        }
    }
}

TEST(Dual, ZonalsJacobianAgreesWithCentralDifferences) {
    morvantic::model::Model m;
    for (int kind : {MORVANTIC_TERM_point_mass, MORVANTIC_TERM_j2, MORVANTIC_TERM_j3, MORVANTIC_TERM_j6}) {
        morvantic::model::Term term{};
        term.kind = kind;
        term.track = -1;
        term.value[0] = kind == MORVANTIC_TERM_j2 ? EARTH_J2 : -2.5e-6;
        term.value[3] = 1.0;
        m.terms.push_back(term);
    }
    m.seed = false;
    morvantic::model::prepare(m);
    // A point off the equator and off the axis, with no zero component, so that entries do not
    // vanish by symmetry.
    const double y[6] = {4e6, 3e6, 4.5e6, -1000.0, 7000.0, 1000.0};
    // Entries of about 1e-6 / s^2; with steps of 10 m the differences' rounding (|a| 2^-52 /
    // 20 m, 1e-16 / s^2) outweighs their truncation (1e-18).
    expect_jacobian(m, y, 5e-16);
}

// Phi of rk4 along fixed steps is the derivative of its map; central differences of the map.
TEST(Variational, FixedStepsAreTheMapsDerivative) {
    const std::size_t rk4 = method_index("rk4");
    const RKSolver &solver = morvantic_method_record(rk4)->rk;
    const double y0[6] = {6778137.0, 0.0, 0.0, 0.0, 6000.0, 4800.0};
    // 31 points make 30 steps of 20 s, a span of 600 s.
    const std::size_t n = 31;
    const double h = 20.0;
    auto run = [&](const double *start, std::vector<double> &t, std::vector<double> &y) {
        t.assign(n, 0.0);
        y.assign(6 * n, 0.0);
        for (int k = 0; k < 6; ++k) y[k] = start[k];
        struct Rhs {
            // These must be the equations that a null model selects in the options below, or the
            // differences would belong to another map.
            void operator()(double, double, double *z, double *dz) const { morvantic::orbit_derivative(z, dz, 1.0); }
        };
        for (std::size_t i = 1; i < n; ++i) {
            // A product, not a running sum: multiples of 20 are exact in a double, so neighbouring
            // times differ by exactly the h that the step used.
            t[i] = h * static_cast<double>(i);
            // The step advances its state in place, so the previous point is copied into row i
            // first.
            for (int k = 0; k < 6; ++k) y[6 * i + k] = y[6 * (i - 1) + k];
            morvantic::runge_kutta_step(Rhs{}, solver, nullptr, t[i - 1], 0.0, &y[6 * i], h);
        }
    };
    std::vector<double> t, y;
    run(y0, t, y);
    std::vector<double> phi(36 * n, 0.0);
    // The matrices are 6 by 6 by rows, so the diagonal sits at 0, 7, ..., 35. The first point's
    // block must hold the identity before the call, which carries it along the steps.
    for (int k = 0; k < 6; ++k) phi[7 * k] = 1.0;
    MorvanticVariationalOptions options{rk4, nullptr, 1000.0, 0, {0, 0}, {0.0, 0.0}};
    ASSERT_EQ(morvantic_stm_along(&options, n, t.data(), y.data(), 1.0, phi.data()), 0);
    for (int j = 0; j < 6; ++j) {
        const double step = j < 3 ? 10.0 : 1e-2;
        double up[6], down[6];
        for (int k = 0; k < 6; ++k) up[k] = down[k] = y0[k];
        up[j] += step;
        down[j] -= step;
        std::vector<double> tu, yu, td, yd;
        run(up, tu, yu);
        run(down, td, yd);
        for (int i = 0; i < 6; ++i) {
            const double difference = (yu[6 * (n - 1) + i] - yd[6 * (n - 1) + i]) / (2 * step);
            // Typical sizes of the four blocks after 600 s: position by velocity grows like the
            // elapsed time, hence 600, and velocity by position like mu / r^3 times the time,
            // about 1.3e-6 * 600 = 8e-4.
            const double scale = i < 3 ? (j < 3 ? 1.0 : 600.0) : (j < 3 ? 2e-3 : 1.0);
            EXPECT_NEAR(phi[36 * (n - 1) + 6 * i + j], difference, 1e-7 * scale) << i << ", " << j;
        }
    }
}

TEST(Variational, RefusesWhatNoStepCanTake) {
    // The second point is only a straight-line guess (7.5e3 m/s for 10 s is 7.5e4 m), which is
    // enough because only return codes are checked.
    double t[2] = {0.0, 10.0}, y[12] = {7e6, 0, 0, 0, 7.5e3, 0, 7e6, 7.5e4, 0, 0, 7.5e3, 0}, phi[96] = {};
    MorvanticVariationalOptions options{method_index("verlet"), nullptr, 1000.0, 0, {0, 0}, {0.0, 0.0}};
    EXPECT_EQ(morvantic_stm_along(&options, 2, t, y, 1.0, phi), 0);  // its drifts' and kicks' tangent map
    // One past the last valid index.
    options.method = morvantic_method_count();
    EXPECT_EQ(morvantic_stm_along(&options, 2, t, y, 1.0, phi), -1);
    // A valid method again, so that the next refusal can come only from the parameter.
    options.method = method_index("rk45");
    options.parameters = 1;
    options.parameter_kind[0] = MORVANTIC_TERM_drag;  // the library's own model has no drag
    options.parameter_value[0] = 2.2;
    EXPECT_EQ(morvantic_stm_along(&options, 2, t, y, 1.0, phi), -1);
    // The options have room for two parameters.
    options.parameters = 3;
    EXPECT_EQ(morvantic_stm_along(&options, 2, t, y, 1.0, phi), -1);
    EXPECT_EQ(morvantic_stm_along(nullptr, 2, t, y, 1.0, phi), -1);
    options.parameters = 0;
    // One sample is asked of a trajectory without points, which is refused; asking for no samples
    // succeeds even then. The output goes to the second block, clear of the input matrices.
    EXPECT_EQ(morvantic_stm_sample(&options, 0, t, y, phi, 1, t, 1.0, phi + 36), -1);
    EXPECT_EQ(morvantic_stm_sample(&options, 0, t, y, phi, 0, t, 1.0, phi + 36), 0);
}

// Runs share a model (it is never written once opened): two threads at once give one run's bits.
TEST(Variational, ThreadsShareAModel) {
    MorvanticForceTerm terms[2] = {};
    terms[0].kind = MORVANTIC_TERM_point_mass;
    terms[0].track = -1;
    terms[1].kind = MORVANTIC_TERM_j3;
    terms[1].track = -1;
    terms[1].value[0] = -2.5e-6;
    terms[1].value[3] = 1.0;
    MorvanticModel *model = morvantic_model_open(terms, 2, nullptr, 0);
    ASSERT_NE(model, nullptr);
    const MorvanticVariationalOptions options{method_index("rk1012"), model, 1000.0, 0, {0, 0}, {0.0, 0.0}};
    const double t[3] = {0.0, 300.0, 600.0};
    const double y[18] = {7e6,  0,     0,     0,     6e3,   4e3,   6.9e6,  1.8e6, 1.2e6,
                          -600, 5.9e3, 3.9e3, 6.6e6, 3.5e6, 2.4e6, -1.2e3, 5.6e3, 3.8e3};
    auto run = [&](std::vector<double> &phi) {
        phi.assign(3 * 36, 0.0);
        for (int k = 0; k < 6; ++k) phi[7 * k] = 1.0;
        // Repeating the call makes it likely that the two threads really overlap.
        for (int repeat = 0; repeat < 50; ++repeat) morvantic_stm_along(&options, 3, t, y, 1.0, phi.data());
    };
    std::vector<double> a, b, alone;
    std::thread first([&] { run(a); }), second([&] { run(b); });
    // Both threads must end before the lone run, which is the reference without concurrency, and
    // before the model they read is closed.
    first.join();
    second.join();
    run(alone);
    EXPECT_EQ(a, alone);
    EXPECT_EQ(b, alone);
    morvantic_model_close(model);
}

}  // namespace
