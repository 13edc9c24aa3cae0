// libFuzzer target: the third-body, shadow and radiation-pressure entry points over arrays
// (engine/bodies.cpp) with positions, parameters and shadow models from the input. Each
// refusal is the one the rules predict and writes nothing; every result is its element's alone
// (the same bits as a call for that element by itself) and the same bits twice; a fraction is
// NaN or within [0, 1], and NaN only for an input that is not finite; the conical fraction is 1
// exactly where the penumbra's event function is not negative; and where the magnitudes are
// those of the solar system, the third body's pull agrees with the direct form in quadruple
// precision to what the conditioning allows, and the pressure is the shadowless one times nu.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "morvantic/bodies.h"
#include "morvantic/types.h"
#include "shadow.h"
#include "support.h"

namespace {

using morvantic_test::any_double;
using morvantic_test::same_value;

constexpr std::size_t kMaxCount = 32;

// Names the failed condition, then stops as libFuzzer expects.
#define check(condition)                                                                      \
    do {                                                                                      \
        if (!(condition)) {                                                                   \
            std::fprintf(stderr, "fuzz_bodies:%d: %s does not hold\n", __LINE__, #condition); \
            __builtin_trap();                                                                 \
        }                                                                                     \
    } while (0)

using Quad = __float128;
Quad quad_sqrt(Quad x) {
    if (!(x > 0)) return 0;
    Quad y = std::sqrt(static_cast<long double>(x));
    for (int k = 0; k < 3; ++k) y = 0.5 * (y + x / y);
    return y;
}

double norm3(const double *v) { return std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]); }

bool all_finite(const double *v, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

// A coordinate: mostly of the sizes orbits and bodies have, sometimes anything.
double coordinate(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return any_double(in, 1e12);
        case 1: return in.ConsumeFloatingPointInRange<double>(-5e7, 5e7);
        case 2: return in.ConsumeFloatingPointInRange<double>(-1.6e11, 1.6e11);
        default: return in.ConsumeFloatingPointInRange<double>(-4e8, 4e8);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, kMaxCount);
    std::vector<double> x(3 * n), s(3 * n);
    for (std::size_t i = 0; i < 3 * n; ++i) x[i] = coordinate(in), s[i] = coordinate(in);
    const double gm = in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(0.0, 2e20) : any_double(in, 1e21);
    const double cr = in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(0.0, 2.0) : any_double(in, 3.0);
    const double am = in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(0.0, 10.0) : any_double(in, 1e3);
    const int shadow = in.ConsumeIntegralInRange<int>(-1, 3);
    const bool null_in = n > 0 && in.ConsumeIntegralInRange<int>(0, 15) == 0;

    const bool shadow_known = shadow >= 0 && shadow <= 2;
    const double sentinel = -12345.0;
    std::vector<double> a(3 * n, sentinel), again(3 * n, sentinel), nu(n, sentinel), p(3 * n, sentinel);
    std::vector<double> plain(3 * n, sentinel);

    // The third body.
    const int third = morvantic_third_body_accelerations(n, null_in ? nullptr : x.data(), s.data(), gm, a.data());
    check((third == 0) == (!null_in && gm >= 0.0 && std::isfinite(gm)));
    if (third != 0) {
        for (double v : a) check(v == sentinel);
    } else {
        check(morvantic_third_body_accelerations(n, x.data(), s.data(), gm, again.data()) == 0);
        for (std::size_t i = 0; i < 3 * n; ++i) check(same_value(a[i], again[i]));
        for (std::size_t i = 0; i < n; ++i) {
            double one[3];
            check(morvantic_third_body_accelerations(1, &x[3 * i], &s[3 * i], gm, one) == 0);
            for (int k = 0; k < 3; ++k) check(same_value(one[k], a[3 * i + k]));
            const double *xi = &x[3 * i], *si = &s[3 * i];
            const double d[3] = {xi[0] - si[0], xi[1] - si[1], xi[2] - si[2]};
            const double r = norm3(xi), rs = norm3(si), rd = norm3(d);
            if (!(gm >= 1.0 && r >= 1.0 && r <= 1e12 && rs >= 1.0 && rs <= 1e12 && rd >= 1e-3 * rs)) continue;
            Quad dq[3], dd = 0, ss = 0, direct[3], e = 0, m = 0;
            for (int k = 0; k < 3; ++k) dq[k] = static_cast<Quad>(si[k]) - static_cast<Quad>(xi[k]);
            for (int k = 0; k < 3; ++k) dd += dq[k] * dq[k], ss += static_cast<Quad>(si[k]) * si[k];
            const Quad d3 = dd * quad_sqrt(dd), s3 = ss * quad_sqrt(ss);
            for (int k = 0; k < 3; ++k)
                direct[k] = static_cast<Quad>(gm) * (dq[k] / d3 - static_cast<Quad>(si[k]) / s3);
            for (int k = 0; k < 3; ++k) {
                const Quad diff = static_cast<Quad>(a[3 * i + k]) - direct[k];
                e += diff * diff, m += direct[k] * direct[k];
            }
            if (m > 0 && !(static_cast<double>(quad_sqrt(e / m)) <= 1e-13 * (1.0 + rs / rd)))
                std::fprintf(stderr, "x %.17g %.17g %.17g s %.17g %.17g %.17g gm %.17g err %g\n", xi[0], xi[1], xi[2],
                             si[0], si[1], si[2], gm, static_cast<double>(quad_sqrt(e / m)));
            if (m > 0) check(static_cast<double>(quad_sqrt(e / m)) <= 1e-13 * (1.0 + rs / rd));
        }
    }

    // The shadow.
    const int fractions = morvantic_illuminated_fractions(n, x.data(), null_in ? nullptr : s.data(), shadow, nu.data());
    check((fractions == 0) == (!null_in && shadow_known));
    if (fractions != 0) {
        for (double v : nu) check(v == sentinel);
    } else {
        const morvantic::model::ShadowParams params{shadow, EARTH_RADIUS, morvantic::model::kSunRadius};
        for (std::size_t i = 0; i < n; ++i) {
            double one;
            check(morvantic_illuminated_fractions(1, &x[3 * i], &s[3 * i], shadow, &one) == 0);
            check(same_value(one, nu[i]));
            const bool finite_in = all_finite(&x[3 * i], 3) && all_finite(&s[3 * i], 3);
            if (nu[i] != nu[i]) {
                // Or an input whose squares overflow or vanish: at the Earth's or the Sun's centre
                // the angles are not defined.
                const double u[3] = {s[3 * i] - x[3 * i], s[3 * i + 1] - x[3 * i + 1], s[3 * i + 2] - x[3 * i + 2]};
                const double r = norm3(&x[3 * i]), rs = norm3(&s[3 * i]), ru = norm3(u);
                check(!finite_in || !(r <= 1e150 && rs <= 1e150 && ru <= 1e150) || r < 1e-150 || rs < 1e-150 ||
                      ru < 1e-150);
                continue;
            }
            check(nu[i] >= 0.0 && nu[i] <= 1.0);
            if (shadow == MORVANTIC_SHADOW_NONE) check(nu[i] == 1.0);
            if (shadow == MORVANTIC_SHADOW_CONICAL) {
                const auto g = morvantic::model::shadow_geometry(params, &x[3 * i], &s[3 * i]);
                check((nu[i] == 1.0) == !(morvantic::model::penumbra_function(g) < 0.0));
            }
        }
    }

    // The pressure, and without a shadow.
    const bool pressure_valid = !null_in && shadow_known && cr >= 0.0 && cr <= 2.0 && am >= 0.0 && std::isfinite(am);
    const int pressure =
        morvantic_solar_pressure_accelerations(n, x.data(), s.data(), cr, am, shadow, null_in ? nullptr : p.data());
    check((pressure == 0) == pressure_valid);
    if (pressure != 0) {
        for (double v : p) check(v == sentinel);
    } else {
        check(morvantic_solar_pressure_accelerations(n, x.data(), s.data(), cr, am, MORVANTIC_SHADOW_NONE,
                                                     plain.data()) == 0);
        for (std::size_t i = 0; i < n; ++i) {
            double one[3];
            check(morvantic_solar_pressure_accelerations(1, &x[3 * i], &s[3 * i], cr, am, shadow, one) == 0);
            for (int k = 0; k < 3; ++k) check(same_value(one[k], p[3 * i + k]));
            if (nu[i] != nu[i]) continue;
            for (int k = 0; k < 3; ++k) {
                const double expected = plain[3 * i + k] * nu[i];
                if (std::isfinite(expected) && std::fabs(expected) > 1e-300)
                    check(std::fabs(p[3 * i + k] - expected) <= 1e-15 * std::fabs(expected));
            }
        }
    }
    return 0;
}
