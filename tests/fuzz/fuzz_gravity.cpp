// libFuzzer target: gravity fields (engine/gravity_field.cpp, model/gravity_field.h) whose
// degree, order, coefficients, mu, radius, tide system and central term come from the input,
// evaluated at positions from the input. Each refusal is the one the rules predict; an opened
// field gives finite accelerations and potentials wherever the series converges and its
// coefficients are bounded; a block of positions gives the bits of the positions one by one;
// the template on a jet gives the double form's bits as its value; a field of the central term
// alone is the point mass.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "gravity_field.h"
#include "jet.h"
#include "morvantic/gravity.h"
#include "support.h"

namespace {

using morvantic_test::any_double;
using morvantic_test::same_value;

constexpr int kMaxSourceDegree = 40;  // keeps an input to a few milliseconds
constexpr std::size_t kMaxPositions = 8;

// The failing line on standard error, then a trap libFuzzer reports.
#define check(condition)                                                 \
    do {                                                                 \
        if (!(condition)) {                                              \
            std::fprintf(stderr, "check failed on line %d\n", __LINE__); \
            __builtin_trap();                                            \
        }                                                                \
    } while (0)

std::size_t index(int n, int m) { return std::size_t(n) * std::size_t(n + 1) / 2 + std::size_t(m); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int source = in.ConsumeIntegralInRange<int>(-1, kMaxSourceDegree);
    const int degree = in.ConsumeIntegralInRange<int>(-2, kMaxSourceDegree + 2);
    const int order = in.ConsumeIntegralInRange<int>(-2, kMaxSourceDegree + 2);
    const int central = in.ConsumeIntegralInRange<int>(0, 2);
    const int tide = in.ConsumeIntegralInRange<int>(-1, 4);
    const bool wild = in.ConsumeBool();  // any doubles, or an Earth-like field
    const double mu = wild ? any_double(in, 1e15) : 3.986004415e14;
    const double radius = wild ? any_double(in, 1e7) : 6378136.3;
    const std::size_t count = source >= 0 ? index(source, source) + 1 : 0;
    std::vector<double> c(count), s(count);
    bool kept_finite = true, bounded = true;
    for (int n = 0; n <= source; ++n)
        for (int m = 0; m <= n; ++m) {
            const double cv = wild ? any_double(in, 1.0) : in.ConsumeFloatingPointInRange<double>(-1e-3, 1e-3);
            const double sv = wild ? any_double(in, 1.0) : in.ConsumeFloatingPointInRange<double>(-1e-3, 1e-3);
            c[index(n, m)] = cv;
            s[index(n, m)] = sv;
            if (n <= degree && m <= order) {
                kept_finite = kept_finite && std::isfinite(cv) && std::isfinite(sv);
                bounded = bounded && std::fabs(cv) <= 1 && std::fabs(sv) <= 1;
            }
        }
    MorvanticGravityField *field = morvantic_gravity_field_open(
        source, count ? c.data() : nullptr, count ? s.data() : nullptr, degree, order, central, mu, radius, tide);
    const bool valid = source >= 0 && 0 <= order && order <= degree && degree <= source && std::isfinite(mu) &&
                       mu > 0 && std::isfinite(radius) && radius > 0 && tide >= 0 && tide <= 3 && kept_finite;
    check((field != nullptr) == valid);
    if (!field) return 0;

    std::vector<double> positions;
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, kMaxPositions);
    for (std::size_t i = 0; i < 3 * n; ++i)
        positions.push_back(in.ConsumeBool() ? any_double(in, 5e7) : in.ConsumeFloatingPointInRange<double>(-5e7, 5e7));
    std::vector<double> block(3 * n), potentials(n);
    check(morvantic_gravity_accelerations(field, n, positions.data(), block.data()) == 1);
    check(morvantic_gravity_potentials(field, n, positions.data(), potentials.data()) == 1);

    auto model =
        morvantic::model::GravityField::make({source, c.data(), s.data(), degree, order, central, mu, radius, tide});
    check(model != nullptr);
    for (std::size_t i = 0; i < n; ++i) {
        const double *x = &positions[3 * i];
        double one[3];
        check(morvantic_gravity_accelerations(field, 1, x, one) == 1);
        for (int k = 0; k < 3; ++k) check(same_value(one[k], block[3 * i + k]));
        morvantic_test::Jet jx[3], ja[3];
        for (int k = 0; k < 3; ++k) jx[k] = {{x[k], 1.0, 0.0}};
        morvantic::model::gravity_acceleration(*model, jx, ja);
        for (int k = 0; k < 3; ++k) check(same_value(ja[k].c[0], one[k]));

        const double r = std::sqrt((x[0] * x[0] + x[1] * x[1]) + x[2] * x[2]);
        const bool converges =
            std::isfinite(r) && r >= radius && r < 1e12 * radius && mu < 1e300 && radius < 1e150 && r > 1e-100;
        if (converges && bounded) {
            for (int k = 0; k < 3; ++k) check(std::isfinite(one[k]));
            check(std::isfinite(potentials[i]));
        }
        if (converges && bounded && degree == 0 && central && mu < 1e200) {
            const double a = c[0] * mu / (r * r), scale = std::fabs(a) + 1e-300;
            for (int k = 0; k < 3; ++k) check(std::fabs(one[k] + a * x[k] / r) <= 1e-14 * scale);
        }
    }
    morvantic_gravity_field_close(field);
    return 0;
}
